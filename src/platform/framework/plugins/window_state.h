// The window state plugin: window sizes, places and states kept in ".window-state.json" of
// the app data directory.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/framework/plugin.h"

namespace ubo::platform {

// Which properties are kept (size 0x01, position 0x02, maximized 0x04, visible 0x08,
// decorations 0x10, fullscreen 0x20) and which labels are never saved or restored.
struct WindowStateSettings {
  unsigned flags = 0x3F;
  std::vector<std::string> denylist;
};
inline constexpr std::string_view window_state_file = ".window-state.json";
std::unique_ptr<Plugin> make_window_state_plugin(WindowStateSettings settings);
// Whether a state file that holds the very bytes a save would write is written again (the
// plugin's command) or left as it is (the launcher's own saves at a close and at exit,
// which a run without moves would otherwise spend a flush to the disk on).
enum class UnchangedStateFile { rewritten, kept };
// Saves every window that the settings allow, with the given property flags.
Status save_window_state(App& app, unsigned flags,
                         UnchangedStateFile unchanged = UnchangedStateFile::rewritten);

}  // namespace ubo::platform
