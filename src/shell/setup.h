// Start-up of the shell once the event loop exists: `setup_app` brings up the launcher log
// and its panic hook, clears the app data directory of temporaries that an earlier run left,
// then the proxy setting, the crash marker and the session sentinel, then
// prepares the main window (overlay title bar, size repair, fit, microphone gate) and makes
// the tray icon. `on_page_load` watches the main window's page for the cinema tools.
//
// Every step is a member of SetupSteps with the real operation as its default, so a test
// can record the order and make any step fail.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"
#include "manifest/app_manifest.h"
#include "platform/framework/app.h"
#include "platform/framework/plugins/decoration.h"
#include "platform/system/target.h"
#include "platform/system/this_process.h"
#include "shell/mic_gate.h"
#include "shell/sentinel.h"
#include "shell/tray.h"
#include "shell/window_fit.h"
#include "stores/api_settings.h"
#include "stores/app_data.h"

namespace ubo::shell {

// Logs the failure through the panic path and ends the process with 101. Never returns.
[[noreturn]] void end_start_up(platform::App& app, std::string_view message);

// Start-up: the saved proxy setting takes effect; a failed load leaves it as it is.
void apply_saved_proxy_settings(const platform::App& app);

// Schedules the removal of a cut-off restore's temporaries in the resource folder's data
// folders (stores::remove_restore_leftovers) after the first answer to a page.
void remove_restore_leftovers_soon(platform::App& app);

// The steps of setup_app, in their order.
struct SetupSteps {
  std::function<Result<std::filesystem::path>(const platform::App&)> app_data_dir =
      [](const platform::App& app) { return app.path().app_data_dir(); };
  std::function<void(const std::filesystem::path&)> init_log = base::init_launcher_log;
  // Removes what saves cut off by an earlier end of the launcher left in the app data
  // directory; a file this process may be writing is never older than the process.
  std::function<void(const std::filesystem::path& app_data_dir)> remove_leftover_temporaries =
      [](const std::filesystem::path& dir) {
        stores::remove_leftover_temporaries(dir, platform::process_start_time());
      };
  // Has a blocking worker remove, once the first answer has gone out, what restores cut off by
  // an earlier end left in the services' data folders (folders that may be large, so the walk
  // waits until the pages have heard back).
  std::function<void(platform::App&)> remove_restore_leftovers = remove_restore_leftovers_soon;
  // Given the hook installed until now, gives the one to install in its place.
  std::function<base::PanicHook(base::PanicHook previous)> wrap_panic_hook =
      base::install_launcher_log_panic_hook;
  base::LogWriter log = base::write_launcher_log;
  std::function<void(const platform::App&)> apply_proxy = apply_saved_proxy_settings;
  std::function<void(const platform::App&)> clear_crash_marker = clear_crash_handled_marker;
  // Starts the session sentinel with `log` as its writer and registers the previous
  // session's report.
  std::function<void(platform::App&, std::string_view version, const base::LogWriter& log)>
      start_sentinel =
          [](platform::App& app, std::string_view version, const base::LogWriter& log) {
            SentinelSeams seams;
            seams.log = log;
            start_session_sentinel(app, version, seams);
          };
  std::function<Status(platform::App&, const std::string& label)> overlay_titlebar =
      platform::create_overlay_titlebar;
  // Must not return in the program; when it does (tests), setup stops there.
  std::function<void(platform::App&, std::string_view message)> fatal = end_start_up;
  std::function<bool(platform::Window&, double width, double height, const base::LogWriter&)>
      repair_size = repair_window_size;
  std::function<void(platform::Window&, bool keep_aspect, const base::LogWriter&)> fit =
      fit_to_work_area;
  // Prints its own line on standard error when the web view does not take the request.
  std::function<void(platform::Window&, bool camera_allowed)> gate = gate_web_view;
  std::function<Status(platform::App&, TrayOptions)> create_tray = shell::create_tray;
};

// The setup step: runs once on the main thread before any command arrives. Only the
// main window's overlay title bar can end start-up; every other failure is silent or one
// line on standard error.
void setup_app(platform::App& app, const manifest::AppManifest& manifest,
               const SetupSteps& steps = {});

// What a started load of the main page sets off, as a task on the worker pool. The cinema
// tools end a watch-together session here that the reload cut off from its page; until they
// provide their guard the member is empty and no task is started.
struct PageLoadSteps {
  std::function<void(platform::App&)> main_page_reload_guard;
  std::function<void(platform::App&, std::function<void()> task)> spawn =
      [](platform::App& app, std::function<void()> task) { app.spawn(std::move(task)); };
};

// The page-load hook: reacts only to a started load in the web view labelled "main".
void on_page_load(platform::App& app, const platform::PageLoad& load,
                  const PageLoadSteps& steps = {});

}  // namespace ubo::shell
