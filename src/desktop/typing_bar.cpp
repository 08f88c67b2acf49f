#include "desktop/typing_bar.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "desktop/game_frame.h"

namespace ubo::desktop {

const json::Record<BoxRect>& json_record(const BoxRect*) {
  static const auto r = [] {
    json::Record<BoxRect> r("BoxRect");
    r.required("x", &BoxRect::x)
        .required("y", &BoxRect::y)
        .required("w", &BoxRect::w)
        .required("h", &BoxRect::h)
        .required("uiW", &BoxRect::ui_w)
        .required("uiH", &BoxRect::ui_h);
    return r;
  }();
  return r;
}

bool box_rect_usable(const BoxRect& r) { return r.w > 0 && r.h > 0 && r.ui_w > 0 && r.ui_h > 0; }

std::string box_rect_debug_text(const BoxRect& r) {
  return fmt::format("BoxRect {{ x: {}, y: {}, w: {}, h: {}, ui_w: {}, ui_h: {} }}", json::format_double(r.x),
                     json::format_double(r.y), json::format_double(r.w), json::format_double(r.h),
                     json::format_double(r.ui_w), json::format_double(r.ui_h));
}

std::int32_t round_to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double rounded = std::round(v);  // halves away from zero, exact for every double
  if (rounded <= double{std::numeric_limits<std::int32_t>::min()}) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= double{std::numeric_limits<std::int32_t>::max()}) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

namespace {

std::int32_t held_sum(std::int64_t a, std::int64_t b) {
  std::int64_t s = a + b;
  if (s < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (s > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(s);
}

}  // namespace

BarPlacement place_typing_bar(std::int32_t origin_x, std::int32_t origin_y, std::int64_t client_width,
                              std::int64_t client_height, const BoxRect& r) {
  const double fx = static_cast<double>(client_width) / r.ui_w;
  const double fy = static_cast<double>(client_height) / r.ui_h;
  BarPlacement p;
  p.left = held_sum(origin_x, round_to_i32(r.x * fx));
  p.top = held_sum(origin_y, round_to_i32(r.y * fy));
  p.width = std::max<std::int32_t>(1, round_to_i32(r.w * fx));
  p.height = std::max<std::int32_t>(1, round_to_i32(r.h * fy));
  return p;
}

bool game_is_fullscreen(std::uint32_t style, const std::optional<ScreenEdges>& monitor, const ScreenEdges& client) {
  if ((style & ws_caption) == ws_caption || !monitor) return false;
  return client.left <= monitor->left && client.top <= monitor->top && client.right >= monitor->right &&
         client.bottom >= monitor->bottom;
}

bool is_sims3_game_image(std::string_view path) {
  const std::string name = image_file_name(path);
  return base::equals_ascii_nocase(name, "TS3W.exe") || base::equals_ascii_nocase(name, "TS3.exe");
}

}  // namespace ubo::desktop
