/*
 * Runs the shell's start-up as one fixed sequence of replaceable steps and reacts to page loads of
 * the main window. The log and the panic hook come first so that later steps can report; the
 * proxy, crash marker and sentinel follow, then the window steps and the tray. A missing main
 * window or a failed title bar goes to the fatal step, while a failed tray costs only a line on
 * standard error.
 */
#include "shell/setup.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "platform/system/this_process.h"
#include "stores/backup.h"
#include "updates/proxy.h"

namespace ubo::shell {

namespace {

constexpr double main_default_width = 1280;
constexpr double main_default_height = 1000;

void print_error_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void end_start_up(platform::App& app, std::string_view message) {
  // The panic path writes the "PANIC" line and prints the failure before the process ends.
  app.panic(message);
  std::fflush(stdout);
  std::fflush(stderr);
  platform::exit_immediately(101);
}

// The load can itself rewrite api.json when the file is old, and a failed rewrite counts as a
// failed load: the proxy setting is then left alone.
void apply_saved_proxy_settings(const platform::App& app) {
  auto store = stores::load_api_store(app);
  if (!store) return;
  updates::set_proxy_settings(store->config.proxy_mode, store->config.proxy_url);
}

void remove_restore_leftovers_soon(platform::App& app) {
  app.after_first_reply([&app] {
    if (auto dir = app.path().resource_dir())
      stores::remove_restore_leftovers(*dir, platform::process_start_time());
  });
}

void setup_app(platform::App& app, const manifest::AppManifest& manifest, const SetupSteps& steps) {
  // Without an app data directory the log stays off for the run: no message.
  if (auto dir = steps.app_data_dir(app)) {
    steps.init_log(*dir);
    steps.remove_leftover_temporaries(*dir);
  }
  steps.remove_restore_leftovers(app);

  // Installed also when the log is off, so that panics still reach the previous hook.
  app.set_panic_hook(steps.wrap_panic_hook(app.panic_hook()));

  const std::string& version = manifest.config.identity.version;
  steps.log("app", fmt::format("start version={} os={} arch={}", version, platform::target_os,
                               platform::target_arch));

  steps.apply_proxy(app);
  steps.clear_crash_marker(app);
  steps.start_sentinel(app, version, steps.log);

  std::shared_ptr<platform::Window> main = app.window("main");
  if (!main) {
    steps.fatal(app, "the main window does not exist at setup");
    return;
  }
  if (auto st = steps.overlay_titlebar(app, "main"); !st) {
    steps.fatal(app,
                fmt::format("cannot put the overlay title bar on the main window: {}", st.error()));
    return;
  }

  // Repair comes before fit, since the default size may itself exceed the work area: an outer size
  // of 1280x1000 on a 1280x800 area is shrunk to 1264x784.
  steps.repair_size(*main, main_default_width, main_default_height, steps.log);
  steps.fit(*main, false, steps.log);
  steps.gate(*main, false);

  TrayOptions tray;
  tray.icon = manifest.default_window_icon;
  if (auto st = steps.create_tray(app, tray); !st)
    print_error_line(fmt::format("[tray] setup failed: {}\n", st.error()));
}

void on_page_load(platform::App& app, const platform::PageLoad& load, const PageLoadSteps& steps) {
  if (load.webview != "main" || load.kind != platform::PageLoad::Kind::started) return;
  if (!steps.main_page_reload_guard) return;
  // The guard is copied into the task because `steps` may be a temporary that dies when this call
  // returns; `app` is held by reference and must outlive the task.
  steps.spawn(app, [&app, guard = steps.main_page_reload_guard] { guard(app); });
}

}  // namespace ubo::shell
