/*
 * Tests process spawning, with this binary playing two roles. If UBO_SPAWN_TEST_HELPER is set, the
 * initializer of helper_mode turns the process into a launcher that starts a sleeper and waits to
 * be killed; otherwise the tests run, and LauncherDeathTest starts the binary again in that first
 * role. The tests share small helpers that build and start children, poll for a state and read
 * other processes through /proc. A sidecar job can be set just once per process, so the job tests
 * in the test role share the one from test_job().
 */
#include "platform/process/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/process/job.h"

namespace ubo::platform {
namespace {

namespace fs = std::filesystem;

// ---- helper launcher -----------------------------------------------------------------------
// The tests that kill a launcher start this test binary again with UBO_SPAWN_TEST_HELPER set.
// It then acts as a launcher before any test runs: optionally creates the job, starts
// `sleep 1000` (in the job or not), writes the sleeper's pid as one line and waits to be
// killed.

constexpr const char* helper_variable = "UBO_SPAWN_TEST_HELPER";

// The reason goes to standard output because that is the pipe the test reads, and its "error"
// prefix tells it from a pid. _exit skips exit handlers and static destructors, which suits a
// process still in its static initialization.
[[noreturn]] void helper_fail(const std::string& why) {
  std::string line = "error: " + why + "\n";
  ssize_t ignored = ::write(1, line.data(), line.size());
  (void)ignored;
  ::_exit(1);
}

// The two ends of the mode are read independently. "job-in" sets a job and starts the sleeper in
// it, "job-out" sets one but starts the sleeper outside, and "nojob-in" asks for a job that was
// not set. "nojob" does not start with "job", so the prefix test tells them apart.
[[noreturn]] void run_helper(std::string_view mode) {
  bool with_job = mode.starts_with("job");
  bool in_job = mode.ends_with("-in");
  if (with_job) {
    auto job = LauncherJob::create();
    if (!job) helper_fail(job.error());
    // The job has to be set before the spawn below, which asks for it only through the in_job
    // flag.
    if (!set_sidecar_job(*job)) helper_fail("job already set");
  }
  SpawnSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"1000"};
  spec.in_job = in_job;
  // The helper reads nothing from the sleeper, and in two of the modes the sleeper is expected to
  // outlive it, so no pipe should tie them together.
  spec.pipe_output = false;
  auto child = spawn_process(spec);
  if (!child) helper_fail(child.error());
  std::string line = std::to_string(child->pid()) + "\n";
  // Written directly, without a stdio buffer: the helper ends by SIGKILL, which would discard
  // buffered text and leave the test waiting for the line.
  if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    helper_fail("write");
  // pause() returns after a handled signal, hence the loop.
  for (;;) ::pause();
}

// This initializer runs before main, so the helper role starts no test. run_helper does not
// return, so the constant is false whenever it gets a value at all.
const bool helper_mode = [] {
  if (const char* mode = std::getenv(helper_variable)) run_helper(mode);
  return false;
}();

// ---- utilities -----------------------------------------------------------------------------

// Polls the condition with short pauses for at most 10 s.
bool eventually(const std::function<bool()>& condition) {
  // The steady clock is not moved by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested before the deadline, so it runs at least once, and success on a late
  // round still counts.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Reads to the end of the stream instead of asking for the size, which /proc files report as 0. A
// file that cannot be opened gives an empty string; the callers rely on that, since a process can
// vanish between two looks.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Field 4 of /proc/PID/stat.
int parent_of(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // Field 2 is the command name in parentheses and may itself hold spaces or parentheses, so
  // counting starts after the last one. For example, "42 (a) b) S 7" leaves "S 7": state S, parent
  // 7.
  auto close_paren = stat.rfind(')');
  // Also taken when the process is gone and the text is empty.
  if (close_paren == std::string::npos) return -1;
  auto rest = stat.substr(close_paren + 2);
  std::istringstream fields(rest);
  std::string state;
  int ppid = -1;
  fields >> state >> ppid;
  return ppid;
}

// Whether SIGKILL waits, for the thread or the process, in /proc/PID/status.
bool kill_pending(int pid) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  bool pending = false;
  while (std::getline(status, line)) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      // Both labels are seven characters long, and what follows is a hex mask in which signal n
      // has bit n - 1. SIGKILL is 9, so its bit is 8 and its value 0x100.
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ULL << (SIGKILL - 1))) pending = true;
    }
  }
  return pending;
}

std::map<int, std::string> open_descriptors(int pid) {
  std::map<int, std::string> fds;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty map instead of an
  // exception. A descriptor closed between the listing and the reading of its link maps to an
  // empty string.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    fds[std::stoi(entry.path().filename().string())] =
        fs::read_symlink(entry.path(), link_ec).string();
  }
  return fds;
}

// The script is a single argument; a test may append more to args, which the shell then sees as
// $0, $1 and so on.
SpawnSpec shell(std::string script) {
  SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

// ASSERT macros work only in functions that return void, so a failed start is reported by an
// exception.
Child start(const SpawnSpec& spec) {
  auto child = spawn_process(spec);
  // Thrown exceptions fail the running test.
  if (!child) throw std::runtime_error(child.error());
  return std::move(child).value();
}

// Runs its action when the test leaves, also through a failed assertion, so that a failing
// test leaves no sleeper behind.
class AtExit {
 public:
  // The action may refer to local variables of the test. Declare the guard after them, so that it
  // is destroyed, and its action run, while they still exist.
  explicit AtExit(std::function<void()> action) : action_(std::move(action)) {}
  // A copy would run the action a second time.
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() { action_(); }

 private:
  std::function<void()> action_;
};

// The wait reaps the child, which would otherwise stay a zombie. Both results are dropped because
// the test may have ended and reaped the child already.
void end(Child& child) {
  (void)child.kill();
  (void)child.wait();
}

// The test process's own job, created once.
LauncherJob* test_job() {
  // The initializer of a local static runs once, at the first call, so the job tests can run alone
  // or in any order. If creation fails the pointer is null, which callers have to check.
  static LauncherJob* job = [] {
    auto created = LauncherJob::create();
    EXPECT_TRUE(created.ok());
    LauncherJob* j = created.ok() ? *created : nullptr;
    EXPECT_TRUE(set_sidecar_job(j));
    return j;
  }();
  return job;
}

// ---- output, exit, arguments, environment, folder ------------------------------------------

TEST(SpawnTest, CapturesStandardOutputAndErrorApart) {
  Child child = start(shell("echo out; echo err >&2"));
  // Both pipes are emptied first; waiting on a child that is stuck writing to a full pipe would
  // not end.
  auto [out, err] = child.read_all_output();
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
  auto status = child.wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(status->signal.has_value());
}

TEST(SpawnTest, ChunkReaderDeliversTheWholeStreamThenEnds) {
  Child child = start(shell("i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done"));
  std::string all;
  while (auto chunk = child.read_stdout_chunk()) all += *chunk;
  EXPECT_EQ(child.read_stderr_chunk(), std::nullopt);
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "line" + std::to_string(i) + "\n";
  // Comparing the joined text shows lost, repeated or reordered chunks without depending on where
  // a chunk ends.
  EXPECT_EQ(all, expected);
  ASSERT_TRUE(child.wait().ok());
}

TEST(SpawnTest, StandardInputIsEmpty) {
  // cat would wait on an inherited terminal or pipe; on /dev/null it ends at once.
  Child child = start(shell("cat; echo done"));
  EXPECT_EQ(child.read_all_output().first, "done\n");
  EXPECT_EQ(child.wait()->code, 0);
}

struct ExitCase {
  const char* script;
  std::optional<int> code;
  std::optional<int> signal;
};

std::ostream& operator<<(std::ostream& out, const ExitCase& c) { return out << c.script; }

class SpawnExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(SpawnExitTest, ReportsHowTheChildEnded) {
  const ExitCase& c = GetParam();
  Child child = start(shell(c.script));
  auto status = child.wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->code, c.code);
  EXPECT_EQ(status->signal, c.signal);
  // A child killed by a signal has no code, so both sides are false for it.
  EXPECT_EQ(status->success(), c.code == 0);
  // The status stays available after the reap.
  auto again = child.try_wait();
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->code, c.code);
}

// The signal cases make the shell kill itself, so the reported signal is the shell's own and not a
// code above 128 that a shell gives for a dead command.
INSTANTIATE_TEST_SUITE_P(Cases, SpawnExitTest,
                         ::testing::Values(ExitCase{"exit 0", 0, std::nullopt},
                                           ExitCase{"exit 3", 3, std::nullopt},
                                           ExitCase{"exit 255", 255, std::nullopt},
                                           ExitCase{"kill -TERM $$", std::nullopt, SIGTERM},
                                           ExitCase{"kill -KILL $$", std::nullopt, SIGKILL}));

TEST(SpawnTest, ArgumentsReachTheProgramVerbatimWithArgvZeroAsGiven) {
  SpawnSpec spec = shell("tr '\\000' '\\n' < /proc/$$/cmdline");
  // These words would be split, expanded, run or dropped if a shell took part in passing them on.
  // "zero" fills the shell's $0, and the script uses none of them.
  spec.args.insert(spec.args.end(), {"zero", "two words", "$HOME", "; echo injected", "", "'q'"});
  Child child = start(spec);
  EXPECT_EQ(child.read_all_output().first,
            "/bin/sh\n-c\ntr '\\000' '\\n' < /proc/$$/cmdline\nzero\ntwo words\n$HOME\n"
            "; echo injected\n\n'q'\n");
  EXPECT_EQ(child.wait()->code, 0);
}

TEST(SpawnTest, BareProgramNameIsFoundOnThePath) {
  SpawnSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "tr '\\000' ' ' < /proc/$$/cmdline"};
  Child child = start(spec);
  // tr makes a space of the NUL behind each argument, including the last.
  EXPECT_EQ(child.read_all_output().first, "sh -c tr '\\000' ' ' < /proc/$$/cmdline ");
  EXPECT_EQ(child.wait()->code, 0);
}

TEST(SpawnTest, EnvironmentIsTheLaunchersPlusTheSetEntries) {
  ::setenv("UBO_SPAWN_KEPT", "kept", 1);
  ::setenv("UBO_SPAWN_REPLACED", "old", 1);
  SpawnSpec spec;
  spec.program = "/usr/bin/env";
  spec.env_set = {{"UBO_SPAWN_REPLACED", "new"},
                  {"UBO_SPAWN_ADDED", "first"},
                  {"UBO_SPAWN_ADDED", "second value"}};
  Child child = start(spec);
  std::istringstream lines(child.read_all_output().first);
  // The child inherits many other variables, so only those with the test's prefix are kept. Equal
  // lines stay separate, which would reveal a variable passed twice.
  std::multiset<std::string> vars;
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("UBO_SPAWN_")) vars.insert(line);
  EXPECT_EQ(vars, (std::multiset<std::string>{"UBO_SPAWN_ADDED=second value", "UBO_SPAWN_KEPT=kept",
                                              "UBO_SPAWN_REPLACED=new"}));
  EXPECT_EQ(child.wait()->code, 0);
  ::unsetenv("UBO_SPAWN_KEPT");
  ::unsetenv("UBO_SPAWN_REPLACED");
}

TEST(SpawnTest, RunsInTheGivenFolder) {
  // The pid keeps test processes that run at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("ubo-spawn-cwd-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  dir = fs::canonical(dir);
  SpawnSpec spec;
  spec.program = "/bin/pwd";
  spec.cwd = dir;
  Child child = start(spec);
  EXPECT_EQ(child.read_all_output().first, dir.string() + "\n");
  EXPECT_EQ(child.wait()->code, 0);
  fs::remove_all(dir);
}

// ---- failures to start ---------------------------------------------------------------------

struct StartFailure {
  std::string program;
  std::optional<std::string> cwd;
  std::string error;
};

std::ostream& operator<<(std::ostream& out, const StartFailure& c) {
  // With no folder set the report says so in words, since the optional has nothing to print.
  return out << "'" << c.program << "' in " << c.cwd.value_or("(launcher's folder)");
}

class SpawnFailureTest : public ::testing::TestWithParam<StartFailure> {};

TEST_P(SpawnFailureTest, IsAnErrorNotAChildThatExits) {
  const StartFailure& c = GetParam();
  SpawnSpec spec;
  spec.program = c.program;
  if (c.cwd) spec.cwd = fs::path(*c.cwd);
  auto child = spawn_process(spec);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), c.error);
}

// A wrong program and a wrong folder give the same text after the program's name, so the message
// alone does not tell which of the two was missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpawnFailureTest,
    ::testing::Values(
        StartFailure{"/nonexistent/ubo-tool", std::nullopt,
                     "cannot start /nonexistent/ubo-tool: No such file or directory (os error 2)"},
        StartFailure{"ubo-no-such-tool-on-path", std::nullopt,
                     "cannot start ubo-no-such-tool-on-path: No such file or directory (os error "
                     "2)"},
        StartFailure{"/", std::nullopt, "cannot start /: Permission denied (os error 13)"},
        StartFailure{"", std::nullopt, "cannot start : No such file or directory (os error 2)"},
        StartFailure{"/bin/pwd", "/nonexistent/ubo-folder",
                     "cannot start /bin/pwd: No such file or directory (os error 2)"}));

// ---- descriptors ---------------------------------------------------------------------------

class SpawnDescriptorTest : public ::testing::TestWithParam<bool> {};

TEST_P(SpawnDescriptorTest, OnlyTheStandardThreeArePassedOn) {
  bool piped = GetParam();
  // Descriptors that a careless launcher would hand on: no CLOEXEC on either.
  int leaked_file = ::open("/dev/null", O_RDONLY);
  int leaked_pipe[2];
  // Ensures that the extra descriptor is not itself one of the three the child is meant to have.
  ASSERT_GE(leaked_file, 3);
  ASSERT_EQ(::pipe(leaked_pipe), 0);

  SpawnSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"1000"};
  spec.pipe_output = piped;
  Child child = start(spec);
  AtExit ended([&] { end(child); });
  EXPECT_EQ(child.stdout_fd() >= 0, piped);
  // Without pipes the parent holds no descriptors, which shows as a negative number.
  EXPECT_EQ(child.stderr_fd() >= 0, piped);
  if (piped) {
    // The parent's end must close on exec, or it would leak into children started later.
    EXPECT_NE(::fcntl(child.stdout_fd(), F_GETFD) & FD_CLOEXEC, 0);
  }

  // The exec closes the rest in one sweep; wait for it to finish.
  std::map<int, std::string> fds;
  EXPECT_TRUE(eventually([&] {
    fds = open_descriptors(child.pid());
    return fds.size() == 3;
  }));
  // Stops here if the polling timed out, before single descriptors are looked at.
  ASSERT_EQ(fds.size(), 3u);
  EXPECT_EQ(fds[0], "/dev/null");
  for (int fd : {1, 2}) {
    if (piped) {
      EXPECT_TRUE(fds[fd].starts_with("pipe:")) << fds[fd];
    } else {
      EXPECT_EQ(fds[fd], "/dev/null");
    }
  }
  ASSERT_TRUE(child.kill().ok());
  EXPECT_EQ(child.wait()->signal, SIGKILL);
  ::close(leaked_file);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
}

// The two cases are named after what happens to the output instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Output, SpawnDescriptorTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Piped" : "Discarded"; });

// ---- ending children and pids --------------------------------------------------------------

TEST(SpawnTest, KillEndsAChildThatAnotherThreadWaitsFor) {
  SpawnSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"1000"};
  Child child = start(spec);
  AtExit ended([&] { end(child); });
  // A running child gives a successful result that holds no status, which is different from an
  // error.
  EXPECT_EQ(child.try_wait()->has_value(), false);
  Result<ExitStatus> waited = Error{"not waited"};
  std::thread waiter([&] { waited = child.wait(); });
  EXPECT_TRUE(child.kill().ok());
  // After the join the other thread's write to waited is complete and can be read without a lock.
  waiter.join();
  ASSERT_TRUE(waited.ok()) << waited.error();
  EXPECT_EQ(waited->signal, SIGKILL);
  // Once reaped, kill leaves the (possibly reused) pid alone.
  EXPECT_TRUE(child.kill().ok());
}

TEST(SpawnTest, PidAliveTellsRunningFromZombieAndGone) {
  EXPECT_TRUE(pid_alive(::getpid()));
  EXPECT_FALSE(pid_alive(0));
  EXPECT_FALSE(pid_alive(-1));

  Child child = start(shell("exit 4"));
  // Until it is reaped the child is a zombie, which is not alive.
  EXPECT_TRUE(eventually([&] { return !pid_alive(child.pid()); }));
  // try_wait does not block, but the poll above has seen the child end, so the status must be
  // there. This call also reaps it.
  auto status = child.try_wait();
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->has_value()) << "the child had not ended yet";
  EXPECT_EQ((*status)->code, 4);
  EXPECT_FALSE(pid_alive(child.pid()));
}

TEST(SpawnTest, KillPidEndsAProcessAndReportsFailures) {
  SpawnSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"1000"};
  Child child = start(spec);
  AtExit ended([&] { end(child); });
  EXPECT_TRUE(pid_alive(child.pid()));
  // The number is still the sleeper's own, because a pid is not reused before its process has been
  // reaped.
  ASSERT_TRUE(kill_pid(child.pid()).ok());
  EXPECT_EQ(child.wait()->signal, SIGKILL);

  auto gone = kill_pid(child.pid());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(),
            "cannot end process " + std::to_string(child.pid()) + ": No such process (os error 3)");
  // These must be refused: passed on to the system's kill call, 0 would signal the test's own
  // process group and -1 every process it may reach.
  for (int pid : {0, -1}) {
    auto refused = kill_pid(pid);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "cannot end process " + std::to_string(pid) + ": Invalid argument (os error 22)");
  }
}

// ---- the job -------------------------------------------------------------------------------

TEST(LauncherJobTest, SidecarJobIsSetOnce) {
  LauncherJob* job = test_job();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(sidecar_job(), job);
  // Creating a second job is allowed. Setting it is refused, and the first one stays in place.
  auto other = LauncherJob::create();
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(set_sidecar_job(*other));
  EXPECT_EQ(sidecar_job(), job);
}

TEST(LauncherJobTest, JobChildrenAreStartedLikeAnyOther) {
  ASSERT_NE(test_job(), nullptr);
  // $PPID shows that the test process is the direct parent even for a child in the job. Folder,
  // environment and exit code are checked in the same run.
  SpawnSpec spec = shell("echo $PPID; pwd; echo \"$UBO_JOB_VAR\" >&2; exit 7");
  spec.in_job = true;
  spec.env_set = {{"UBO_JOB_VAR", "in job"}};
  spec.cwd = "/";
  Child child = start(spec);
  auto [out, err] = child.read_all_output();
  EXPECT_EQ(out, std::to_string(::getpid()) + "\n/\n");
  EXPECT_EQ(err, "in job\n");
  EXPECT_EQ(child.wait()->code, 7);

  // A failed start has to be reported with the same message as outside the job.
  SpawnSpec missing;
  missing.program = "/nonexistent/ubo-sidecar";
  missing.in_job = true;
  auto failed = spawn_process(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "cannot start /nonexistent/ubo-sidecar: No such file or directory (os error 2)");
}

TEST(LauncherJobTest, JobChildOutlivesTheThreadThatAskedForIt) {
  ASSERT_NE(test_job(), nullptr);
  std::optional<Child> child;
  AtExit ended([&] {
    // Stays empty if the thread did not get as far as starting the sleeper.
    if (child) end(*child);
  });
  long tid = 0;
  std::thread asker([&] {
    // This is the kernel's thread id, which names the folder under /proc/self/task;
    // std::thread::id does not provide it.
    tid = ::syscall(SYS_gettid);
    SpawnSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"1000"};
    spec.in_job = true;
    child = start(spec);
  });
  asker.join();
  ASSERT_TRUE(child.has_value());
  // Once the thread's task is gone, a death signal bound to it would have been sent.
  fs::path task = "/proc/self/task/" + std::to_string(tid);
  // Linux sends a parent death signal when the thread that created the child ends, even if its
  // process lives on. The thread's folder can remain for a moment after the join, so the test
  // waits until it is gone.
  ASSERT_TRUE(eventually([&] { return !fs::exists(task); }));
  // A signal just sent may still be pending while the process looks alive, so both the pending
  // mask and the status are checked.
  EXPECT_FALSE(kill_pending(child->pid()));
  EXPECT_FALSE(child->try_wait()->has_value());
  ASSERT_TRUE(child->kill().ok());
  EXPECT_EQ(child->wait()->signal, SIGKILL);
}

// The mode goes to the helper through its environment variable, and child_dies says whether the
// sleeper must end with its launcher.
struct LauncherDeath {
  const char* mode;
  bool child_dies;
};

std::ostream& operator<<(std::ostream& out, const LauncherDeath& c) { return out << c.mode; }

class LauncherDeathTest : public ::testing::TestWithParam<LauncherDeath> {};

TEST_P(LauncherDeathTest, JobChildrenDieWhenTheLauncherIsKilled) {
  const LauncherDeath& c = GetParam();
  SpawnSpec spec;
  // The link gives the path of the running test binary, so the launcher is this same code in its
  // helper role.
  spec.program = fs::read_symlink("/proc/self/exe");
  spec.env_set = {{helper_variable, c.mode}};
  Child launcher = start(spec);
  int sleeper = 0;
  AtExit ended([&] {
    end(launcher);
    // The sleeper is a child of the launcher, not of the test, so it cannot be waited for and is
    // ended by number. It stays 0 until the number has been read.
    if (sleeper > 0 && pid_alive(sleeper)) (void)kill_pid(sleeper);
  });
  std::string line;
  // A read may return part of the line. Acting on "12" out of "1234" would address another
  // process, so reading goes on until the newline.
  while (line.find('\n') == std::string::npos) {
    auto chunk = launcher.read_stdout_chunk();
    ASSERT_TRUE(chunk.has_value()) << "helper ended early: " << line;
    line += *chunk;
  }
  ASSERT_FALSE(line.starts_with("error")) << line;
  sleeper = std::stoi(line);
  ASSERT_TRUE(pid_alive(sleeper));
  // Makes the later comparison meaningful: a different parent then shows that the sleeper was
  // handed on.
  EXPECT_EQ(parent_of(sleeper), launcher.pid());

  ASSERT_TRUE(launcher.kill().ok());
  // By the time the launcher can be reaped, Linux has given its children a new parent and sent any
  // death signal, so the checks below do not race with that.
  EXPECT_EQ(launcher.wait()->signal, SIGKILL);
  if (c.child_dies) {
    // The signal has been sent, but the sleeper may need a moment to end. A zombie counts as not
    // alive, so it does not matter when its new parent reaps it.
    EXPECT_TRUE(eventually([&] { return !pid_alive(sleeper); }));
  } else {
    // Reparented: the launcher's death has been dealt with, and the sleeper lives on.
    EXPECT_NE(parent_of(sleeper), launcher.pid());
    EXPECT_TRUE(pid_alive(sleeper));
    // Being alive is not enough, since a kill on its way would end the sleeper a moment later.
    EXPECT_FALSE(kill_pending(sleeper));
  }
  // Ends the sleeper in the cases where it survives, and also after a failed check above.
  if (pid_alive(sleeper)) {
    EXPECT_TRUE(kill_pid(sleeper).ok());
    EXPECT_TRUE(eventually([&] { return !pid_alive(sleeper); }));
  }
}

// Only a child placed in a job that was really set dies with the launcher. With "nojob-in" the
// start still succeeds, but nothing ties the sleeper to the launcher.
INSTANTIATE_TEST_SUITE_P(Cases, LauncherDeathTest,
                         ::testing::Values(LauncherDeath{"job-in", true},
                                           LauncherDeath{"job-out", false},
                                           LauncherDeath{"nojob-in", false}),
                         [](const auto& info) {
                           std::string name = info.param.mode;
                           // GoogleTest accepts letters, digits and underscores in these names, so
                           // "job-in" becomes "job_in".
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace ubo::platform
