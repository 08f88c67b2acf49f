// An application with a desktop model of its own, for the desktop tools' tests: painted
// windows of other programs, the launcher's own windows and the launcher log as lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "platform/desktop/desktop.h"
#include "platform/framework/app.h"

namespace ubo::desktop::testing {

// A picture of w x h, blue-green-red-x, painted by `colour(x, y)` (0xRRGGBB).
template <class F>
platform::Paint painted(std::uint32_t w, std::uint32_t h, F colour) {
  platform::Paint p;
  p.width = w;
  p.height = h;
  p.bgra.resize(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t c = colour(x, y);
      std::size_t at = (std::size_t{y} * w + x) * 4;
      p.bgra[at] = static_cast<std::uint8_t>(c);
      p.bgra[at + 1] = static_cast<std::uint8_t>(c >> 8);
      p.bgra[at + 2] = static_cast<std::uint8_t>(c >> 16);
    }
  return p;
}

inline platform::Paint filled(std::uint32_t rgb) {
  platform::Paint p;
  p.fill = rgb;
  return p;
}

inline platform::DesktopWindow foreign_window(std::string title, std::uint32_t pid,
                                              platform::ScreenRect rect,
                                              std::string image = "/opt/other/program") {
  platform::DesktopWindow w;
  w.title = base::utf8_to_utf16(title);
  w.pid = pid;
  w.rect = rect;
  w.image = std::move(image);
  return w;
}

class LogLines {
 public:
  base::LogWriter writer() {
    return [this](std::string_view tag, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(tag) + ": " + std::string(message));
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class DesktopTest : public ::testing::Test {
 protected:
  platform::App app_{"com.ubo.launcher"};
  platform::Desktop& desktop() { return app_.desktop(); }
};

}  // namespace ubo::desktop::testing
