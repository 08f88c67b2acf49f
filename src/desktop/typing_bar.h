// The Sims 3 typing bar's geometry: the rectangle of the mod's text box in the game's
// interface units (BoxRect, read from the pages in object or array form), whether it can be
// used, its debug text, where the bar goes over the game's client area, and when the game
// runs in full screen. The watcher that places, shows and hides the bar builds on these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"

namespace ubo::desktop {

struct BoxRect {
  double x = 0, y = 0, w = 0, h = 0, ui_w = 0, ui_h = 0;
  bool operator==(const BoxRect&) const = default;
};
// Object keys "x", "y", "w", "h", "uiW", "uiH", all required; or an array of the six.
const json::Record<BoxRect>& json_record(const BoxRect*);

// w, h, ui_w and ui_h strictly greater than zero (not-a-number fails).
bool box_rect_usable(const BoxRect& rect);
// "BoxRect { x: 765.0, y: 1000.0, w: 0.0, h: 44.0, ui_w: 1920.0, ui_h: 1080.0 }".
std::string box_rect_debug_text(const BoxRect& rect);

// Rounds to the nearest integer, halves away from zero, saturating at the 32-bit limits;
// not-a-number gives 0.
std::int32_t round_to_i32(double v);

struct BarPlacement {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
  bool operator==(const BarPlacement&) const = default;
};
// The bar over the box: the client area's origin (screen pixels) plus the box scaled by
// client size / interface size; the sums made in 64 bits and held to the 32-bit range; width
// and height at least 1.
BarPlacement place_typing_bar(std::int32_t origin_x, std::int32_t origin_y, std::int64_t client_width,
                              std::int64_t client_height, const BoxRect& rect);

inline constexpr std::uint32_t ws_border = 0x00800000;
inline constexpr std::uint32_t ws_dlgframe = 0x00400000;
inline constexpr std::uint32_t ws_caption = ws_border | ws_dlgframe;

struct ScreenEdges {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
};
// Full screen: the style lacks part of WS_CAPTION, the monitor is known, and the client area
// (origin to far corner) covers the monitor's whole rectangle.
bool game_is_fullscreen(std::uint32_t style, const std::optional<ScreenEdges>& monitor, const ScreenEdges& client);

// "TS3W.exe" or "TS3.exe" as the image's file name, ASCII case ignored.
bool is_sims3_game_image(std::string_view image_path);

}  // namespace ubo::desktop
