#include "shell/window_fit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ubo::shell {

constinit LockedSize phone_size{PhoneSize{410, 890}};

namespace {

constexpr std::string_view log_tag = "window";

// The smallest inner size that counts as usable.
constexpr std::uint32_t usable_width = 120;
constexpr std::uint32_t usable_height = 260;

// The margin kept inside the work area, and the smallest fitted length on either axis.
constexpr std::uint32_t margin = 16;
constexpr std::uint32_t floor_length = 320;

// The phone window's aspect and the two windows' own minimum sizes (logical units).
constexpr double aspect_width = 410;
constexpr double aspect_height = 890;
constexpr double phone_min_width = 300, phone_min_height = 652;
constexpr double main_min_width = 900, main_min_height = 600;

std::uint32_t to_size(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::uint32_t>(
      std::clamp(v, 0.0, double{std::numeric_limits<std::uint32_t>::max()}));
}

std::int32_t to_coordinate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The window requests take int; every size asked for here is at most the window's own.
int to_request(std::uint32_t v) {
  return static_cast<int>(std::min<std::uint32_t>(v, std::numeric_limits<int>::max()));
}

std::uint32_t limit_of(std::uint32_t area) {
  return std::max(area >= margin ? area - margin : 0u, floor_length);
}

// The highest start that keeps a length inside the span; the span's start when it is longer.
std::int64_t highest_start(std::int32_t start, std::uint32_t span, std::uint32_t length) {
  return std::int64_t{start} + (length > span ? 0 : std::int64_t{span} - length);
}

std::int32_t bounded(std::int32_t v, std::int32_t start, std::uint32_t span, std::uint32_t length) {
  if (v < start) return start;
  return to_coordinate(std::min<std::int64_t>(v, highest_start(start, span, length)));
}

void write(const base::LogWriter& log, const std::string& message) {
  if (log) log(log_tag, message);
}

}  // namespace

bool repair_window_size(platform::Window& window, double default_width, double default_height,
                        const base::LogWriter& log) {
  // A failed question counts as "not minimised".
  if (auto minimized = window.is_minimized(); minimized && *minimized) return false;
  auto inner = window.inner_size();
  if (!inner) return false;
  if (inner->width >= usable_width && inner->height >= usable_height) return false;
  write(log, fmt::format("{} came up at {}x{}, back to default", window.label(), inner->width,
                         inner->height));
  (void)window.set_logical_size(default_width, default_height);
  return true;
}

void fit_to_work_area(platform::Window& window, bool keep_aspect, const base::LogWriter& log) {
  auto monitor = window.current_monitor();
  if (!monitor || !*monitor) return;
  const platform::PhysicalRect area = (*monitor)->work_area;
  const double scale = (*monitor)->scale_factor;
  const std::uint32_t aw = area.size.width, ah = area.size.height;
  if (aw == 0 || ah == 0) return;
  auto outer = window.outer_size();
  if (!outer) return;
  const std::uint32_t ow = outer->width, oh = outer->height;

  // The margin and the floor play no part in deciding whether the window is too big.
  const bool too_big = ow > aw || oh > ah;
  std::uint32_t w = std::min(limit_of(aw), ow);
  std::uint32_t h = std::min(limit_of(ah), oh);
  if (keep_aspect && too_big) {
    std::uint32_t narrower = to_size(std::round(double(h) * aspect_width / aspect_height));
    if (narrower <= w)
      w = narrower;
    else
      h = to_size(std::round(double(w) * aspect_height / aspect_width));
  }

  if (too_big) {
    const std::uint32_t min_w =
        to_size(std::round((keep_aspect ? phone_min_width : main_min_width) * scale));
    const std::uint32_t min_h =
        to_size(std::round((keep_aspect ? phone_min_height : main_min_height) * scale));
    // The minimum goes down first, or the window would refuse the smaller size.
    if (min_h > h || min_w > w)
      (void)window.set_min_size(to_request(std::min(min_w, w)), to_request(std::min(min_h, h)));
    (void)window.set_size(to_request(w), to_request(h));
    if (keep_aspect) phone_size.set({w, h});
    write(log, fmt::format("fit to work area {}x{} -> {}x{}", ow, oh, w, h));
  }

  // A window that fits is bounded as though it had the target size.
  auto position = window.outer_position();
  if (!position) return;
  const std::int32_t x = bounded(position->x, area.position.x, aw, w);
  const std::int32_t y = bounded(position->y, area.position.y, ah, h);
  if (x != position->x || y != position->y) (void)window.set_position(x, y);
}

}  // namespace ubo::shell
