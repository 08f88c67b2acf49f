// The close behaviour: what closing the main window does, kept in "close_behavior.txt" in
// the app data directory ("exit", "minimize", anything else asks the page), the commands
// that read and write it, and hiding windows to the tray.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"
#include "platform/framework/app.h"
#include "services/ports.h"

namespace ubo::shell {

// The app data directory joined with "close_behavior.txt"; fails when the app data
// directory cannot be resolved.
Result<std::filesystem::path> close_behavior_path(const platform::App& app);

// The file's text without white space (Unicode White_Space) at either end; "" when the
// file is missing, unreadable or not UTF-8, or the app data directory is unknown.
std::string get_close_behavior(const platform::App& app);

// Replaces the file's content with `behavior` exactly as given; a failure is dropped.
void set_close_behavior(const platform::App& app, std::string_view behavior);

// While the voice tool's panel answers on `voice_panel_port`: shows and focuses the main
// window (leaving it minimised if it is) and emits "sonvel-exit-confirm" so that the page
// asks the user. Otherwise requests the exit with code 0.
void close_exit(platform::App& app, std::uint16_t voice_panel_port = services::voice_panel_port);

// Hides "main", then "phone", with hide_to_tray; other windows stay as they are.
void close_to_tray(platform::App& app, const base::LogWriter& log = {});

// Hides the window; a minimised one gets a minimise request before the hide, and a
// "window" log line. Failed requests are ignored.
void hide_to_tray(platform::Window& window, const base::LogWriter& log = {});

}  // namespace ubo::shell
