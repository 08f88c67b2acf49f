// The framework's built-in window commands and the service plugins that the launcher
// registers: single instance, opener, dialog, shell, window decorations, updater and
// window state.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/framework/plugin.h"

namespace ubo::platform {

// A plugin whose commands are a table of handlers.
class TablePlugin : public Plugin {
 public:
  using Handler = std::function<void(App&, CommandCall&)>;
  explicit TablePlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
  TablePlugin& on(std::string command, Handler handler);

 private:
  std::string name_;
  std::map<std::string, Handler, std::less<>> commands_;
};

// "plugin:window|..." on the window named by the "label" argument, else the caller's.
std::unique_ptr<Plugin> make_window_plugin();

// A second launch hands its command line and working folder to the running launcher.
std::unique_ptr<Plugin> make_single_instance_plugin(std::vector<std::string> args,
                                                    std::filesystem::path cwd);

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

// Message dialogs answer as a user pressing the default button would; the open and save
// dialogs give what the desktop's user picks (queue_dialog_answer), else they are
// cancelled. What is picked joins the asset protocol's scope for the rest of the run.
std::unique_ptr<Plugin> make_dialog_plugin();
// The paths the user picks in the next open or save dialog; none cancels it.
Status queue_dialog_answer(App& app, std::vector<std::string> picked);
// Files and folders dropped onto the window: when it accepts drops, they join the asset
// protocol's scope (a folder with its direct content).
void drop_paths(App& app, Window& window, const std::vector<std::string>& paths);

// Child processes of the shipped services; their commands come with the local services.
std::unique_ptr<Plugin> make_shell_plugin();

// The overlay title bar of a window ("window.overlay" faults make it fail).
std::unique_ptr<Plugin> make_decoration_plugin();
Status create_overlay_titlebar(App& app, const std::string& label);

// The signed updater; reads its settings object.
std::unique_ptr<Plugin> make_updater_plugin(json::Value settings);

// Window state in ".window-state.json" of the app data directory: which properties are
// kept (size 0x01, position 0x02, maximized 0x04, visible 0x08, decorations 0x10,
// fullscreen 0x20) and which labels are never saved or restored.
struct WindowStateSettings {
  unsigned flags = 0x3F;
  std::vector<std::string> denylist;
};
inline constexpr std::string_view window_state_file = ".window-state.json";
std::unique_ptr<Plugin> make_window_state_plugin(WindowStateSettings settings);
// Saves every window that the settings allow, with the given property flags.
Status save_window_state(App& app, unsigned flags);

}  // namespace ubo::platform
