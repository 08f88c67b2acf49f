/*
 * Keeps a small JSON record of the running session on disk and turns whatever the previous run
 * left there into a crash, hang or unknown report. sentinel_start reads the old record, replaces
 * it with a "running" one and hands the shared heartbeat cell to two background threads. Stamps
 * flow from the main loop into that cell, and the watchdog compares it with the wall clock and
 * writes the verdict into the record. sentinel_clean_exit changes the status to "clean", which
 * also makes the watchdog's next round end its thread.
 */
#include "shell/sentinel.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/time.h"
#include "platform/system/this_process.h"
#include "platform/system/threads.h"

namespace ubo::shell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto watchdog_interval = 5s;
constexpr auto probe_interval = 10s;
// A lag of 30 s still resets the strike count and 31 s adds a strike. With a stamp queued every 10
// s, an idle main thread stays well below this.
constexpr std::uint64_t lag_threshold_seconds = 31;
constexpr int strikes_for_hang = 3;
// Counted on the monotonic clock from the watchdog's construction. Strikes gather during the grace
// period, but the flag can be set only after it.
constexpr auto hang_grace = 90s;
constexpr auto resume_tolerance = 15s;
constexpr int probe_failures_to_end = 3;

// Guards every read-change-write of the record, whoever makes it.
std::mutex& record_lock() {
  // Function-local, so the first caller constructs it, whichever thread that is.
  static std::mutex lock;
  return lock;
}

// Works on its own copy and fills only the empty members, so a caller may replace a single seam.
// The defaults that need the application hold it by reference, so it must outlive the threads and
// items they start.
SentinelSeams with_defaults(SentinelSeams seams, platform::App& app) {
  if (!seams.wall_clock) seams.wall_clock = [] { return std::chrono::system_clock::now(); };
  if (!seams.monotonic_clock)
    seams.monotonic_clock = [] { return std::chrono::steady_clock::now(); };
  if (!seams.sleep)
    seams.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!seams.log) seams.log = [](std::string_view, std::string_view) {};
  if (!seams.start_thread) {
    seams.start_thread = [&app](std::string_view name, std::function<void()> body) {
      try {
        // The thread is detached, so it owns copies of its name and body. Both catch clauses are
        // needed because an exception that leaves a thread's function terminates the process
        // without reaching app.panic.
        std::thread([&app, name = std::string(name), body = std::move(body)] {
          platform::name_this_thread(name);
          try {
            body();
          } catch (const std::exception& e) {
            app.panic(e.what());
          } catch (...) {
            app.panic("unknown panic");
          }
        }).detach();
      } catch (const std::system_error&) {
        // A thread that cannot be started is left out.
      }
    };
  }
  if (!seams.start_watching) {
    seams.start_watching = [&app](std::function<void()> start) {
      app.after_first_reply(std::move(start));
    };
  }
  if (!seams.post_to_main) {
    seams.post_to_main = [&app](std::function<void()> item) {
      // The false returned here is what run_sentinel_probe counts as a refusal, and so what ends
      // the probe once the loop has stopped.
      if (!app.loop().running()) return false;
      app.post(std::move(item));
      return true;
    };
  }
  return seams;
}

// Callers hold record_lock around this and the read before it. When `replaced` is given, the old
// file's handle is passed out through it, and the caller decides when to close it.
void write_record(const fs::path& path, const SentinelData& data, const base::FileFaults* faults,
                  base::Sync sync = base::Sync::flush, base::File* replaced = nullptr) {
  // A failed write is ignored: the sentinel never reports to the user.
  auto file = base::AtomicFile::open(path, {.faults = faults});
  // Returns before any commit when the open or the write failed, so a partly written record is
  // never put in place.
  if (!file || !file->write(json::encode_pretty(data))) return;
  if (replaced)
    (void)file->commit_holding_replaced(sync, *replaced);
  else
    (void)file->commit(sync);
}

// Flushes the record to the disk (FileStep::sync); every failure is ignored.
void sync_record(const fs::path& path, const base::FileFaults* faults) {
  if (faults && faults->inject(base::FileStep::sync)) return;
  // Opens the record again by its path, so it flushes whichever file stands there now.
  if (auto file = base::open_for_reading(path)) (void)file->sync();
}

std::optional<fs::path> app_data_dir(const platform::App& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

}  // namespace

// The pointer parameter is unnamed and never read; it only selects the overload for the type.
const json::Record<SentinelData>& json_record(const SentinelData*) {
  static const auto record = json::Record<SentinelData>("SentinelData")
                                 .required("status", &SentinelData::status)
                                 .required("pid", &SentinelData::pid)
                                 .required("version", &SentinelData::version)
                                 .required("startedAt", &SentinelData::started_at)
                                 .required("lastHeartbeat", &SentinelData::last_heartbeat)
                                 .defaulted("hangDetected", &SentinelData::hang_detected)
                                 .object_only();
  return record;
}

const json::Record<PreviousSessionReport>& json_record(const PreviousSessionReport*) {
  static const auto record = json::Record<PreviousSessionReport>("PreviousSessionReport")
                                 .required("outcome", &PreviousSessionReport::outcome)
                                 .required("version", &PreviousSessionReport::version)
                                 .required("startedAt", &PreviousSessionReport::started_at)
                                 .required("lastHeartbeat", &PreviousSessionReport::last_heartbeat);
  return record;
}

void watch_at_once(std::function<void()> start) { start(); }

std::uint64_t unix_seconds(std::chrono::system_clock::time_point when) {
  return static_cast<std::uint64_t>(base::seconds_since_epoch(when));
}

// The cell starts at the session's start time rather than 0, so the first watchdog round does not
// see a huge lag.
MainThreadHeartbeat::MainThreadHeartbeat(std::uint64_t start_seconds, WallClock clock)
    : cell_(std::make_shared<std::atomic<std::uint64_t>>(start_seconds)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void MainThreadHeartbeat::stamp() {
  // Relaxed order is enough because the number stands alone: no other data is published through
  // it.
  cell_->store(unix_seconds(clock_()), std::memory_order_relaxed);
}

std::optional<fs::path> sentinel_file_path(const platform::App& app) {
  auto dir = app_data_dir(app);
  if (!dir) return std::nullopt;
  return *dir / std::string(sentinel_file_name);
}

std::optional<SentinelData> read_sentinel_file(const fs::path& path) {
  auto text = base::read_file_if_exists(path);
  // The first test covers a failed read, the second a missing file. Both, like text that does not
  // decode, come back as nothing, so sentinel_start makes no report from a damaged record and
  // simply replaces it.
  if (!text || !*text) return std::nullopt;
  auto data = json::decode_text<SentinelData>(**text);
  if (!data) return std::nullopt;
  return std::move(data).value();
}

// Has to run before the pages ask for the report: a marker left from an earlier session would make
// sentinel_previous_session hide the new one.
void clear_crash_handled_marker(const platform::App& app) {
  auto dir = app_data_dir(app);
  if (!dir) return;
  (void)base::remove_entry_or_empty_folder(*dir / std::string(crash_handled_file_name));
}

std::optional<PreviousSessionReport> sentinel_start(platform::App& app, std::string_view version,
                                                    const SentinelSeams& given) {
  auto path = sentinel_file_path(app);
  if (!path) return std::nullopt;
  SentinelSeams seams = with_defaults(given, app);

  std::optional<PreviousSessionReport> report;
  const std::uint64_t now = unix_seconds(seams.wall_clock());
  auto replaced = std::make_shared<base::File>();
  {
    std::lock_guard lock(record_lock());
    // Must come before write_record below, which overwrites the only trace of the previous
    // session.
    if (auto previous = read_sentinel_file(*path)) {
      std::string outcome;
      // A "running" record means that no clean exit was written; hangDetected then separates
      // "hang" from "crash". "clean" leaves the outcome empty and gives no report, and any other
      // status gives "unknown".
      if (previous->status == "running")
        outcome = previous->hang_detected ? "hang" : "crash";
      else if (previous->status != "clean")
        outcome = "unknown";
      if (!outcome.empty())
        report = PreviousSessionReport{std::move(outcome), previous->version, previous->started_at,
                                       previous->last_heartbeat};
    }
    SentinelData fresh{"running", platform::current_process_id(), std::string(version), now, now,
                       false};
    // Whole and in place before the first call is answered, so that a crash of the process
    // from here on finds it; flushed to the disk once the first answer has gone out, which
    // a disk that is slow to flush would hold back otherwise.
    // The record it replaces is freed with the flush: a file system may free a file's blocks
    // while the rename holds the folder, a wait on the disk that the first answer need not
    // have.
    write_record(*path, fresh, app.file_faults(), base::Sync::skip, replaced.get());
  }
  // The faults as they stand now, for the threads that outlive this call.
  std::optional<base::FileFaults> faults;
  // Copied by value because the tasks below run later; each passes on a pointer to its own copy.
  if (const auto* f = app.file_faults()) faults = *f;
  app.after_first_reply([path = *path, faults, replaced] {
    sync_record(path, faults ? &*faults : nullptr);
    (void)replaced->close();
  });

  // A heartbeat registered before keeps its place; the loop and the watchdog follow that one.
  (void)app.manage(std::make_unique<MainThreadHeartbeat>(now, seams.wall_clock));
  // Fetched from the application rather than taken from the object just made, so the loop hook and
  // the watchdog's cell belong to the same heartbeat even when one was registered earlier.
  auto& heartbeat = app.state<MainThreadHeartbeat>();
  app.loop().set_before_item([&heartbeat] { heartbeat.stamp(); });

  // The watchdog shares ownership of the cell and needs nothing else of the heartbeat object. The
  // probe works through the application reference instead.
  seams.start_watching([&app, path = *path, cell = heartbeat.cell(), seams, faults] {
    seams.start_thread("sentinel-watchdog", [path, cell, seams, faults] {
      SentinelWatchdog(path, cell, seams, faults ? &*faults : nullptr).run();
    });
    seams.start_thread("sentinel-probe", [&app, post = seams.post_to_main, sleep = seams.sleep] {
      run_sentinel_probe(app, post, sleep);
    });
  });

  seams.log("sentinel", "session started");
  if (report)
    seams.log("sentinel", fmt::format("previous session outcome={} version={} started={}",
                                      report->outcome, report->version, report->started_at));
  return report;
}

void start_session_sentinel(platform::App& app, std::string_view version,
                            const SentinelSeams& seams) {
  auto report = sentinel_start(app, version, seams);
  (void)app.manage(std::make_unique<PreviousSessionState>(std::move(report)));
}

void stamp_heartbeat(platform::App& app) {
  if (auto* heartbeat = app.try_state<MainThreadHeartbeat>()) heartbeat->stamp();
}

void sentinel_clean_exit(platform::App& app, const SentinelSeams& given) {
  auto path = sentinel_file_path(app);
  if (!path) return;
  SentinelSeams seams = with_defaults(given, app);
  {
    std::lock_guard lock(record_lock());
    // Only an existing readable record is changed; a missing one is not created. Working on the
    // record as read keeps its pid, version, start time and hang flag. Unlike the write at start,
    // this one flushes before returning.
    if (auto record = read_sentinel_file(*path)) {
      record->status = "clean";
      record->last_heartbeat = unix_seconds(seams.wall_clock());
      write_record(*path, *record, app.file_faults());
    }
  }
  seams.log("sentinel", "clean exit");
}

std::optional<PreviousSessionReport> sentinel_previous_session(platform::App& app) {
  auto dir = app_data_dir(app);
  if (!dir) return std::nullopt;
  // Anything of that name counts, and so does a name that cannot be inspected: only "not
  // found" shows that the pages have not acknowledged the report.
  const auto marker =
      base::entry_facts(*dir / std::string(crash_handled_file_name), base::Follow::no_links);
  // An entry that exists and an error other than "not found", such as denied access, both withhold
  // the report.
  if (marker || !marker.error().nothing_there()) return std::nullopt;
  auto* state = app.try_state<PreviousSessionState>();
  if (!state) return std::nullopt;
  return state->get();
}

// The empty file's existence is the whole message. The registered report stays as it is;
// sentinel_previous_session looks for the marker on every call.
void sentinel_mark_handled(platform::App& app) {
  auto dir = app_data_dir(app);
  if (!dir) return;
  (void)base::replace_file_atomically(*dir / std::string(crash_handled_file_name), "",
                                      app.file_faults());
}

SentinelWatchdog::SentinelWatchdog(fs::path path,
                                   std::shared_ptr<const std::atomic<std::uint64_t>> heartbeat,
                                   const SentinelSeams& seams, const base::FileFaults* faults)
    : path_(std::move(path)),
      heartbeat_(std::move(heartbeat)),
      wall_clock_(seams.wall_clock),
      monotonic_clock_(seams.monotonic_clock),
      sleep_(seams.sleep),
      log_(seams.log) {
  if (!wall_clock_) wall_clock_ = [] { return std::chrono::system_clock::now(); };
  if (!monotonic_clock_) monotonic_clock_ = [] { return std::chrono::steady_clock::now(); };
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!log_) log_ = [](std::string_view, std::string_view) {};
  if (faults) faults_ = *faults;
  // Read after the defaults are filled in, since an empty std::function throws when called. The
  // first round measures its elapsed time from these values.
  previous_wall_ = wall_clock_();
  previous_monotonic_ = monotonic_clock_();
  started_ = monotonic_clock_();
}

// One check: detect a resume, then judge the lag and rewrite the record under the lock. Skipped
// and unreadable rounds leave the strike count as it was.
SentinelWatchdog::Round SentinelWatchdog::round() {
  const auto wall = wall_clock_();
  const auto monotonic = monotonic_clock_();
  // A wall clock set backwards counts as no time passed, so it cannot look like a resume.
  const auto wall_elapsed =
      wall > previous_wall_ ? wall - previous_wall_ : std::chrono::system_clock::duration::zero();
  const auto monotonic_elapsed = monotonic - previous_monotonic_;
  // Updated before the resume test, so a skipped round still becomes the next baseline and one
  // jump skips only one round.
  previous_wall_ = wall;
  previous_monotonic_ = monotonic;
  // If the wall clock moved 605 s while the monotonic clock moved 5 s, 605 exceeds 5 + 15 and the
  // round is skipped. Otherwise the time asleep would count as lag of the main thread.
  if (wall_elapsed > monotonic_elapsed + resume_tolerance) {
    log_("watchdog", "sleep/resume detected, skipping tick");
    return Round::skipped;
  }

  const std::uint64_t heartbeat = heartbeat_->load(std::memory_order_relaxed);
  const std::uint64_t now = unix_seconds(wall_clock_());
  std::uint64_t lag = 0;
  bool hang_found = false;
  {
    std::lock_guard lock(record_lock());
    auto record = read_sentinel_file(path_);
    if (!record) return Round::unreadable;
    if (record->status != "running") return Round::ended;
    record->last_heartbeat = now;
    // The values are unsigned: with now 100 and a heartbeat of 103, a plain subtraction would wrap
    // to an enormous lag, so this gives 0.
    lag = now > heartbeat ? now - heartbeat : 0;
    // Strikes must be consecutive. Lags of 32, 37 and 42 s in successive rounds give 1, 2 and 3,
    // and the third flags the hang once the grace period is over; one lag below 31 starts again
    // from 0.
    strikes_ = lag < lag_threshold_seconds ? 0 : strikes_ + 1;
    if (strikes_ >= strikes_for_hang && monotonic - started_ > hang_grace &&
        !record->hang_detected) {
      // The flag is stored in the record and never cleared by later rounds, so a main thread that
      // recovers stays flagged and the message is logged once as long as the record keeps it.
      record->hang_detected = true;
      hang_found = true;
    }
    write_record(path_, *record, faults_ ? &*faults_ : nullptr);
  }
  if (hang_found)
    log_("watchdog",
         fmt::format(
             "HANG DETECTED: main thread last tick was {}s ago{:26}({} rounds over threshold)", lag,
             "", strikes_));
  return Round::written;
}

void SentinelWatchdog::run() {
  for (;;) {
    sleep_(watchdog_interval);
    // Only an ended round stops the loop; after a skipped or unreadable one it tries again 5 s
    // later.
    if (round() == Round::ended) return;
  }
}

void run_sentinel_probe(platform::App& app, const MainPoster& post, const Sleeper& sleep) {
  int failures = 0;
  for (;;) {
    sleep(probe_interval);
    // The post only queues the stamp and does not wait for it. A hung main thread can therefore
    // still accept requests while its heartbeat ages, which is what the watchdog detects.
    if (post([&app] { stamp_heartbeat(app); })) {
      // Refusals must follow one another: two refusals, a success and another refusal leave the
      // count at 1.
      failures = 0;
    } else if (++failures >= probe_failures_to_end) {
      return;
    }
  }
}

}  // namespace ubo::shell
