/*
 * Drives the session sentinel through its start, watchdog rounds, main-thread probe, clean exit
 * and two commands, checking the record file it leaves in the app data folder. A start reads the
 * record left by the last run, turns it into an outcome, then overwrites it with a running one.
 * The watchdog later rewrites that record with a fresh heartbeat and a hang flag, and a clean exit
 * changes the status, which in turn ends the watchdog. Most tests pass in seams whose clocks,
 * sleeps, log and threads belong to the fixture, so recorded thread bodies run on the test's own
 * thread and minutes pass instantly.
 */
#include "shell/sentinel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "commands/program_table.h"
#include "stores/store_fixture.h"

namespace ubo::shell {
namespace {

namespace fs = std::filesystem;
using stores::testing::NoAppDataDir;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Round = SentinelWatchdog::Round;

// Unix seconds on the wall clock when a test begins; expected times are written as offsets from
// it.
constexpr std::uint64_t t0 = 1'780'000'000;

// The application with an app data folder of the test's own, clocks that move only when
// the test moves them, a captured log, and threads that are recorded instead of started.
class Sentinel : public stores::testing::StoreTest {
 protected:
  SentinelSeams seams() {
    // The closures capture this and read the clocks when called, so an advance made after the
    // seams were handed over is still seen. It also means the fixture must outlive whatever holds
    // them.
    SentinelSeams s;
    s.wall_clock = [this] { return wall_; };
    s.monotonic_clock = [this] { return monotonic_; };
    s.sleep = [this](milliseconds d) {
      sleeps_.push_back(d);
      // Time moves before the hook runs, so work done in on_sleep_ sees the clock as it stands
      // after the sleep. The clean exit in the third five-second sleep therefore records t0 + 15.
      advance(d);
      if (on_sleep_) on_sleep_();
    };
    s.log = [this](std::string_view tag, std::string_view message) {
      log_.push_back(std::string(tag) + "|" + std::string(message));
    };
    s.start_thread = [this](std::string_view name, std::function<void()> body) {
      // Names and bodies are pushed together, so the same index in both vectors refers to one
      // thread: 0 is the watchdog and 1 the probe.
      thread_names_.emplace_back(name);
      thread_bodies_.push_back(std::move(body));
    };
    s.start_watching = [this](std::function<void()> start) {
      watch_starts_.push_back(std::move(start));
    };
    return s;
  }

  void advance(milliseconds d) {
    // Both clocks move by the same amount, which the watchdog sees as ordinary running time. Tests
    // of sleep or clock changes move wall_ and monotonic_ separately instead.
    wall_ += d;
    monotonic_ += d;
  }
  std::uint64_t now() const { return unix_seconds(wall_); }

  fs::path record_path() const { return file("session-sentinel.json"); }
  void write_record(const SentinelData& d) {
    write("session-sentinel.json", json::encode_pretty(d));
  }
  std::optional<SentinelData> record() const { return read_sentinel_file(record_path()); }

  static SentinelData previous(std::string status, bool hang = false) {
    // The version, times and pid differ from those a new start writes, so a test can tell old
    // values in a report from fresh ones in the record.
    return {std::move(status), 4321, "1.3.33", 1000, 1005, hang};
  }

  std::chrono::system_clock::time_point wall_{seconds(t0)};
  std::chrono::steady_clock::time_point monotonic_{};
  std::vector<milliseconds> sleeps_;
  // Empty unless a test sets it; it lets a test step into a loop that is running on its own
  // thread, between a sleep and the work that follows.
  std::function<void()> on_sleep_;
  std::vector<std::string> log_;
  std::vector<std::string> thread_names_;
  std::vector<std::function<void()>> thread_bodies_;
  std::vector<std::function<void()>> watch_starts_;  // held until the test runs them
};

// ---------------------------------------------------------------------------------------
// The record file

TEST_F(Sentinel, StartWritesTheRunningRecordInItsExactForm) {
  platform::App app("com.ubo.launcher");
  fs::create_directories(data_dir());
  EXPECT_EQ(sentinel_start(app, "1.3.34", seams()), std::nullopt);
  // Compared as text rather than decoded, so key order, the two-space indent and the absent final
  // newline are all pinned. Doubled braces are fmt's escape for a single one.
  EXPECT_EQ(read("session-sentinel.json"), fmt::format("{{\n"
                                                       "  \"status\": \"running\",\n"
                                                       "  \"pid\": {},\n"
                                                       "  \"version\": \"1.3.34\",\n"
                                                       "  \"startedAt\": 1780000000,\n"
                                                       "  \"lastHeartbeat\": 1780000000,\n"
                                                       "  \"hangDetected\": false\n"
                                                       "}}",
                                                       ::getpid()));
  EXPECT_EQ(log_, std::vector<std::string>{"sentinel|session started"});
  // The watchdog and the probe start when start_watching says, not before.
  EXPECT_TRUE(thread_names_.empty());
  ASSERT_EQ(watch_starts_.size(), 1u);
  watch_starts_.front()();
  EXPECT_EQ(thread_names_, (std::vector<std::string>{"sentinel-watchdog", "sentinel-probe"}));
}

// By default the watchdog and the probe start once the first answer to a page has gone out,
// on a worker; at once for a run that answers no page.
TEST_F(Sentinel, TheThreadsStartAfterTheFirstReplyOrAtOnce) {
  struct Case {
    const char* name;
    WatchStarter start_watching;  // empty: the default
    bool started_before_reply;
  };
  for (const Case& c : {Case{"default", nullptr, false}, Case{"at once", watch_at_once, true}}) {
    SCOPED_TRACE(c.name);
    platform::App app("com.ubo.launcher");
    fs::create_directories(data_dir());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> names;
    SentinelSeams s = seams();
    // Replaces the recorder that seams() installed, so the default case really runs the built-in
    // starter.
    s.start_watching = c.start_watching;
    // The fixture's recorder has no lock, and in the default case this is called from a worker
    // while the test thread reads the names, hence the mutex and the condition variable.
    s.start_thread = [&](std::string_view name, std::function<void()>) {
      std::lock_guard lock(mutex);
      names.emplace_back(name);
      changed.notify_all();
    };
    sentinel_start(app, "1.3.34", s);
    const std::vector<std::string> both = {"sentinel-watchdog", "sentinel-probe"};
    {
      std::lock_guard lock(mutex);
      // Checked before the reply goes out: the default starter must have started nothing yet,
      // while watch_at_once must already have started both within sentinel_start.
      EXPECT_EQ(names, c.started_before_reply ? both : std::vector<std::string>{});
    }
    app.reply_sent();
    std::unique_lock lock(mutex);
    // The bound only keeps a start that never comes from hanging the test.
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return names.size() == 2; }));
    EXPECT_EQ(names, both);
  }
}

// The record is whole in place as soon as start returns, and flushed to the disk only once
// the first answer to a page has gone out, on a worker of its own.
TEST_F(Sentinel, TheRecordIsInPlaceAtStartAndFlushedAfterTheFirstReply) {
  platform::App app("com.ubo.launcher");
  fs::create_directories(data_dir());
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<base::FileStep> steps;
  // The hook sees each file step as it is taken, and returning 0 lets the step go ahead. It needs
  // the lock because the sync step comes from a worker, not from the test thread.
  app.set_file_faults({[&](base::FileStep step) {
    std::lock_guard lock(mutex);
    steps.push_back(step);
    changed.notify_all();
    return 0;
  }});
  auto taken = [&] {
    std::lock_guard lock(mutex);
    return steps;
  };
  EXPECT_EQ(sentinel_start(app, "1.3.34", seams()), std::nullopt);
  const SentinelData expected{"running", static_cast<std::uint32_t>(::getpid()), "1.3.34", t0, t0,
                              false};
  EXPECT_EQ(record(), expected);
  // The record is created, written and renamed into place, so a reader finds a whole file under
  // the final name. No sync is among the steps yet, which keeps the wait for the disk out of the
  // start.
  EXPECT_EQ(taken(), (std::vector<base::FileStep>{base::FileStep::create, base::FileStep::write,
                                                  base::FileStep::rename}));

  app.reply_sent();
  {
    std::unique_lock lock(mutex);
    // The bound only keeps a sync that never comes from hanging the test.
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return steps.size() == 4; }));
    EXPECT_EQ(steps.back(), base::FileStep::sync);
  }
  EXPECT_EQ(record(), expected);
  // A later answer flushes nothing more.
  app.reply_sent();
  // The pushed create step is a marker, not a real file operation. Had the second reply led to
  // another sync ahead of it, that sync would take the fifth place and the comparison below would
  // fail.
  app.after_first_reply([&] {
    std::lock_guard lock(mutex);
    steps.push_back(base::FileStep::create);
    changed.notify_all();
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return steps.size() == 5; }));
  EXPECT_EQ(steps, (std::vector<base::FileStep>{base::FileStep::create, base::FileStep::write,
                                                base::FileStep::rename, base::FileStep::sync,
                                                base::FileStep::create}));
}

TEST_F(Sentinel, ReaderRefusesWhatIsNotAStrictRecord) {
  // Holds the required fields except pid, without the outer braces, so a case can append its own
  // pid, repeat a key or leave the pid out.
  const std::string head =
      R"("status":"running","version":"1.3.33","startedAt":1000,"lastHeartbeat":1005)";
  struct Case {
    std::string text;
    std::optional<SentinelData> read;  // nothing: unreadable
  };
  const SentinelData base{"running", 7, "1.3.33", 1000, 1005, false};
  auto with_pid = [&](std::uint32_t pid) {
    SentinelData d = base;
    d.pid = pid;
    return d;
  };
  auto hung = base;
  hung.hang_detected = true;
  // Accepted: a missing hangDetected, which reads as false, unknown keys even when nested,
  // trailing white space, and a pid up to 4294967295, the largest 32-bit value. Refused: one more
  // than that, negative, fractional or quoted numbers, 7.0 although it is whole, a repeated key
  // even with the same value, a key in another case, a missing pid, and text after the closing
  // brace.
  const std::vector<Case> cases = {
      {"{" + head + R"(,"pid":7})", base},
      {"{" + head + R"(,"pid":7,"hangDetected":true})", hung},
      {"{" + head + R"(,"pid":7,"extra":{"deep":[1,2]}})", base},
      {"{" + head + R"(,"pid":4294967295})", with_pid(4294967295u)},
      {"{" + head +
           R"(,"pid":7}  )"
           "\n",
       base},
      {"{" + head + R"(,"pid":7,"pid":7})", std::nullopt},
      {"{" + head + R"(,"pid":7,"status":"clean"})", std::nullopt},
      {"{" + head + R"(,"pid":-1})", std::nullopt},
      {"{" + head + R"(,"pid":1.5})", std::nullopt},
      {"{" + head + R"(,"pid":7.0})", std::nullopt},
      {"{" + head + R"(,"pid":4294967296})", std::nullopt},
      {"{" + head + R"(,"pid":"7"})", std::nullopt},
      {"{" + head + R"(,"pid":7} x)", std::nullopt},
      {"{" + head + R"(,"pid":7}{})", std::nullopt},
      {"{" + head + R"(,"pid":7,"hangDetected":"true"})", std::nullopt},
      {"{" + head + "}", std::nullopt},
      {R"({"Status":"running","pid":7,"version":"1.3.33","startedAt":1000,"lastHeartbeat":1005})",
       std::nullopt},
      {R"({"status":"running","pid":7,"version":"1.3.33","startedAt":-5,"lastHeartbeat":1005})",
       std::nullopt},
      {R"(["running",7,"1.3.33",1000,1005,false])", std::nullopt},
      {"", std::nullopt},
      {"running", std::nullopt},
  };
  for (const auto& c : cases) {
    write("session-sentinel.json", c.text);
    EXPECT_EQ(record(), c.read) << c.text;
  }
  fs::remove(record_path());
  EXPECT_EQ(record(), std::nullopt);
  // Opening a path and reading it can fail in different ways; a folder must give the same empty
  // result as a missing file, not an exception.
  fs::create_directories(record_path());  // a folder where the file should be
  EXPECT_EQ(record(), std::nullopt);
}

// ---------------------------------------------------------------------------------------
// Start

TEST_F(Sentinel, PreviousRecordGivesTheOutcome) {
  struct Case {
    std::optional<std::string> file;  // nothing: no file
    std::optional<std::string> outcome;
  };
  auto text = [](const SentinelData& d) { return json::encode_pretty(d); };
  // The hang flag counts only with the exact status "running": set it gives "hang", unset or
  // absent "crash". "clean" gives no report even with the flag set, and any other readable status,
  // including an empty one or "Running", gives "unknown". A file that cannot be read as a record
  // gives no report, just like no file.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {text(previous("running", true)), "hang"},
      {text(previous("running")), "crash"},
      {R"({"status":"running","pid":4321,"version":"1.3.33","startedAt":1000,"lastHeartbeat":1005})",
       "crash"},
      {text(previous("clean")), std::nullopt},
      {text(previous("clean", true)), std::nullopt},
      {text(previous("")), "unknown"},
      {text(previous("Running")), "unknown"},
      {text(previous("stopped", true)), "unknown"},
      {"not json", std::nullopt},
      {R"({"status":"running","version":"1.3.33","startedAt":1000,"lastHeartbeat":1005})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<no file>"));
    // The start in the previous round left a running record, which would otherwise be taken for
    // this case's earlier session and reported as a crash.
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    if (c.file) write("session-sentinel.json", *c.file);
    log_.clear();
    platform::App app("com.ubo.launcher");
    auto report = sentinel_start(app, "1.3.34", seams());

    // The start is logged before the outcome of the previous session, and the second line is there
    // only when there is a report.
    std::vector<std::string> lines = {"sentinel|session started"};
    if (c.outcome) {
      EXPECT_EQ(report, (PreviousSessionReport{*c.outcome, "1.3.33", 1000, 1005}));
      lines.push_back(fmt::format(
          "sentinel|previous session outcome={} version=1.3.33 started=1000", *c.outcome));
    } else {
      EXPECT_EQ(report, std::nullopt);
    }
    EXPECT_EQ(log_, lines);
    // Whatever the old file held, even text that is not JSON, it is replaced by a fresh record
    // with the hang flag cleared.
    EXPECT_EQ(record(), (SentinelData{"running", static_cast<std::uint32_t>(::getpid()), "1.3.34",
                                      t0, t0, false}));
    ASSERT_NE(app.try_state<MainThreadHeartbeat>(), nullptr);
    EXPECT_EQ(app.try_state<MainThreadHeartbeat>()->load(), t0);
  }
}

TEST_F(Sentinel, StartWithoutAppDataDirDoesNothing) {
  platform::App app("com.ubo.launcher");
  {
    NoAppDataDir hidden;
    start_session_sentinel(app, "1.3.34", seams());
  }
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_EQ(app.try_state<MainThreadHeartbeat>(), nullptr);
  // The state is registered even without a folder, but holds nothing, so asking for the previous
  // session finds an empty answer. The heartbeat is left out, and no thread or log line appears.
  ASSERT_NE(app.try_state<PreviousSessionState>(), nullptr);
  EXPECT_EQ(app.try_state<PreviousSessionState>()->get(), std::nullopt);
  EXPECT_TRUE(thread_names_.empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(Sentinel, MainLoopStampsTheHeartbeatBeforeEveryItem) {
  platform::App app("com.ubo.launcher");
  fs::create_directories(data_dir());
  start_session_sentinel(app, "1.3.34", seams());
  auto& heartbeat = app.state<MainThreadHeartbeat>();
  // The start stamped t0; the item below can see t0 + 7 only if the loop stamps again before
  // running it.
  advance(7s);
  std::uint64_t seen = 0;
  app.post([&] {
    seen = heartbeat.load();
    app.loop().stop(0);
  });
  app.loop().run();
  EXPECT_EQ(seen, t0 + 7);

  // The heartbeat is unsigned, so a time before the epoch has to become 0; converted as it is, -1
  // would wrap to a huge value far in the future.
  wall_ = std::chrono::system_clock::time_point(-1s);  // before 1970
  stamp_heartbeat(app);
  EXPECT_EQ(heartbeat.load(), 0u);
}

// ---------------------------------------------------------------------------------------
// Probe

TEST_F(Sentinel, ProbeEndsAtTheThirdRefusedRequestInARow) {
  platform::App app("com.ubo.launcher");
  app.manage(std::make_unique<MainThreadHeartbeat>(t0, seams().wall_clock)).ok();
  // The two refusals at positions 2 and 3 are cancelled by the acceptance at 4. Positions 5 to 7
  // then make three in a row, so the eighth answer is not asked for.
  const std::vector<bool> answers = {true, false, false, true, false, false, false, true};
  std::size_t asked = 0;
  std::vector<std::function<void()>> posted;
  MainPoster post = [&](std::function<void()> item) {
    posted.push_back(std::move(item));
    return answers.at(asked++);
  };
  run_sentinel_probe(app, post, seams().sleep);
  EXPECT_EQ(asked, 7u);
  // Seven sleeps for seven requests mean that the probe sleeps before asking, the first time
  // included.
  EXPECT_EQ(sleeps_, std::vector<milliseconds>(7, 10s));

  // The item was posted at t0 + 10 but runs after all seven sleeps. It stamps the time at which it
  // runs, t0 + 70, so a late main thread does not look as if it had answered early.
  posted.front()();  // what the main thread runs: the stamp
  EXPECT_EQ(app.state<MainThreadHeartbeat>().load(), t0 + 70);
}

TEST_F(Sentinel, ProbeOfAStoppedLoopEndsAfterThreeTries) {
  platform::App app("com.ubo.launcher");
  fs::create_directories(data_dir());
  sentinel_start(app, "1.3.34", seams());
  ASSERT_EQ(watch_starts_.size(), 1u);
  watch_starts_.front()();
  ASSERT_EQ(thread_names_.at(1), "sentinel-probe");
  thread_bodies_.at(1)();  // the loop is not running, so every request is refused
  EXPECT_EQ(sleeps_, std::vector<milliseconds>(3, 10s));
}

// ---------------------------------------------------------------------------------------
// Watchdog

class Watchdog : public Sentinel {
 protected:
  void SetUp() override {
    Sentinel::SetUp();
    // A round needs a readable running record, so it is written before the watchdog is built. The
    // watchdog's 90 seconds of grace count from here, which is why several tests open with a step
    // of 100 seconds.
    write_record({"running", 7, "1.3.34", t0, t0, false});
    watchdog_.emplace(record_path(), heartbeat_, seams());
  }

  struct Step {
    milliseconds wall;                  // how far the wall clock moves before the round
    milliseconds monotonic;             // how far the monotonic clock moves
    // With nothing here the old stamp stays, and the lag grows with the wall clock.
    std::optional<std::uint64_t> beat;  // the heartbeat is stamped this long before the round
    Round result;
    int strikes;
    bool hang;
  };

  // A round with both clocks moving alike.
  static Step step(std::chrono::seconds by, std::optional<std::uint64_t> beat_age, int strikes,
                   bool hang = false) {
    return {by, by, beat_age, Round::written, strikes, hang};
  }

  void play(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      SCOPED_TRACE(fmt::format("round {}", i + 1));
      wall_ += s.wall;
      monotonic_ += s.monotonic;
      // Stored after the clocks have moved, so the age is measured from the time this round will
      // see: a beat of 31 gives a lag of exactly 31.
      if (s.beat) heartbeat_->store(now() - *s.beat);
      auto before = read("session-sentinel.json");
      EXPECT_EQ(watchdog_->round(), s.result);
      EXPECT_EQ(watchdog_->strikes(), s.strikes);
      // A written round refreshes the heartbeat in the file even when a hang is flagged. For other
      // results the file must stay unchanged byte for byte.
      if (s.result == Round::written) {
        EXPECT_EQ(record()->last_heartbeat, now());
        EXPECT_EQ(record()->hang_detected, s.hang);
      } else {
        EXPECT_EQ(read("session-sentinel.json"), before);
      }
    }
  }

  std::vector<std::string> hang_lines() const {
    std::vector<std::string> out;
    for (const auto& l : log_)
      if (l.rfind("watchdog|HANG", 0) == 0) out.push_back(l);
    return out;
  }

  static std::string hang_line(std::uint64_t lag, int strikes) {
    // The gap of 26 spaces is part of the message, and lines are compared whole, so it has to
    // match exactly.
    return fmt::format(
        "watchdog|HANG DETECTED: main thread last tick was {}s ago{}({} rounds over threshold)",
        lag, std::string(26, ' '), strikes);
  }

  std::shared_ptr<std::atomic<std::uint64_t>> heartbeat_ =
      std::make_shared<std::atomic<std::uint64_t>>(t0);
  std::optional<SentinelWatchdog> watchdog_;
};

TEST_F(Watchdog, LagOf31IsAStrikeAnd30ResetsTheCount) {
  // A strike needs a lag above 30 seconds, and a lag of exactly 30 clears the count. The third
  // strike in a row sets the flag.
  play({
      step(100s, 0, 0), step(5s, 31, 1), step(5s, 30, 0), step(5s, 31, 1), step(5s, 40, 2),
      step(5s, 31, 3, true), step(5s, 0, 0, true),  // a recovered main thread leaves the flag set
  });
  // One line, although the flag stays set in the following round: the hang is logged when it is
  // first found.
  EXPECT_EQ(hang_lines(), std::vector<std::string>{hang_line(31, 3)});
}

TEST_F(Watchdog, MainThreadBlockedFromTheStartIsFlaggedOnlyAfter90Seconds) {
  std::vector<Step> steps;
  // The heartbeat stays at t0, so the lag in round k is 5k seconds. Round 6 has 30 and no strike,
  // round 7 has 35 and the first, and round 18 reaches 12 strikes without a flag because just 90
  // seconds have passed.
  for (int k = 1; k <= 18; ++k)
    steps.push_back(step(5s, std::nullopt, k < 7 ? 0 : k - 6));  // 90 s: not yet
  // At 95 seconds the grace is over, and the strikes counted during it apply at once: the flag is
  // set at 13 rather than after three new ones.
  steps.push_back(step(5s, std::nullopt, 13, true));
  steps.push_back(step(5s, std::nullopt, 14, true));
  play(steps);
  EXPECT_EQ(hang_lines(), std::vector<std::string>{hang_line(95, 13)});
}

TEST_F(Watchdog, WallClockRunningAheadMoreThan15SecondsSkipsTheRound) {
  const std::string skip = "watchdog|sleep/resume detected, skipping tick";
  // The wall clock's lead is measured since the previous round, skipped rounds included. Round 3
  // leads by 15.001 seconds and is skipped, round 4 by 60. Round 5 leads by exactly 15 and counts,
  // which works only because a skipped round still renews its clock readings. Skips neither add a
  // strike nor clear the one already there.
  play({
      step(100s, 0, 0),
      step(5s, 31, 1),
      {20001ms, 5s, std::nullopt, Round::skipped, 1, false},
      {60s, 0s, std::nullopt, Round::skipped, 1, false},  // set forward by a minute
      {20s, 5s, 60, Round::written, 2, false},            // exactly 15 s ahead is no skip
  });
  EXPECT_EQ(std::count(log_.begin(), log_.end(), skip), 2);
  EXPECT_TRUE(hang_lines().empty());
}

TEST_F(Watchdog, WallClockSetBackMakesTheLagZero) {
  // After the clock goes back an hour the stamp lies in the future. Plain unsigned subtraction
  // would wrap to an enormous lag, so it counts as 0 and clears the two strikes. The next round,
  // still behind the stamp, stays at 0 until a new stamp gives 31 and a first strike.
  play({
      step(100s, 0, 0),
      step(5s, 31, 1),
      step(5s, 31, 2),
      {-3600s, 5s, std::nullopt, Round::written, 0, false},
      step(5s, std::nullopt, 0),
      step(5s, 31, 1),
  });
  EXPECT_TRUE(log_.empty());
}

TEST_F(Watchdog, UnreadableRecordSkipsTheRoundAndOtherStatusEndsIt) {
  // Leaves one strike standing, so the cases below can show that it neither grows nor resets.
  play({step(100s, 0, 0), step(5s, 31, 1)});
  struct Case {
    std::optional<std::string> text;  // nothing: no file
    bool folder;                      // a folder in place of the file
    Round result;
  };
  const std::string clean = json::encode_pretty(SentinelData{"clean", 7, "1.3.34", t0, t0, false});
  const std::string other =
      json::encode_pretty(SentinelData{"crashed", 7, "1.3.34", t0, t0, false});
  const std::vector<Case> cases = {
      {std::nullopt, false, Round::unreadable},
      {"{\"status\":\"running\"}", false, Round::unreadable},
      {std::nullopt, true, Round::unreadable},
      {clean, false, Round::ended},
      {other, false, Round::ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or(c.folder ? "<folder>" : "<no file>"));
    fs::remove_all(record_path());
    if (c.text) write("session-sentinel.json", *c.text);
    if (c.folder) fs::create_directories(record_path());
    advance(5s);
    // A lag of 31 would be a strike in a normal round. The count staying at 1 shows that a round
    // without a running record does not count it.
    heartbeat_->store(now() - 31);
    EXPECT_EQ(watchdog_->round(), c.result);
    EXPECT_EQ(watchdog_->strikes(), 1);
    if (!c.folder) {
      // The round must not recreate a missing file or rewrite one that has ended, since that would
      // bring a finished session back as running.
      EXPECT_EQ(read("session-sentinel.json"), c.text);
    }
    EXPECT_EQ(fs::is_directory(record_path()), c.folder);
  }
  // The count picks up where it was once the record reads again.
  fs::remove_all(record_path());
  write_record({"running", 7, "1.3.34", t0, t0, false});
  play({step(5s, 31, 2)});
}

TEST_F(Watchdog, RunSleepsFiveSecondsPerRoundUntilTheCleanExit) {
  platform::App app("com.ubo.launcher");
  fs::create_directories(data_dir());
  sentinel_start(app, "1.3.34", seams());
  log_.clear();
  // Plays the part of the main thread exiting while the watchdog sleeps. The third sleep ends at
  // t0 + 15, and the round after it reads "clean" and returns without a fourth sleep.
  on_sleep_ = [&] {
    if (sleeps_.size() == 3) sentinel_clean_exit(app, seams());
  };
  ASSERT_EQ(watch_starts_.size(), 1u);
  watch_starts_.front()();
  ASSERT_EQ(thread_names_.at(0), "sentinel-watchdog");
  thread_bodies_.at(0)();  // returns at the first round that reads "clean"
  EXPECT_EQ(sleeps_, std::vector<milliseconds>(3, 5s));
  EXPECT_EQ(record(), (SentinelData{"clean", static_cast<std::uint32_t>(::getpid()), "1.3.34", t0,
                                    t0 + 15, false}));
  EXPECT_EQ(log_, std::vector<std::string>{"sentinel|clean exit"});
}

// ---------------------------------------------------------------------------------------
// Clean exit

TEST_F(Sentinel, CleanExitKeepsTheHangFlagAndTheNextStartKeepsNoReport) {
  platform::App app("com.ubo.launcher");
  write_record({"running", 7, "1.3.34", t0, t0 + 50, true});
  advance(60s);
  sentinel_clean_exit(app, seams());
  // Status and last heartbeat change; the pid, version and start time stay as they were in the
  // file.
  EXPECT_EQ(record(), (SentinelData{"clean", 7, "1.3.34", t0, t0 + 60, true}));
  EXPECT_EQ(log_, std::vector<std::string>{"sentinel|clean exit"});

  platform::App next("com.ubo.launcher");
  // The kept flag does not turn into a hang report, because the status is looked at first.
  EXPECT_EQ(sentinel_start(next, "1.3.34", seams()), std::nullopt);
}

TEST_F(Sentinel, CleanExitWithoutRecordOnlyLogs) {
  platform::App app("com.ubo.launcher");
  fs::create_directories(data_dir());
  sentinel_clean_exit(app, seams());
  // A clean exit updates an existing record but does not create one, though it still logs. Without
  // an app data folder, as below, it does not even log.
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_EQ(log_, std::vector<std::string>{"sentinel|clean exit"});

  log_.clear();
  NoAppDataDir hidden;
  sentinel_clean_exit(app, seams());
  EXPECT_TRUE(log_.empty());
}

// ---------------------------------------------------------------------------------------
// Commands

class SentinelCommands : public Sentinel {
 protected:
  std::string run(const std::string& name) { return call(table_, name); }
  commands::CommandTable table_ = commands::build_command_table(commands::program_rows());
};

TEST_F(SentinelCommands, ReportIsAnsweredUntilMarkedHandled) {
  write_record(previous("running", true));
  // The report is taken from the file here and then held in the app's state, so the new running
  // record does not change what the command answers.
  start_session_sentinel(app(), "1.3.34", seams());
  const std::string report =
      R"(ok:{"outcome":"hang","version":"1.3.33","startedAt":1000,"lastHeartbeat":1005})";
  EXPECT_EQ(run("sentinel_previous_session"), report);
  EXPECT_EQ(run("sentinel_previous_session"), report);

  EXPECT_EQ(run("sentinel_mark_handled"), "ok:null");
  // The marker is an empty file; its presence is what hides the report, and marking twice is
  // harmless.
  EXPECT_EQ(read("crash-handled"), "");
  EXPECT_EQ(run("sentinel_previous_session"), "ok:null");
  EXPECT_EQ(run("sentinel_mark_handled"), "ok:null");
  EXPECT_EQ(run("sentinel_previous_session"), "ok:null");

  clear_crash_handled_marker(app());  // what the next start does first
  EXPECT_FALSE(fs::exists(file("crash-handled")));
  // The report comes back once the marker is gone, so marking hides it without removing it from
  // the state.
  EXPECT_EQ(run("sentinel_previous_session"), report);
}

TEST_F(SentinelCommands, AnythingNamedLikeTheMarkerHidesTheReport) {
  write_record(previous("running"));
  start_session_sentinel(app(), "1.3.34", seams());
  fs::create_directories(file("crash-handled") / "inside");  // a folder that cannot be deleted
  // Plain removal fails on a folder with something in it, and the failure is swallowed, so the
  // marker stays and goes on hiding the report.
  clear_crash_handled_marker(app());
  EXPECT_EQ(run("sentinel_previous_session"), "ok:null");
  EXPECT_EQ(run("sentinel_mark_handled"), "ok:null");  // the write fails unseen
  EXPECT_TRUE(fs::is_directory(file("crash-handled")));

  fs::remove_all(file("crash-handled"));
  // The link points at nothing, so a check that follows links would find no marker. The report
  // stays hidden because the name itself is what counts.
  fs::create_symlink(file("nowhere"), file("crash-handled"));
  EXPECT_EQ(run("sentinel_previous_session"), "ok:null");
}

TEST_F(SentinelCommands, NoReportAnswersNull) {
  EXPECT_EQ(run("sentinel_previous_session"), "ok:null");  // no state registered
  fs::create_directories(data_dir());
  start_session_sentinel(app(), "1.3.34", seams());  // first run: an empty state
  EXPECT_EQ(run("sentinel_previous_session"), "ok:null");

  platform::App crashed("com.ubo.launcher");
  crashed
      .manage(std::make_unique<PreviousSessionState>(
          PreviousSessionReport{"crash", "1.3.33", 1000, 1005}))
      .ok();
  NoAppDataDir hidden;
  // This app does hold a crash report, but with no folder to look for the marker in, the answer is
  // still nothing.
  EXPECT_EQ(sentinel_previous_session(crashed), std::nullopt);
  sentinel_mark_handled(crashed);  // nothing to write into, nothing reported
  EXPECT_EQ(run("sentinel_mark_handled"), "ok:null");
  EXPECT_FALSE(fs::exists(file("crash-handled")));
}

}  // namespace
}  // namespace ubo::shell
