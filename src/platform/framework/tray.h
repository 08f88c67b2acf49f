// The tray icon and its menu as a model: what the shell built, and the clicks that the
// desktop delivers to it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace ubo::platform {

class App;

// A menu entry, or a separator line (no id, no text, never chosen).
struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;

  static TrayMenuItem separator_line() { return {"", "", true, true}; }
  bool operator==(const TrayMenuItem&) const = default;
};

// RGBA, 8 bits per channel, rows top to bottom.
struct TrayIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct TrayClick {
  std::string button;  // "left", "right", "middle"
  std::string state;   // "up", "down"
  bool double_click = false;
};

struct TrayIconSpec {
  std::string id;
  std::string tooltip;
  TrayIcon icon;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(App&, const TrayClick&)> on_click;
  std::function<void(App&, const std::string& item)> on_menu;
};

class Tray {
 public:
  // Fails when a tray icon exists already.
  Status create(TrayIconSpec spec);
  bool exists() const;
  std::vector<TrayMenuItem> menu() const;
  std::string tooltip() const;
  TrayIcon icon() const;
  bool menu_on_left_click() const;
  // The desktop's clicks; false when there is no icon or no such item.
  bool click(App& app, const TrayClick& click) const;
  bool choose(App& app, const std::string& item) const;

 private:
  mutable std::mutex mutex_;
  bool exists_ = false;
  TrayIconSpec spec_;
};

}  // namespace ubo::platform
