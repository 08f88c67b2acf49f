// The dialog plugin, and the paths that the user hands the launcher: picked in a dialog or
// dropped onto a window, they join the asset protocol's scope for the rest of the run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/framework/plugin.h"

namespace ubo::platform {

// Message dialogs answer as a user pressing the default button would; the open and save
// dialogs give what the desktop's user picks (queue_dialog_answer), else they are
// cancelled. What is picked joins the asset protocol's scope for the rest of the run.
std::unique_ptr<Plugin> make_dialog_plugin();
// The paths the user picks in the next open or save dialog; none cancels it.
Status queue_dialog_answer(App& app, std::vector<std::string> picked);
// Files and folders dropped onto the window: when it accepts drops, they join the asset
// protocol's scope (a folder with its direct content).
void drop_paths(App& app, Window& window, const std::vector<std::string>& paths);

}  // namespace ubo::platform
