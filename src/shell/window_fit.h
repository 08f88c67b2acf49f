// Keeping the launcher's windows usable on the user's screen: a window that came up too
// small to use gets its default size back, and a window larger than the work area of its
// monitor is shrunk (the phone window keeping its 410:890 aspect) and moved inside it.
// Neither operation reports a failure: a failed query ends the step quietly, a failed
// request is passed over. Both may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/log.h"
#include "platform/framework/window.h"

namespace ubo::shell {

struct PhoneSize {
  std::uint32_t width = 0;  // physical pixels
  std::uint32_t height = 0;
  bool operator==(const PhoneSize&) const = default;
};

// A size behind its own lock.
class LockedSize {
 public:
  constexpr explicit LockedSize(PhoneSize initial) : size_(initial) {}
  LockedSize(const LockedSize&) = delete;
  LockedSize& operator=(const LockedSize&) = delete;

  PhoneSize get() const {
    std::lock_guard lock(mutex_);
    return size_;
  }
  void set(PhoneSize size) {
    std::lock_guard lock(mutex_);
    size_ = size;
  }
  // Runs fn(PhoneSize&) with the lock held, for a rule that must read, decide and store as
  // one step. fn must not wait for anything that takes this lock.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(size_);
  }

 private:
  mutable std::mutex mutex_;
  PhoneSize size_;
};

// The phone window's remembered physical size for the whole run; 410x890 at start.
extern LockedSize phone_size;

// When the window is not minimised and its inner width is under 120 or its inner height
// under 260, logs "{label} came up at {w}x{h}, back to default" under "window" and requests
// the default size (logical units). True when it requested it.
bool repair_window_size(platform::Window& window, double default_width, double default_height,
                        const base::LogWriter& log = {});

// Shrinks a window whose outer size exceeds its monitor's work area to that area less a
// 16-pixel margin (never under 320 on an axis), with keep_aspect (the phone window) at
// 410:890 and its phone_size updated, lowering the minimum size first where it is in the
// way; then moves the window so that the target size lies inside the work area.
void fit_to_work_area(platform::Window& window, bool keep_aspect, const base::LogWriter& log = {});

}  // namespace ubo::shell
