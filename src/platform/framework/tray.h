// The tray icon and its menu as a model: what the shell built, and the clicks that the
// desktop delivers to it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace ubo::platform {

class App;

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayClick {
  std::string button;  // "left", "right", "middle"
  std::string state;   // "up", "down"
  bool double_click = false;
};

struct TrayIconSpec {
  std::string id;
  std::string tooltip;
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
  // The desktop's clicks; false when there is no icon or no such item.
  bool click(App& app, const TrayClick& click) const;
  bool choose(App& app, const std::string& item) const;

 private:
  mutable std::mutex mutex_;
  bool exists_ = false;
  TrayIconSpec spec_;
};

}  // namespace ubo::platform
