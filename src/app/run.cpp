#include "app/run.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/fs.h"
#include "commands/backup_rows.h"
#include "commands/desktop_rows.h"
#include "commands/program_table.h"
#include "desktop/cinema.h"
#include "desktop/screen_capture_state.h"
#include "manifest/app_manifest.h"
#include "manifest/command_authority.h"
#include "manifest/command_scopes.h"
#include "platform/desktop/desktop_actions.h"
#include "platform/framework/app_builder.h"
#include "platform/framework/page_bridge.h"
#include "platform/framework/page_service.h"
#include "platform/framework/paths.h"
#include "platform/framework/plugins/core.h"
#include "platform/framework/plugins/decoration.h"
#include "platform/framework/plugins/dialog.h"
#include "platform/framework/plugins/opener.h"
#include "platform/framework/plugins/shell.h"
#include "platform/framework/plugins/single_instance.h"
#include "platform/framework/plugins/updater.h"
#include "platform/framework/plugins/window.h"
#include "platform/framework/plugins/window_state.h"
#include "platform/process/job.h"
#include "platform/system/exit_signals.h"
#include "platform/system/heap.h"
#include "platform/system/this_process.h"
#include "services/service_state.h"
#include "shell/asset_protocol.h"
#include "shell/main_window.h"
#include "shell/run_events.h"
#include "shell/setup.h"
#include "stores/backup.h"
#include "updates/channel_steps.h"
#include "updates/sync_state.h"

namespace ubo::app {

namespace {

// A configuration that cannot be built ends the start with 101, before any window exists.
[[noreturn]] void configuration_panicked(const char* why) {
  std::fprintf(stderr, "the generated configuration panicked during creation: %s\n", why);
  std::fflush(stderr);
  platform::exit_immediately(101);
}

// The manifest, built on the calling thread.
manifest::AppManifest build_configuration(bool fail, const manifest::AssetStore& assets) {
  try {
    if (fail) throw std::runtime_error("configuration build failed (injected)");
    auto built = manifest::build_app_manifest(assets);
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  } catch (const std::exception& e) {
    configuration_panicked(e.what());
  }
}

platform::WindowSpec window_spec(const manifest::WindowConfig& c) {
  platform::WindowSpec s;
  s.label = c.label;
  s.url = c.url.value;
  s.title = c.title;
  s.width = c.width;
  s.height = c.height;
  s.min_width = c.min_width;
  s.min_height = c.min_height;
  s.max_width = c.max_width;
  s.max_height = c.max_height;
  s.x = c.x;
  s.y = c.y;
  s.center = c.center;
  s.resizable = c.resizable;
  s.maximizable = c.maximizable;
  s.drag_drop = c.drag_drop_enabled;
  s.visible = c.visible;
  s.focus = c.focus;
  s.decorations = c.decorations;
  s.always_on_top = c.always_on_top;
  s.maximized = c.maximized;
  s.fullscreen = c.fullscreen;
  s.skip_taskbar = c.skip_taskbar;
  return s;
}

// The command gate's table. This build shows its embedded pages, never a development
// server's, so those (and the asset protocol's) are the only local pages.
std::shared_ptr<const manifest::CommandAuthority> build_authority() {
  auto authority = manifest::build_command_authority(
      {std::string(platform::app_origin), std::nullopt, {"asset"}});
  if (!authority) configuration_panicked(authority.error().c_str());
  return std::make_shared<const manifest::CommandAuthority>(std::move(*authority));
}

// What the command line asks of this process. The flags below are the launcher's own, and
// any other argument beginning with "-" is refused as a flag it does not have ("-v" is a
// mistyped -V as much as "--verbose" is a flag it lacks); every other argument, "-" alone
// included (it names no flag, it is a word of its own), is left to the single-instance
// hand-over.
struct CommandLine {
  enum class Ask { run, help, version, refuse };
  Ask ask = Ask::run;
  bool pages = false;   // --pages stdio: the page bridge on standard input and output
  std::string refusal;  // for Ask::refuse, the line for standard error
};

// Read left to right; the first of --help, --version, a --pages without "stdio" or an
// unknown flag decides.
CommandLine read_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  auto refuse = [&line](std::string why) {
    line.ask = CommandLine::Ask::refuse;
    line.refusal = std::move(why);
    return line;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      line.ask = CommandLine::Ask::help;
      return line;
    }
    if (arg == "--version" || arg == "-V") {
      line.ask = CommandLine::Ask::version;
      return line;
    }
    std::optional<std::string> value;
    if (arg == "--pages") {
      if (i + 1 < args.size()) value = args[++i];
    } else if (arg.starts_with("--pages=")) {
      value = arg.substr(8);
    } else if (arg.starts_with("-") && arg != "-") {
      return refuse("ubo: unknown flag " + arg);
    } else {
      continue;
    }
    if (value != "stdio")
      return refuse(value ? "ubo: --pages takes the value stdio, not \"" + *value + "\""
                          : "ubo: --pages needs the value stdio");
    line.pages = true;
  }
  return line;
}

void print_usage() {
  const std::string folder(manifest::app_identifier());
  auto resolved = platform::PathResolver(folder).app_data_dir();
  const std::string here = resolved ? resolved->string() : "none, as none of them is set";
  std::printf(
      "Usage: ubo [--pages stdio] [ARGUMENT...]\n"
      "\n"
      "Starts the UBO launcher. When a launcher already runs on the same data folder, hands\n"
      "the arguments over to it and exits 0; when the folder's lock cannot be taken, exits 1.\n"
      "An argument that begins with \"-\" and is none of the flags below (\"-\" alone aside)\n"
      "exits 2.\n"
      "\n"
      "  --pages stdio  talk to the launcher on this terminal: each line of standard input is\n"
      "                 a call as the pages make it or an act of the desktop, in JSON; the\n"
      "                 answers and events come as JSON lines on standard output, the\n"
      "                 launcher's own messages on standard error, and its last line is\n"
      "                 {\"exit\":CODE}\n"
      "  -V, --version  print the version and exit\n"
      "  -h, --help     print this text and exit\n"
      "\n"
      "Data folder: %s in $APPDATA (else in $XDG_DATA_HOME, else in ~/.local/share)\n"
      "  here: %s\n",
      folder.c_str(), here.c_str());
}

// --help, --version and a refused flag, answered before anything of the launcher starts
// (no lock, no folder, no thread); nullopt: run.
std::optional<int> answer_command_line(const CommandLine& line) {
  switch (line.ask) {
    case CommandLine::Ask::run:
      return std::nullopt;
    case CommandLine::Ask::help:
      print_usage();
      break;
    case CommandLine::Ask::version:
      std::printf("ubo %s\n", std::string(manifest::app_version()).c_str());
      break;
    case CommandLine::Ask::refuse:
      std::fprintf(stderr, "%s (ubo --help lists the flags)\n", line.refusal.c_str());
      std::fflush(stderr);
      return 2;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int run(RunOptions options) {
  const CommandLine command_line = read_command_line(options.args);
  if (auto code = answer_command_line(command_line)) return *code;

  // First, while the heap is still small and no other thread allocates.
  platform::prepare_heap();
  // Before any other thread starts, so that every thread inherits it.
  platform::hold_exit_signals();
  // The pages' first call is read while the rest starts up, and taken once setup has run.
  std::shared_ptr<platform::PageInput> input;
  if (command_line.pages) input = std::make_shared<platform::PageInput>(stdin);

  // The program's own commands: their table is built first, and the builder takes it below.
  auto rows = commands::program_rows();
  rows.insert(rows.end(), options.extra_rows.begin(), options.extra_rows.end());
  auto table = std::make_shared<commands::CommandTable>(commands::build_command_table(rows));

  // The job: children started into it die with the launcher.
  if (auto job = platform::LauncherJob::create()) platform::set_sidecar_job(*job);

  // The application builder with its plugins, in this order.
  const auto cwd = base::current_folder();
  platform::AppBuilder builder;
  builder.plugin(platform::make_single_instance_plugin(
      options.args, cwd ? *cwd : std::filesystem::path(), options.lock_faults));
  builder.on_second_instance(shell::on_second_instance);
  builder.on_page_load([](platform::App& app, const platform::PageLoad& load) {
    shell::PageLoadSteps steps;
    // The guard has a session to end only while one from home runs, which no first load of
    // the page at start-up finds: without one, no task is spawned for it.
    if (const auto cinema = desktop::cinema_snapshot();
        cinema.session_active && cinema.session_from_home)
      steps.main_page_reload_guard = [](platform::App& app) {
        desktop::close_cinema_after_main_reload(app, commands::program_cinema_steps());
      };
    shell::on_page_load(app, load, steps);
  });
  builder.plugin(platform::make_window_plugin());
  // The command gate's table: made the first time a call needs it, which no call of the
  // program's own commands from its pages does.
  auto authority = build_authority();
  builder.plugin(platform::make_opener_plugin(manifest::opener_scope(authority)));
  builder.plugin(platform::make_dialog_plugin());
  builder.plugin(platform::make_shell_plugin());
  builder.plugin(platform::make_decoration_plugin());

  // The program's own commands, from the table built above.
  builder.invoke_handler([table](platform::App& app, platform::CommandCall& call) {
    return table->dispatch(app, call);
  });

  // Registered state, in this order.
  builder.manage(std::make_unique<updates::UpdateDownload>());
  builder.manage(std::make_unique<updates::ContentSyncState>());
  builder.manage(std::make_unique<updates::PackSyncState>());
  builder.manage(std::make_unique<services::ServerProcess>());
  builder.manage(std::make_unique<services::CoreProcess>());
  builder.manage(std::make_unique<services::LogBuffer>());
  builder.manage(std::make_unique<desktop::ScreenCaptureState>());
  if (options.archive_workers > 0)
    builder.manage(std::make_unique<stores::BackupArchiveWorkers>(
        stores::BackupArchiveWorkers{options.archive_workers}));
  if (options.update_seams)
    builder.manage(std::make_unique<updates::UpdateSeams>(*options.update_seams));

  // The configuration, built here on this thread.
  manifest::AppManifest manifest =
      build_configuration(options.fail_configuration, manifest::embedded_asset_store());
  // Every window's page is answered from the embedded front end.
  builder.manage(std::make_unique<platform::PageService>(
      [assets = manifest.assets](std::string_view key) { return assets->get(key); }));
  const json::Value* updater = manifest.config.plugins.find("updater");
  builder.plugin(platform::make_updater_plugin(updater ? *updater : json::Value()));
  builder.plugin(
      platform::make_window_state_plugin({shell::saved_window_properties, {"sims3-typing"}}));
  for (auto& core :
       platform::make_core_plugins({manifest.package.name, manifest.config.identity.version}))
    builder.plugin(std::move(core));

  // Setup, which starts taking calls from the pages once it has run.
  std::unique_ptr<platform::PageBridge> bridge;
  // The bridge as the exit-signal thread may see it: published once it is whole and started,
  // never before (a signal during setup finds none), and never destroyed, since the run ends
  // the process without returning.
  static std::atomic<platform::PageBridge*> signalled_bridge{nullptr};
  const bool pages = command_line.pages;
  // run() never returns while the loop runs, so the manifest outlives every callback.
  builder.setup([&bridge, &manifest, pages, input](platform::App& app) {
    shell::SetupSteps steps;
    // A run without the bridge answers no page, so its sentinel watches from the start
    // instead of from a first reply that never comes.
    if (!pages)
      steps.start_sentinel = [](platform::App& app, std::string_view version,
                                const base::LogWriter& log) {
        shell::SentinelSeams seams;
        seams.log = log;
        seams.start_watching = shell::watch_at_once;
        shell::start_session_sentinel(app, version, seams);
      };
    shell::setup_app(app, manifest, steps);
    // Before the pages can start a service: the core runs from the resource folder, which an
    // apply cut off by the end of its process may have left half changed.
    updates::recover_interrupted_applies(app, updates::content_command_seams(app));
    commands::recover_cut_off_backups(app);
    if (pages) {
      bridge = std::make_unique<platform::PageBridge>(app, input, stdout);
      platform::add_desktop_actions(*bridge);
      bridge->start();
      signalled_bridge.store(bridge.get(), std::memory_order_release);
    } else {
      // A run without the bridge answers no page: what waits for the first answer (the
      // settle of an interrupted apply, the sentinel's flush, the sweep of a restore's
      // leftovers) runs now rather than never.
      app.reply_sent();
    }
  });

  // The application object with the declared windows.
  std::vector<platform::WindowSpec> declared;
  for (const auto& w : manifest.config.windows)
    if (w.create) declared.push_back(window_spec(w));
  auto built = builder.build(manifest.config.identity.identifier, declared);
  if (!built) {
    std::fprintf(stderr, "error while building the application: %s\n", built.error().c_str());
    return 1;
  }
  if (!built->app) {
    // Ended before the bridge started (handed over, or refused to run beside a launcher that
    // does not answer): its exit is the one line it writes.
    if (pages) std::printf("%s\n", platform::PageBridge::exit_line(built->exit_code).c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    platform::exit_immediately(built->exit_code);
  }
  platform::App& app = *built->app;
  shell::install_asset_protocol(app, manifest);
  // Every call from a page passes the table before a plugin or the dispatcher sees it.
  app.set_command_gate(manifest::command_gate(authority));
  app.set_run_event_handler([steps = std::make_shared<const shell::RunEventSteps>()](
                                platform::App& app, platform::RunEvent& event) {
    shell::on_run_event(app, event, *steps);
  });

  // An exit waits this long for the calls it took.
  app.set_exit_grace(options.exit_grace);
  // Ctrl+C and a polite end ask for exit 0.
  platform::on_exit_signal([&app] {
    // Told first: the main thread may be waiting for room in an output nobody reads.
    if (auto* started = signalled_bridge.load(std::memory_order_acquire)) started->exit_asked();
    app.post([&app] { app.request_exit(0); });
  });

  // The event loop.
  int code = app.run();
  // Not fflush(nullptr), which would wait for a stream that a blocked thread holds. The
  // bridge writes standard output itself, to its descriptor.
  if (bridge)
    bridge->finish(code);
  else
    std::fflush(stdout);
  std::fflush(stderr);
  // Threads of the run (tasks, the bridge's reader) are not waited for.
  platform::exit_immediately(code);
}

}  // namespace ubo::app
