// Registered state of the screen capture: the current capture target, none at start.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace ubo::desktop {

struct CaptureTarget {
  enum class Kind { window, screen_area };
  Kind kind = Kind::window;
  std::int64_t window_id = 0;  // the native handle, signed as the window manager hands it out
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CaptureTarget&) const = default;
};

struct ScreenCaptureState {
  std::mutex mutex;
  std::optional<CaptureTarget> target;
};

}  // namespace ubo::desktop
