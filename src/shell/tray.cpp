#include "shell/tray.h"

#include "base/json.h"
#include "shell/close_behavior.h"
#include "shell/main_window.h"

namespace ubo::shell {

Status create_tray(platform::App& app, TrayOptions options) {
  platform::TrayIconSpec spec;
  spec.id = "main";
  spec.tooltip = "UBO";
  spec.icon.width = options.icon.width;
  spec.icon.height = options.icon.height;
  spec.icon.rgba.assign(options.icon.rgba.begin(), options.icon.rgba.end());
  spec.menu = {
      {"show", "显示窗口"},
      platform::TrayMenuItem::separator_line(),
      {"reset_close", "关闭时询问"},
      {"quit", "退出 UBO"},
  };
  // The framework's default: a left click opens the menu as well as a right one.
  spec.menu_on_left_click = true;
  spec.on_click = [](platform::App& a, const platform::TrayClick& click) {
    on_tray_icon_event(a, click);
  };
  std::uint16_t port = options.voice_panel_port;
  spec.on_menu = [port](platform::App& a, const std::string& id) {
    on_tray_menu_event(a, id, port);
  };
  return app.tray().create(std::move(spec));
}

void on_tray_menu_event(platform::App& app, std::string_view id, std::uint16_t voice_panel_port) {
  if (id == "show") {
    bring_main_window_forward(app);
  } else if (id == "reset_close") {
    set_close_behavior(app, "ask");
  } else if (id == "quit") {
    if (!services::probe_local_port(voice_panel_port)) {
      app.request_exit(0);
      return;
    }
    // The voice tool runs: the page asks whether it may be closed with the launcher.
    bring_main_window_forward(app);
    (void)app.emit("sonvel-exit-confirm", json::Value());
  }
}

void on_tray_icon_event(platform::App& app, const platform::TrayClick& event) {
  if (event.button == "left" && event.state == "up" && !event.double_click)
    bring_main_window_forward(app);
}

}  // namespace ubo::shell
