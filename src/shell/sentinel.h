// The session sentinel: tells at the next start that the previous run did not end
// normally, and whether its main thread hung.
//
// `session-sentinel.json` in the app data directory records the running session: written
// "running" at start, refreshed every 5 s by the "sentinel-watchdog" thread (which also
// flags a main thread whose heartbeat stopped), and marked "clean" on exit. At the next
// start a record that is not "clean" becomes the previous session's report, offered to the
// pages until they acknowledge it, which leaves the `crash-handled` marker.
//
// The heartbeat is stamped by the main loop before every item it runs; the
// "sentinel-probe" thread queues a stamp every 10 s so that an idle but healthy main
// thread stays young. Both threads start once the first answer to a page has gone out.
//
// Every read-change-write of the record (start, watchdog round, clean exit) holds one
// process-wide lock, so a watchdog round can never write "running" back over the clean
// exit's "clean".
//
// Setup deletes the marker (clear_crash_handled_marker), then calls
// start_session_sentinel; the exit clean-up calls sentinel_clean_exit first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/log.h"
#include "platform/framework/app.h"

namespace ubo::shell {

inline constexpr std::string_view sentinel_file_name = "session-sentinel.json";
inline constexpr std::string_view crash_handled_file_name = "crash-handled";

// The content of session-sentinel.json, written pretty in this key order.
struct SentinelData {
  std::string status;                // "status": "running", "clean" or anything else
  std::uint32_t pid = 0;             // "pid"
  std::string version;               // "version"
  std::uint64_t started_at = 0;      // "startedAt", UNIX seconds
  std::uint64_t last_heartbeat = 0;  // "lastHeartbeat", UNIX seconds of the last rewrite
  bool hang_detected = false;        // "hangDetected", absent reads as false
  bool operator==(const SentinelData&) const = default;
};
// Object form only; unknown keys are skipped, a repeated key, a number that is not a
// non-negative integer of the field's width, or text after the object is refused.
const json::Record<SentinelData>& json_record(const SentinelData*);

// The previous session's report as the pages receive it.
struct PreviousSessionReport {
  std::string outcome;  // "crash", "hang" or "unknown"
  std::string version;
  std::uint64_t started_at = 0;      // "startedAt"
  std::uint64_t last_heartbeat = 0;  // "lastHeartbeat"
  bool operator==(const PreviousSessionReport&) const = default;
};
const json::Record<PreviousSessionReport>& json_record(const PreviousSessionReport*);

// Registered state: the previous session's report, fixed at start, or nothing.
class PreviousSessionState {
 public:
  explicit PreviousSessionState(std::optional<PreviousSessionReport> report)
      : report_(std::move(report)) {}
  std::optional<PreviousSessionReport> get() const {
    std::lock_guard lock(mutex_);
    return report_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<PreviousSessionReport> report_;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Starts `body` on a thread of its own named `name`; a thread that cannot be started is
// skipped without a message.
using ThreadStarter = std::function<void(std::string_view name, std::function<void()> body)>;
// Queues an item for the main thread; false when the loop no longer takes items.
using MainPoster = std::function<bool(std::function<void()> item)>;
// Decides when `start` runs: the start of the watchdog and the probe.
using WatchStarter = std::function<void(std::function<void()> start)>;

// Runs `start` at once: for a run that answers no page, where no first reply ever comes.
void watch_at_once(std::function<void()> start);

// Test seams. Empty members take the defaults: the system and steady clocks, real sleeps,
// no log, detached threads, the application's main loop, and the watchdog and the probe
// started once the first answer to a page has gone out (App::after_first_reply), so that
// no thread of theirs is made before the pages hear back.
struct SentinelSeams {
  WallClock wall_clock;
  MonotonicClock monotonic_clock;
  Sleeper sleep;
  base::LogWriter log;
  ThreadStarter start_thread;
  MainPoster post_to_main;
  WatchStarter start_watching;
};

// UNIX seconds of a wall-clock reading; 0 before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point when);

// Registered state: the UNIX seconds of the main thread's last stamp. The value is shared
// with the watchdog, which reads it without a lock.
class MainThreadHeartbeat {
 public:
  MainThreadHeartbeat(std::uint64_t start_seconds, WallClock clock);
  void stamp();
  std::uint64_t load() const { return cell_->load(std::memory_order_relaxed); }
  const std::shared_ptr<std::atomic<std::uint64_t>>& cell() const { return cell_; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> cell_;
  WallClock clock_;
};

// The record's path, or nothing when the app data directory cannot be resolved. The
// directory is only resolved, never created.
std::optional<std::filesystem::path> sentinel_file_path(const platform::App& app);

// The record, or nothing when the file is missing or unreadable.
std::optional<SentinelData> read_sentinel_file(const std::filesystem::path& path);

// Deletes `crash-handled`; every failure is ignored.
void clear_crash_handled_marker(const platform::App& app);

// Judges the previous record, writes this run's "running" record (flushed to the disk only
// after the first answer to a page has gone out, see App::after_first_reply), registers the
// MainThreadHeartbeat (and has the main loop stamp it before every item), has the watchdog
// and the probe started (through seams.start_watching) and logs the start. Does nothing and
// gives nothing when the app data directory cannot be resolved.
std::optional<PreviousSessionReport> sentinel_start(platform::App& app, std::string_view version,
                                                    const SentinelSeams& seams = {});

// sentinel_start, then registers its report (empty or not) as PreviousSessionState.
void start_session_sentinel(platform::App& app, std::string_view version,
                            const SentinelSeams& seams = {});

// Stores the current UNIX seconds in the registered heartbeat, if there is one.
void stamp_heartbeat(platform::App& app);

// Marks the record "clean" (keeping "hangDetected") and logs "clean exit".
void sentinel_clean_exit(platform::App& app, const SentinelSeams& seams = {});

// Bodies of the commands "sentinel_previous_session" and "sentinel_mark_handled".
std::optional<PreviousSessionReport> sentinel_previous_session(platform::App& app);
void sentinel_mark_handled(platform::App& app);

// The watchdog's rounds, one call each, after the 5 s sleep that run() puts between them.
class SentinelWatchdog {
 public:
  enum class Round {
    skipped,     // the wall clock ran ahead of the monotonic clock (sleep and resume)
    unreadable,  // the record is missing or unreadable; nothing written
    written,     // the record was rewritten
    ended,       // the record's status is not "running": the watchdog ends
  };

  // Notes the clocks: the watchdog's uptime counts from here.
  SentinelWatchdog(std::filesystem::path path,
                   std::shared_ptr<const std::atomic<std::uint64_t>> heartbeat,
                   const SentinelSeams& seams, const base::FileFaults* faults = nullptr);

  Round round();
  // Sleeps 5 s before every round until a round ends the watchdog.
  void run();
  int strikes() const { return strikes_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<const std::atomic<std::uint64_t>> heartbeat_;
  WallClock wall_clock_;
  MonotonicClock monotonic_clock_;
  Sleeper sleep_;
  base::LogWriter log_;
  std::optional<base::FileFaults> faults_;
  std::chrono::system_clock::time_point previous_wall_;
  std::chrono::steady_clock::time_point previous_monotonic_;
  std::chrono::steady_clock::time_point started_;
  int strikes_ = 0;
};

// Every 10 s queues stamp_heartbeat for the main thread; ends at the third refused
// request in a row.
void run_sentinel_probe(platform::App& app, const MainPoster& post, const Sleeper& sleep);

}  // namespace ubo::shell
