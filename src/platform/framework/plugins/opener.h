// The opener plugin: opens links and files with the desktop's handler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/framework/plugin.h"

namespace ubo::platform {

// Starts a program from an argument vector (argv[0] is the program), never through a
// shell, and does not wait for it to end.
using OpenLauncher = std::function<Status(const std::vector<std::string>& argv)>;
Status launch_detached(const std::vector<std::string>& argv);

// The scopes of the opener's commands: each check answers whether the call may open
// `target` (with the application `with`, when it names one); its error is the text the
// call is rejected with. A check that is not set refuses everything.
struct OpenerScope {
  using Check = std::function<Status(App&, const CommandCall&, std::string_view target,
                                     const std::optional<std::string>& with)>;
  Check path;  // "open_path"
  Check url;   // "open_url"
};

// Opens links and files with the desktop's handler: "xdg-open TARGET", or "WITH TARGET"
// for a call that names an application, after the scope check; "reveal_item_in_dir"
// opens the folder that holds the item and reads no scope.
std::unique_ptr<Plugin> make_opener_plugin(OpenerScope scope,
                                           OpenLauncher launch = launch_detached);

}  // namespace ubo::platform
