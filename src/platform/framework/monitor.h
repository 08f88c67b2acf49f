// The monitors of the desktop: where each screen lies, the work area that the task bar and
// other docked bars leave of it, and its scale factor. Everything is in physical pixels; the
// first monitor of the list is the primary one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace ubo::platform {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const PhysicalRect&) const = default;

  // Half-open: the right and bottom edges belong to the next rectangle.
  bool holds(std::int64_t x, std::int64_t y) const {
    return x >= position.x && x < std::int64_t{position.x} + size.width && y >= position.y &&
           y < std::int64_t{position.y} + size.height;
  }
};

struct Monitor {
  std::string name;
  PhysicalRect bounds;
  PhysicalRect work_area;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// What a desktop without a monitor model shows: one 1920x1080 screen at scale 1 whose work
// area leaves 40 pixels at the bottom for the task bar.
std::vector<Monitor> default_monitors();

// The monitor that holds the point, else the primary one, else none.
std::optional<Monitor> monitor_holding(const std::vector<Monitor>& monitors, std::int64_t x,
                                       std::int64_t y);

// MonitorFromWindow's nearest rule (MONITOR_DEFAULTTONEAREST) for a window's rectangle: the
// monitor that shares the most area with it, else the one closest to it (the first of equals);
// none without monitors.
std::optional<Monitor> monitor_nearest(const std::vector<Monitor>& monitors,
                                       const PhysicalRect& rect);

// An integer member of a bridge line within [low, high]; "missing integer `{}`" when it is
// absent or not an integer, "`{}` out of range {}..{}" outside the range.
Result<std::int64_t> integer_in(const json::Value& obj, std::string_view key, std::int64_t low,
                                std::int64_t high);

// The page bridge's form: [{"name","x","y","width","height","workArea":{"x","y","width",
// "height"},"scale"}]. "name" defaults to "DISPLAY<n>", "workArea" to the whole screen and
// "scale" to 1.0; a scale must be a positive finite number.
Result<std::vector<Monitor>> monitors_from_json(const json::Value& list);
json::Value monitors_to_json(const std::vector<Monitor>& monitors);

}  // namespace ubo::platform
