/*
 * Holds one tray icon's description behind a mutex and turns desktop clicks into handler calls
 * posted to the app. Until create succeeds, click and choose return false.
 */
#include "platform/framework/tray.h"

#include "platform/framework/app.h"

namespace ubo::platform {

Status Tray::create(TrayIconSpec spec) {
  std::lock_guard lock(mutex_);
  if (exists_) return fail("a tray icon with id `{}` already exists", spec_.id);
  spec_ = std::move(spec);
  exists_ = true;
  return {};
}

bool Tray::exists() const {
  std::lock_guard lock(mutex_);
  return exists_;
}

std::vector<TrayMenuItem> Tray::menu() const {
  std::lock_guard lock(mutex_);
  return spec_.menu;
}

std::string Tray::tooltip() const {
  std::lock_guard lock(mutex_);
  return spec_.tooltip;
}

TrayIcon Tray::icon() const {
  std::lock_guard lock(mutex_);
  return spec_.icon;
}

bool Tray::menu_on_left_click() const {
  std::lock_guard lock(mutex_);
  return spec_.menu_on_left_click;
}

bool Tray::click(App& app, const TrayClick& click) const {
  std::function<void(App&, const TrayClick&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!exists_) return false;
    // Copied under the lock but posted after its release, so a handler can call the tray's methods
    // without deadlock.
    handler = spec_.on_click;
  }
  // The task keeps a reference to app, which must outlive it.
  if (handler) app.post([handler, &app, click] { handler(app, click); });
  return true;
}

bool Tray::choose(App& app, const std::string& item) const {
  std::function<void(App&, const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!exists_) return false;
    bool found = false;
    // A disabled item or a separator never matches, so choosing one returns false and posts
    // nothing.
    for (const auto& m : spec_.menu) found = found || (!m.separator && m.id == item && m.enabled);
    if (!found) return false;
    handler = spec_.on_menu;
  }
  if (handler) app.post([handler, &app, item] { handler(app, item); });
  return true;
}

}  // namespace ubo::platform
