// The Sims 3 started by the launcher: refused while a copy runs, the executable taken from
// the path the page saved or from the install folder (Steam libraries, then the registry),
// started in its own folder with no output, and held on one processor for its first five
// seconds, after which a restorer thread hands the other processors back (the game may crash
// while loading when it runs on several).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "games/shipped_mods.h"
#include "platform/process/affinity.h"
#include "platform/process/process_list.h"
#include "platform/process/spawn.h"
#include "services/ports.h"

namespace ubo::games {

// How long the game stays on one processor.
inline constexpr int sims3_hold_seconds = 5;

struct LaunchResult {
  enum class Kind { launched, already_running, game_not_found, failed };
  Kind kind = Kind::game_not_found;
  std::string reason;  // failed
};

void write_launch_result(json::Writer& w, const LaunchResult& r);

// The saved path when its file name is TS3W.exe (ASCII case ignored) and it is a regular
// file; otherwise none, with the reason logged (nothing for an absent path).
std::optional<Folder> validate_saved_sims3_exe(const InstallLog& log,
                                               const std::optional<std::string>& exe_path);

// The first Steam library's "The Sims 3" with Game\Bin\TS3W.exe, else the "Install Dir" of
// HKLM\SOFTWARE\Sims\The Sims 3 (32-bit view) when it passes the same test.
std::optional<Folder> find_sims3_install_dir();

// "TS3W.exe" or "TS3.exe" as a whole name, ASCII case ignored.
bool is_sims3_process_name(std::string_view image_name);

// "exit code: 3", "exit code: 0xc0000005" for a code with its top bit set, "signal 9".
std::string sims3_exit_status_text(const platform::ExitStatus& status);

// The started game as the restorer and the process's waiter share it.
struct Sims3Process {
  int pid = -1;
  std::mutex mutex;
  // Set by the waiter when the game has ended, before it is reaped; while it is empty under
  // the lock, the pid is still the game's.
  std::optional<platform::ExitStatus> status;
  // Set by the first hand-back of the processors (the restorer's or the exit clean-up's).
  bool handed_back = false;
};

// After the hold: the exit line when the game has ended, else the processors it started
// with given back (logged only when that fails).
void restore_sims3_affinity(const std::shared_ptr<Sims3Process>& game, const InstallLog& log,
                            const platform::CpuSet& saved, const services::Sleeper& sleep);

// Gives the processors back at once to every game whose restorer has not woken yet: the
// launcher is leaving, and its restorers end with it. A game that has ended is logged as the
// restorer would log it ("Sims 3 exited within 5s (exit code: 0)"), and so is a hand-back that
// fails; a restorer that wakes afterwards does nothing. The exit clean-up calls it last.
void hand_back_held_games();

// Starts the body on a detached thread, or fails with the system's text.
using ThreadStarter = std::function<Status(std::function<void()>)>;
Status start_detached_thread(std::function<void()> body);

struct Sims3LaunchSeams {
  platform::ProcessLister list_processes = platform::list_processes;
  // The processors that the game would start on (the launcher's): the first is the hold.
  std::function<Result<platform::CpuSet>()> read_affinity = platform::this_thread_affinity;
  services::Sleeper sleep = services::real_sleep;
  ThreadStarter start_thread = start_detached_thread;
};

LaunchResult sims3_launch(const InstallLog& log, const std::optional<std::string>& exe_path,
                          const Sims3LaunchSeams& seams = {});

}  // namespace ubo::games

namespace ubo::json {

template <>
struct Codec<games::LaunchResult> {
  static void write(Writer& w, const games::LaunchResult& v) { games::write_launch_result(w, v); }
};

}  // namespace ubo::json
