// The tray icon: its menu ("显示窗口", "关闭时询问", "退出 UBO"), the menu handler and the
// icon's click handler. The icon stays for the rest of the run once made.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "manifest/app_manifest.h"
#include "platform/framework/app.h"
#include "services/ports.h"

namespace ubo::shell {

struct TrayOptions {
  manifest::WindowIcon icon;  // copied into the tray icon
  std::uint16_t voice_panel_port = services::voice_panel_port;
};

// Makes the tray icon with tooltip "UBO", the menu and both handlers; fails with the
// framework's error, leaving nothing shown.
Status create_tray(platform::App& app, TrayOptions options = {});

// "show" brings the main window forward, "reset_close" makes the next close ask again,
// "quit" leaves as close_exit does but brings main forward fully; anything else is ignored.
void on_tray_menu_event(platform::App& app, std::string_view id,
                        std::uint16_t voice_panel_port = services::voice_panel_port);

// A left click, on the button's release, brings the main window forward; every other
// event only concerns the menu, which the framework opens itself.
void on_tray_icon_event(platform::App& app, const platform::TrayClick& event);

}  // namespace ubo::shell
