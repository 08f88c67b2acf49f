#include "games/sims3_launch.h"

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "games/sims3.h"
#include "platform/process/detached.h"
#include "platform/registry/registry.h"

namespace ubo::games {

namespace {

constexpr std::string_view exe_name = "TS3W.exe";

// The part after the last separator; the page may send a path in either form.
std::string_view file_name_part(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether a copy of the game runs; a list that cannot be read counts as none running.
bool sims3_running(const InstallLog& log, const platform::ProcessLister& list_processes) {
  auto processes = list_processes();
  if (!processes) {
    log_sims3(log, fmt::format("process list unavailable, launching without the running check: {}",
                               processes.error()));
    return false;
  }
  for (const auto& process : *processes)
    if (is_sims3_process_name(process.image_name)) return true;
  return false;
}

}  // namespace

void write_launch_result(json::Writer& w, const LaunchResult& r) {
  w.begin_object();
  w.key("kind");
  switch (r.kind) {
    case LaunchResult::Kind::launched:
      w.string("launched");
      break;
    case LaunchResult::Kind::already_running:
      w.string("alreadyRunning");
      break;
    case LaunchResult::Kind::game_not_found:
      w.string("gameNotFound");
      break;
    case LaunchResult::Kind::failed:
      w.string("failed");
      w.key("reason");
      w.string(r.reason);
      break;
  }
  w.end_object();
}

std::optional<Folder> validate_saved_sims3_exe(const InstallLog& log,
                                               const std::optional<std::string>& exe_path) {
  if (!exe_path) return std::nullopt;
  std::string_view name = file_name_part(*exe_path);
  if (name.empty() || !base::is_valid_utf8(name) || !base::equals_ascii_nocase(name, exe_name)) {
    log_sims3(log, fmt::format("saved Sims 3 exe is not {}, ignored: {}", exe_name, *exe_path));
    return std::nullopt;
  }
  if (base::is_file(Folder(*exe_path))) return Folder(*exe_path);
  log_sims3(log, fmt::format("saved {} is gone, looking in Steam and the registry: {}", exe_name,
                             *exe_path));
  return std::nullopt;
}

std::optional<Folder> find_sims3_install_dir() {
  if (auto root = steam_root_from_registry())
    if (auto found = steam_match_sims3(steam_library_dirs(*root))) return found;
  auto key =
      platform::open_registry_key(platform::RegistryRoot::local_machine,
                                  "SOFTWARE\\Sims\\The Sims 3", platform::RegistryView::wow32);
  if (!key) return std::nullopt;
  auto dir = key->read_string("Install Dir");
  if (!dir || !is_sims3_install_dir(Folder(*dir))) return std::nullopt;
  return Folder(*dir);
}

bool is_sims3_process_name(std::string_view image_name) {
  return base::equals_ascii_nocase(image_name, "ts3w.exe") ||
         base::equals_ascii_nocase(image_name, "ts3.exe");
}

std::string sims3_exit_status_text(const platform::ExitStatus& status) {
  if (status.signal) return fmt::format("signal {}", *status.signal);
  const int code = status.code.value_or(0);
  if (code < 0) return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(code));
  return fmt::format("exit code: {}", code);
}

namespace {

// The game's end when it has come, else the processors handed back and how that went.
struct HandBack {
  std::optional<platform::ExitStatus> ended;
  Status restored;
};

// None when the game's processors were handed back already (by the restorer or by the exit
// clean-up, whichever came first): the other finds nothing to do and logs nothing.
std::optional<HandBack> hand_back(Sims3Process& game, const platform::CpuSet& saved) {
  std::lock_guard lock(game.mutex);
  if (game.handed_back) return std::nullopt;
  game.handed_back = true;
  // The waiter may not have told yet of an end that has come.
  if (!game.status) game.status = platform::ended_child_status(game.pid);
  if (game.status) return HandBack{game.status, {}};
  // Under the lock: the game cannot be reaped meanwhile, so the pid is still its own.
  return HandBack{std::nullopt, platform::set_process_affinity(game.pid, saved)};
}

// The games whose restorers sleep, with the processors to give back and the log of the
// launch.
struct HeldGame {
  std::shared_ptr<Sims3Process> game;
  platform::CpuSet saved;
  InstallLog log;
};
std::mutex held_games_mutex;
std::vector<HeldGame> held_games;

void note_held(const std::shared_ptr<Sims3Process>& game, const platform::CpuSet& saved,
               const InstallLog& log) {
  std::lock_guard lock(held_games_mutex);
  held_games.push_back({game, saved, log});
}

void forget_held(const std::shared_ptr<Sims3Process>& game) {
  std::lock_guard lock(held_games_mutex);
  std::erase_if(held_games, [&](const HeldGame& held) { return held.game == game; });
}

void log_not_handed_back(const InstallLog& log, const HandBack& result) {
  if (!result.ended && !result.restored)
    log_sims3(log, fmt::format("Sims 3 still on one core, cores not handed back: {}",
                               result.restored.error()));
}

// What the end of the hold logs: the game's end when it came within the hold, else a
// hand-back that failed.
void log_hold_end(const InstallLog& log, const std::optional<HandBack>& result) {
  if (!result) return;
  if (result->ended)
    log_sims3(log, fmt::format("Sims 3 exited within {}s ({})", sims3_hold_seconds,
                               sims3_exit_status_text(*result->ended)));
  log_not_handed_back(log, *result);
}

}  // namespace

void restore_sims3_affinity(const std::shared_ptr<Sims3Process>& game, const InstallLog& log,
                            const platform::CpuSet& saved, const services::Sleeper& sleep) {
  sleep(std::chrono::seconds(sims3_hold_seconds));
  const std::optional<HandBack> result = hand_back(*game, saved);
  forget_held(game);
  log_hold_end(log, result);
}

void hand_back_held_games() {
  std::vector<HeldGame> held;
  {
    std::lock_guard lock(held_games_mutex);
    held.swap(held_games);
  }
  for (const auto& h : held) log_hold_end(h.log, hand_back(*h.game, h.saved));
}

Status start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return Error{base::os_error_text(e.code().value())};
  }
  return {};
}

LaunchResult sims3_launch(const InstallLog& log, const std::optional<std::string>& exe_path,
                          const Sims3LaunchSeams& seams) {
  if (sims3_running(log, seams.list_processes)) return {LaunchResult::Kind::already_running, {}};

  std::optional<Folder> exe = validate_saved_sims3_exe(log, exe_path);
  if (!exe) {
    auto install_dir = find_sims3_install_dir();
    if (!install_dir) return {LaunchResult::Kind::game_not_found, {}};
    exe = base::join_windows_path(*install_dir, "Game\\Bin\\TS3W.exe");
  }
  if (!exe->has_parent_path()) return {LaunchResult::Kind::game_not_found, {}};

  auto game = std::make_shared<Sims3Process>();
  platform::DetachedSpec spec;
  spec.program = *exe;
  spec.cwd = exe->parent_path();
  spec.null_output = true;
  spec.on_exit = [game](const platform::ExitStatus& status) {
    std::lock_guard lock(game->mutex);
    game->status = status;
  };
  // The processors the game would have had: the first of them is the hold, all of them
  // come back afterwards.
  auto saved = seams.read_affinity();
  std::optional<std::string> not_held;
  if (!saved)
    not_held = saved.error();
  else if (saved->empty())
    not_held = base::os_error_text(EINVAL);
  else
    spec.affinity = platform::CpuSet{saved->front()};

  auto child = platform::spawn_detached(spec);
  if (!child) return {LaunchResult::Kind::failed, child.error()};
  if (!not_held) not_held = child->affinity_error;
  {
    std::lock_guard lock(game->mutex);
    game->pid = child->pid;
  }
  if (not_held) {
    log_sims3(log,
              fmt::format("Sims 3 started (pid {}) but not held on one core, it may crash while "
                          "loading: {}",
                          child->pid, *not_held));
    return {LaunchResult::Kind::launched, {}};
  }
  log_sims3(log, fmt::format("Sims 3 started (pid {}), held on one core for {}s", child->pid,
                             sims3_hold_seconds));

  note_held(game, *saved, log);
  Status started = seams.start_thread([game, log, cpus = *saved, sleep = seams.sleep] {
    restore_sims3_affinity(game, log, cpus, sleep);
  });
  if (!started) {
    forget_held(game);
    const std::optional<HandBack> result = hand_back(*game, *saved);
    log_sims3(log, fmt::format("Sims 3 restorer could not start, cores handed back now: {}",
                               started.error()));
    if (result) log_not_handed_back(log, *result);
  }
  return {LaunchResult::Kind::launched, {}};
}

}  // namespace ubo::games
