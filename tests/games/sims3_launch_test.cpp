/*
 * Tests the start of The Sims 3 with a stub program in place of the game. A launch looks for a
 * running copy, settles on an executable, starts it held on one processor and leaves a restorer
 * thread to hand the processors back after five seconds or to log an early exit. The fixtures
 * replace the process list, the sleep and the thread start, so a test decides when the restorer
 * wakes and can join it. Log lines arrive from both threads and are kept under a mutex; the tests
 * take the game's pid from them.
 */
#include "games/sims3_launch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/fs.h"
#include "games/games_fixture.h"
#include "platform/process/affinity.h"

namespace ubo::games {
namespace {

using testing::GamesTest;
namespace fs = std::filesystem;

TEST(Sims3ProcessNameTest, RunningNames) {
  struct Case {
    std::string_view name;
    bool running;
  };
  // The whole name must match, with case ignored: a letter before it, a character or blank after
  // it, or a missing extension makes it another program.
  const Case cases[] = {
      {"TS3W.exe", true}, {"ts3w.EXE", true},   {"TS3.EXE", true},
      {"ts3.exe", true},  {"xTS3W.exe", false}, {"TS3W.exe2", false},
      {"TS3W", false},    {"TS3W.exe ", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(is_sims3_process_name(c.name), c.running);
  }
}

TEST(Sims3ExitStatusTextTest, CodesAndSignals) {
  struct Case {
    platform::ExitStatus status;
    std::string text;
  };
  // The third code has its top bit set and so is negative as an int. It is shown as unsigned
  // hexadecimal, while small codes stay decimal.
  const Case cases[] = {
      {{0, std::nullopt}, "exit code: 0"},
      {{3, std::nullopt}, "exit code: 3"},
      {{static_cast<int>(0xC0000005u), std::nullopt}, "exit code: 0xc0000005"},
      {{std::nullopt, 9}, "signal 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(sims3_exit_status_text(c.status), c.text);
}

TEST(Sims3LaunchResultTest, Records) {
  EXPECT_EQ(json::encode_compact(LaunchResult{LaunchResult::Kind::launched, {}}),
            R"({"kind":"launched"})");
  EXPECT_EQ(json::encode_compact(LaunchResult{LaunchResult::Kind::already_running, {}}),
            R"({"kind":"alreadyRunning"})");
  EXPECT_EQ(json::encode_compact(LaunchResult{LaunchResult::Kind::game_not_found, {}}),
            R"({"kind":"gameNotFound"})");
  // The reason key is written for a failure; the other three kinds consist of their kind alone.
  EXPECT_EQ(json::encode_compact(LaunchResult{LaunchResult::Kind::failed, "no"}),
            R"({"kind":"failed","reason":"no"})");
}

// Whether the process has ended (a zombie that its waiter has not reaped yet, or gone).
bool ended(int pid) {
  // A process reaped while its stat is read fails the read: gone, too.
  auto stat = base::read_file_if_exists("/proc/" + std::to_string(pid) + "/stat");
  // Three outcomes count as gone: the read failed, there is no such file, or the file came back
  // empty.
  if (!stat || !*stat || (*stat)->empty()) return true;
  const std::string& text = **stat;
  // The search runs from the end because the program name, which stands in parentheses, may
  // contain one itself. In "12 (TS3W.exe) Z" the state letter is two places after the last
  // parenthesis.
  std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Waits for a condition that the test has set in motion; a failure, not a hang, when it never
// comes.
template <class F>
bool eventually(F&& done) {
  // 3000 rounds of 10 ms give a condition about 30 seconds before the test fails.
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Tests that join a restorer themselves must also clear restorers_, because TearDown joins
// whatever is left and joining a thread twice throws.
class Sims3LaunchTest : public GamesTest {
 protected:
  void SetUp() override {
    GamesTest::SetUp();
    log_.launcher = [this](std::string_view tag, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back("[" + std::string(tag) + "] " + std::string(text));
    };
    log_.server = [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      server_lines_.push_back(std::string(text));
    };
    // Neither name counts as a running game, so a launch goes ahead unless a test puts in another
    // list.
    seams_.list_processes =
        platform::fixed_process_lister_for_testing({{1, "init"}, {2, "xTS3W.exe"}});
    // The default sleep fails the test. A test that expects a restorer has to set its own sleep
    // before launching.
    seams_.sleep = [](std::chrono::milliseconds) { ADD_FAILURE() << "no restorer expected"; };
    // Runs the restorer on a real thread but keeps the handle, so a test can wait for its last log
    // line before reading the logs.
    seams_.start_thread = [this](std::function<void()> body) {
      restorers_.emplace_back(std::move(body));
      return Status{};
    };
  }
  void TearDown() override {
    // The restorers must end first: they still log through this fixture, and destroying a thread
    // that was not joined ends the whole test program.
    for (auto& t : restorers_) t.join();
    // Only stand-ins that wait to be killed: their pids cannot have been taken by others.
    for (int pid : waiting_) ::kill(pid, SIGKILL);
    GamesTest::TearDown();
  }

  // <dir>\Game\Bin\TS3W.exe, a link to the stand-in game.
  fs::path install_dir(const std::string& name = "install") {
    const fs::path dir = dir_ / name;
    fs::create_directories(dir / "Game" / "Bin");
    // UBO_SIMS3_STUB is a build-time macro here, the path of the stub program. The environment
    // variable of the same name, set by the tests, tells that program how to behave.
    fs::create_symlink(UBO_SIMS3_STUB, dir / "Game" / "Bin" / "TS3W.exe");
    return dir;
  }
  void register_install_dir(const fs::path& dir) {
    // Each call replaces the whole registry file, so a key written earlier, such as Steam's, is
    // gone afterwards. The folder is encoded as a JSON value, which adds its own quotes and
    // escapes.
    put(dir_ / "registry.json",
        R"({"keys":[{"root":"HKLM","path":"SOFTWARE\\Sims\\The Sims 3","view":32,"values":[{"name":"Install Dir","type":"REG_SZ","data":)" +
            json::to_compact(json::Value(dir.string())) + "}]}]}");
    env_.set("UBO_REGISTRY_FILE", (dir_ / "registry.json").string());
  }
  // The argument is the saved path of the executable; without one the launch has to search for an
  // install folder.
  std::string launch(std::optional<std::string> exe = std::nullopt) {
    return json::encode_compact(sims3_launch(log_, exe, seams_));
  }
  // Takes the mutex itself, as does started_pid() through it, so neither may be called while a
  // test holds the lock.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    // Every line goes to both logs.
    std::vector<std::string> tagged;
    // Server lines arrive without a tag. Adding it here lets one comparison prove that both logs
    // got the same lines in the same order.
    for (const auto& l : server_lines_) tagged.push_back("[sims3] " + l);
    EXPECT_EQ(tagged, lines_);
    return lines_;
  }
  // The pid of the "started" line.
  int started_pid() {
    for (const auto& l : lines()) {
      auto at = l.find("(pid ");
      // The 5 skips the text "(pid ", and stoi stops at the closing parenthesis. The first match
      // wins, so a test that launches repeatedly must clear the lines between launches.
      if (at != std::string::npos) return std::stoi(l.substr(at + 5));
    }
    return -1;
  }

  InstallLog log_;
  Sims3LaunchSeams seams_;
  std::mutex mutex_;
  std::vector<std::string> lines_, server_lines_;
  std::vector<std::thread> restorers_;
  // Pids of stub games that run until killed. A game that ends by itself does not belong here,
  // since its pid could be reused by then.
  std::vector<int> waiting_;
};

TEST_F(Sims3LaunchTest, ARunningCopyIsLeftAlone) {
  const fs::path dir = install_dir();
  register_install_dir(dir);
  for (std::string name : {"TS3.EXE", "ts3w.exe"}) {
    seams_.list_processes =
        platform::fixed_process_lister_for_testing({{7, "explorer.exe"}, {8, name}});
    EXPECT_EQ(launch(), R"({"kind":"alreadyRunning"})");
  }
  // Finding a running copy is a normal outcome and leaves no trace in the log.
  EXPECT_TRUE(lines().empty());
}

TEST_F(Sims3LaunchTest, SavedExecutablesThatAreRefused) {
  // A real file, but with the name of the other executable; it is refused by name although that
  // name counts as a running game.
  const fs::path other = dir_ / "Game" / "Bin" / "TS3.exe";
  file(other);
  // A folder with the right name: it passes the name check but is no file, so it is reported as
  // gone.
  const fs::path folder = dir_ / "folder" / "TS3W.exe";
  fs::create_directories(folder);
  // No install folder anywhere: after the refusals the game is not found.
  EXPECT_EQ(launch(other.string()), R"({"kind":"gameNotFound"})");
  EXPECT_EQ(launch(folder.string()), R"({"kind":"gameNotFound"})");
  // With the closing slash the path has no file name left, so the name check refuses it.
  EXPECT_EQ(launch((dir_ / "TS3W.exe/").string()), R"({"kind":"gameNotFound"})");
  // No saved path means nothing to refuse, which is why four launches leave three lines.
  EXPECT_EQ(launch(), R"({"kind":"gameNotFound"})");
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          "[sims3] saved Sims 3 exe is not TS3W.exe, ignored: " + other.string(),
          "[sims3] saved TS3W.exe is gone, looking in Steam and the registry: " + folder.string(),
          "[sims3] saved Sims 3 exe is not TS3W.exe, ignored: " + (dir_ / "TS3W.exe/").string(),
      }));
}

TEST_F(Sims3LaunchTest, TheSavedExecutableIsTakenAsItIs) {
  const fs::path dir = install_dir();
  const fs::path exe = dir / "Game" / "Bin" / "ts3w.EXE";
  fs::rename(dir / "Game" / "Bin" / "TS3W.exe", exe);
  // The name is matched without regard to case, and the path comes back in its saved spelling, not
  // rewritten to TS3W.exe.
  EXPECT_EQ(validate_saved_sims3_exe(log_, exe.string()), exe);
  EXPECT_EQ(validate_saved_sims3_exe(log_, std::nullopt), std::nullopt);
  EXPECT_TRUE(lines().empty());
}

TEST_F(Sims3LaunchTest, InstallFolderFromSteamThenTheRegistry) {
  EXPECT_EQ(find_sims3_install_dir(), std::nullopt);
  const fs::path registered = install_dir("registered");
  register_install_dir(registered);
  EXPECT_EQ(find_sims3_install_dir(), registered);

  // Steam comes first, the libraries in their order; a library without the executable is
  // passed over.
  const fs::path steam = dir_ / "steam";
  const fs::path lib2 = dir_ / "lib2", lib3 = dir_ / "lib3";
  // The file lists lib2 before lib3, and that order decides below: with the game in lib3 alone the
  // third folder is found, and once lib2 has it too, lib2 wins.
  file(steam / "steamapps" / "libraryfolders.vdf",
       "\"libraryfolders\"\n{\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + lib2.string() +
           "\"\n\t}\n\t\"2\"\n\t{\n\t\t\"path\"\t\t\"" + lib3.string() + "\"\n\t}\n}\n");
  // Steam's own library has the game's folders but no executable, so it must not end the search.
  fs::create_directories(steam / "steamapps" / "common" / "The Sims 3" / "Game" / "Bin");
  auto in_library = [&](const fs::path& lib) {
    const fs::path game = lib / "steamapps" / "common" / "The Sims 3";
    file(game / "Game" / "Bin" / "TS3W.exe");
    return game;
  };
  const fs::path third = in_library(lib3);
  // Written out by hand because both keys are needed at once, and register_install_dir() would
  // leave just the first.
  put(dir_ / "registry.json",
      R"({"keys":[{"root":"HKLM","path":"SOFTWARE\\Sims\\The Sims 3","view":32,"values":[{"name":"Install Dir","type":"REG_SZ","data":)" +
          json::to_compact(json::Value(registered.string())) +
          R"(}]},{"root":"HKCU","path":"Software\\Valve\\Steam","values":[{"name":"SteamPath","type":"REG_SZ","data":)" +
          json::to_compact(json::Value(steam.string())) + "}]}]}");
  EXPECT_EQ(find_sims3_install_dir(), third);
  const fs::path second = in_library(lib2);
  EXPECT_EQ(find_sims3_install_dir(), second);

  // The 64-bit view does not count, nor a folder without the executable.
  register_install_dir(dir_ / "nothing-here");
  EXPECT_EQ(find_sims3_install_dir(), std::nullopt);
  // The folder is the valid one from the start of the test, so the view is the sole reason it is
  // not found.
  put(dir_ / "registry.json",
      R"({"keys":[{"root":"HKLM","path":"SOFTWARE\\Sims\\The Sims 3","view":64,"values":[{"name":"Install Dir","type":"REG_SZ","data":)" +
          json::to_compact(json::Value(registered.string())) + "}]}]}");
  EXPECT_EQ(find_sims3_install_dir(), std::nullopt);
}

TEST_F(Sims3LaunchTest, AStartThatFailsIsReportedWithoutALogLine) {
  // A file that is no program: the system refuses to run it.
  const fs::path exe = dir_ / "Game" / "Bin" / "TS3W.exe";
  // The file is created without permission to execute, which gives error 13 from the system. The
  // reason travels in the result and is not logged as well.
  file(exe, "not a program");
  EXPECT_EQ(launch(exe.string()),
            R"x({"kind":"failed","reason":"Permission denied (os error 13)"})x");
  EXPECT_TRUE(lines().empty());
}

TEST_F(Sims3LaunchTest, AnUnreadableProcessListIsLoggedAndTheGameStarts) {
  env_.set("UBO_SIMS3_STUB", "exit:0");
  register_install_dir(install_dir());
  seams_.list_processes =
      platform::failing_process_lister_for_testing("cannot read the process list: gone");
  // Keeps the restorer waiting until the stub game has ended, so that it wakes to an exit and not
  // to a running game.
  seams_.sleep = [this](std::chrono::milliseconds) {
    ASSERT_TRUE(eventually([&] { return ended(started_pid()); }));
  };
  EXPECT_EQ(launch(), R"({"kind":"launched"})");
  ASSERT_EQ(restorers_.size(), 1u);
  // The exit line is certain to be in the log once the restorer has been joined.
  restorers_.back().join();
  restorers_.clear();
  const int pid = started_pid();
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "[sims3] process list unavailable, launching without the running check: "
                "cannot read the process list: gone",
                "[sims3] Sims 3 started (pid " + std::to_string(pid) + "), held on one core for 5s",
                "[sims3] Sims 3 exited within 5s (exit code: 0)",
            }));
}

TEST_F(Sims3LaunchTest, AnEarlyEndIsLoggedWithItsStatus) {
  struct Case {
    std::string mode;
    std::string status;
  };
  const Case cases[] = {{"exit:3", "exit code: 3"}, {"signal:15", "signal 15"}};
  const fs::path dir = install_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    env_.set("UBO_SIMS3_STUB", c.mode);
    {
      // Without this the second round would find the pid of the first in the old start line.
      std::lock_guard lock(mutex_);
      lines_.clear();
      server_lines_.clear();
    }
    // Written by the restorer's thread and read after the join, so it needs no lock.
    std::chrono::milliseconds slept{0};
    seams_.sleep = [&](std::chrono::milliseconds d) {
      slept = d;
      const int pid = started_pid();
      // Waiting for the real end replaces the five seconds, which are recorded but not slept.
      ASSERT_TRUE(eventually([&] { return ended(pid); }));
    };
    EXPECT_EQ(launch((dir / "Game" / "Bin" / "TS3W.exe").string()), R"({"kind":"launched"})");
    ASSERT_EQ(restorers_.size(), 1u);
    restorers_.back().join();
    restorers_.clear();
    EXPECT_EQ(slept, std::chrono::seconds(5));
    const int pid = started_pid();
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[sims3] Sims 3 started (pid " + std::to_string(pid) +
                               "), held on one core for 5s",
                           "[sims3] Sims 3 exited within 5s (" + c.status + ")",
                       }));
  }
}

// The launcher exits during the hold after the game has ended: the exit clean-up logs the
// end as the restorer would have, and the restorer, woken after all, logs nothing more.
TEST_F(Sims3LaunchTest, AnEndBeforeAnExitDuringTheHoldIsLoggedOnce) {
  env_.set("UBO_SIMS3_STUB", "exit:3");
  register_install_dir(install_dir());
  std::promise<void> release;
  // The sleep is stored in a std::function, which needs something it can copy; a plain future can
  // be moved but not copied.
  std::shared_future<void> released = release.get_future().share();
  seams_.sleep = [released](std::chrono::milliseconds) { released.wait(); };
  EXPECT_EQ(launch(), R"({"kind":"launched"})");
  const int pid = started_pid();
  ASSERT_GT(pid, 0);
  const std::vector<std::string> expected = {
      "[sims3] Sims 3 started (pid " + std::to_string(pid) + "), held on one core for 5s",
      "[sims3] Sims 3 exited within 5s (exit code: 3)",
  };
  const bool gone = eventually([&] { return ended(pid); });
  // The restorer is still blocked at this point, so it is the clean-up that finds the ended game
  // and logs its status.
  hand_back_held_games();
  release.set_value();
  ASSERT_TRUE(gone);
  EXPECT_EQ(lines(), expected);
  ASSERT_EQ(restorers_.size(), 1u);
  restorers_.back().join();
  restorers_.clear();
  // Checked again after the join, when the restorer has had its chance to add a second exit line.
  EXPECT_EQ(lines(), expected);
}

TEST_F(Sims3LaunchTest, AGameThatCannotBeHeldStartsAllTheSameWithoutARestorer) {
  struct Case {
    std::string name;
    std::function<Result<platform::CpuSet>()> read_affinity;
    std::string why;
  };
  // The first case fails while reading the current processors. In the second the read works but
  // gives processor -1, which the system refuses with error 22 when the hold is set.
  const std::vector<Case> cases = {
      {"the set cannot be read",
       [] { return Result<platform::CpuSet>(Error{"Operation not permitted (os error 1)"}); },
       "Operation not permitted (os error 1)"},
      {"the system refuses the hold", [] { return Result<platform::CpuSet>(platform::CpuSet{-1}); },
       "Invalid argument (os error 22)"},
  };
  env_.set("UBO_SIMS3_STUB", "exit:0");
  const fs::path exe = install_dir() / "Game" / "Bin" / "TS3W.exe";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      lines_.clear();
      server_lines_.clear();
    }
    seams_.read_affinity = c.read_affinity;
    EXPECT_EQ(launch(exe.string()), R"({"kind":"launched"})");
    // Nothing was held, so there is nothing to hand back and no thread is started; the default
    // sleep would fail the test if one were.
    EXPECT_TRUE(restorers_.empty());
    const int pid = started_pid();
    EXPECT_GT(pid, 0);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"[sims3] Sims 3 started (pid " + std::to_string(pid) +
                                        ") but not held on one core, it may crash while "
                                        "loading: " +
                                        c.why}));
  }
}

// The allowed processors of the stand-in game's own two threads, whose ids it wrote into its
// ready file (a sanitized build's process has a thread of the sanitizer's besides).
std::vector<platform::CpuSet> game_thread_sets(const fs::path& ready) {
  std::vector<platform::CpuSet> sets;
  std::ifstream ids(ready);
  for (int tid; ids >> tid;) {
    auto set = platform::thread_affinity_for_testing(tid);
    // A thread whose set cannot be read is reported and left out, so the shorter list fails the
    // caller's comparison as well.
    EXPECT_TRUE(set) << set.error();
    if (set) sets.push_back(*set);
  }
  return sets;
}

// Runs the stub with two threads that stay alive, so their processors can be inspected during the
// hold and after it. The restorer sleeps on release_, which must be fulfilled once and no more.
class Sims3HoldTest : public Sims3LaunchTest {
 protected:
  void SetUp() override {
    Sims3LaunchTest::SetUp();
    auto own = platform::this_thread_affinity();
    ASSERT_TRUE(own) << own.error();
    // Taken before any launch, this is the set that the game and the launcher must have back
    // afterwards.
    all_ = *own;
    // With a single processor, held and free look the same, so the tests could not tell them
    // apart. TearDown still runs after the skip.
    if (all_.size() < 2) GTEST_SKIP() << "one processor: nothing to hold";
    ready_ = dir_ / "threads-ready";
    // Makes the stub write the ids of its threads to the ready file, whose appearance tells the
    // test that both exist.
    env_.set("UBO_SIMS3_STUB", "threads:" + ready_.string());
    register_install_dir(install_dir());
  }
  void TearDown() override {
    // A failed check must not leave the restorer asleep for the join.
    if (!released_) release_.set_value();
    Sims3LaunchTest::TearDown();
  }
  void release() {
    released_ = true;
    release_.set_value();
  }

  // Launches the stand-in with a restorer that sleeps until release(); gives the game's pid
  // once both of its threads run (0 when the launch failed).
  int launch_held() {
    // A promise gives out its future once, so a test can call launch_held() just one time.
    std::shared_future<void> released = release_.get_future().share();
    seams_.sleep = [released](std::chrono::milliseconds) { released.wait(); };
    EXPECT_EQ(launch(), R"({"kind":"launched"})");
    const int pid = started_pid();
    if (pid <= 0) return 0;
    // Noted before the checks that follow, so the game is killed in TearDown even when one of them
    // fails.
    waiting_.push_back(pid);
    EXPECT_TRUE(eventually([&] { return fs::exists(ready_); }));
    return pid;
  }
  // Wakes the restorer and waits for it: every thread has all processors, and the start line
  // is the only one logged.
  void expect_woken_restorer_hands_back_all(int pid) {
    release();
    ASSERT_EQ(restorers_.size(), 1u);
    restorers_.back().join();
    restorers_.clear();
    // One full set for each of the two threads; a thread left behind on a single processor would
    // show here.
    EXPECT_EQ(game_thread_sets(ready_), (std::vector<platform::CpuSet>{all_, all_}));
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"[sims3] Sims 3 started (pid " + std::to_string(pid) +
                                        "), held on one core for 5s"}));
  }

  std::promise<void> release_;
  bool released_ = false;
  platform::CpuSet all_;
  fs::path ready_;
};

TEST_F(Sims3HoldTest, EveryThreadIsHeldOnOneProcessorThenHandedBackAll) {
  const int pid = launch_held();
  ASSERT_GT(pid, 0);

  // During the hold: the game's first thread and the one it started since.
  EXPECT_EQ(game_thread_sets(ready_),
            (std::vector<platform::CpuSet>{{all_.front()}, {all_.front()}}));
  // The launcher's own thread has its processors back at once.
  EXPECT_EQ(platform::this_thread_affinity().value(), all_);

  expect_woken_restorer_hands_back_all(pid);
}

// A launcher that exits during the hold ends the restorer with it: the exit clean-up gives
// the processors back first, without a log line, and a restorer that wakes after all finds
// nothing more to do.
TEST_F(Sims3HoldTest, AnExitDuringTheHoldHandsTheProcessorsBack) {
  const int pid = launch_held();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(game_thread_sets(ready_),
            (std::vector<platform::CpuSet>{{all_.front()}, {all_.front()}}));

  // The restorer is still asleep, so the full sets seen next can come from this call alone.
  hand_back_held_games();
  EXPECT_EQ(game_thread_sets(ready_), (std::vector<platform::CpuSet>{all_, all_}));
  hand_back_held_games();  // nothing is held any more

  expect_woken_restorer_hands_back_all(pid);
}

TEST_F(Sims3HoldTest, ARestorerThatCannotStartHandsTheProcessorsBackAtOnce) {
  // The restorer's body is dropped and an error returned, so no other thread is left to end the
  // hold.
  seams_.start_thread = [](std::function<void()>) {
    return Status{Error{"Resource temporarily unavailable (os error 11)"}};
  };
  EXPECT_EQ(launch(), R"({"kind":"launched"})");
  const int pid = started_pid();
  ASSERT_GT(pid, 0);
  waiting_.push_back(pid);
  ASSERT_TRUE(eventually([&] { return fs::exists(ready_); }));
  // No sleep is released here: the processors must be back although the five seconds never ran.
  EXPECT_EQ(game_thread_sets(ready_), (std::vector<platform::CpuSet>{all_, all_}));
  // The start line still speaks of the hold, because the failure to start the restorer comes after
  // it and has a line of its own.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "[sims3] Sims 3 started (pid " + std::to_string(pid) + "), held on one core for 5s",
                "[sims3] Sims 3 restorer could not start, cores handed back now: Resource "
                "temporarily unavailable (os error 11)",
            }));
}

}  // namespace
}  // namespace ubo::games
