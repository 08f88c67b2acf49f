/*
 * Looks the window up by its label on every call, so no window pointer is kept between launches.
 */
#include "shell/main_window.h"

namespace ubo::shell {

void bring_main_window_forward(platform::App& app) {
  auto main = app.window("main");
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

void on_second_instance(platform::App& app, const platform::SecondInstance&) {
  bring_main_window_forward(app);
}

}  // namespace ubo::shell
