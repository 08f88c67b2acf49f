// Bringing the launcher forward: the move that the tray, the tray menu and a second
// launch share.
#pragma once

#include "platform/framework/app.h"

namespace ubo::shell {

// Shows, unminimises and focuses the "main" window, each step whatever the previous one
// did; nothing when there is no main window.
void bring_main_window_forward(platform::App& app);

// The single-instance callback: a second launch brings the running launcher forward. Its
// arguments and working folder are not looked at.
void on_second_instance(platform::App& app, const platform::SecondInstance& launch);

}  // namespace ubo::shell
