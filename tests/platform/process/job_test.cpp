/*
 * Checks how children started with in_job behave, above all when the thread or the process that
 * started them ends. The job is one per process and can be set once, so the tests that run in this
 * process share it through test_job(). For the death of a launcher the binary runs itself again:
 * the initializer of helper_mode turns the new process into a launcher that prints its sleeper's
 * pid. The test reads that pid, kills the launcher and watches whether the sleeper dies with it.
 */
#include "platform/process/job.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "platform/process/child_test_support.h"
#include "platform/process/spawn.h"

namespace ubo::platform {
namespace {

namespace fs = std::filesystem;

using ubo::testing::AtExit;
using ubo::testing::end;
using ubo::testing::eventually;
using ubo::testing::kill_pending;
using ubo::testing::parent_of;
using ubo::testing::shell;
using ubo::testing::start;

// ---- helper launcher -----------------------------------------------------------------------
// The tests that kill a launcher start this test binary again with UBO_SPAWN_TEST_HELPER set.
// It then acts as a launcher before any test runs: optionally creates the job, starts
// `sleep 1000` (in the job or not), writes the sleeper's pid as one line and waits to be
// killed.

constexpr const char* helper_variable = "UBO_SPAWN_TEST_HELPER";

// The reason goes to standard output, where the test waits for a pid; the "error" at its start
// lets the test tell the two apart and show it.
[[noreturn]] void helper_fail(const std::string& why) {
  std::string line = "error: " + why + "\n";
  ssize_t ignored = ::write(1, line.data(), line.size());
  (void)ignored;
  ::_exit(1);
}

[[noreturn]] void run_helper(std::string_view mode) {
  // "job-in" sets both flags and "job-out" only the first. "nojob-in" starts with n, so it asks
  // for a job child in a process that has no job.
  bool with_job = mode.starts_with("job");
  bool in_job = mode.ends_with("-in");
  if (with_job) {
    auto job = LauncherJob::create();
    if (!job) helper_fail(job.error());
    // Has to happen before the start below, because the spec carries only a flag and not the job
    // itself.
    if (!set_sidecar_job(*job)) helper_fail("job already set");
  }
  SpawnSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"1000"};
  spec.in_job = in_job;
  spec.pipe_output = false;
  auto child = spawn_process(spec);
  if (!child) helper_fail(child.error());
  std::string line = std::to_string(child->pid()) + "\n";
  if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    helper_fail("write");
  // pause returns after a signal handler has run; the loop keeps the launcher alive until it is
  // killed.
  for (;;) ::pause();
}

// Initialized before main, so in a helper process run_helper takes over before GoogleTest starts,
// and never returns.
const bool helper_mode = [] {
  if (const char* mode = std::getenv(helper_variable)) run_helper(mode);
  return false;
}();

// The test process's own job, created once.
LauncherJob* test_job() {
  // The static local runs its initializer once, however many tests call this, as a second
  // set_sidecar_job would be refused.
  static LauncherJob* job = [] {
    auto created = LauncherJob::create();
    EXPECT_TRUE(created.ok());
    if (!created.ok()) return static_cast<LauncherJob*>(nullptr);
    // Read before the job is handed over, since its holder may be empty afterwards.
    LauncherJob* j = created->get();
    EXPECT_TRUE(set_sidecar_job(*created));
    return j;
  }();
  return job;
}

// ---- the job -------------------------------------------------------------------------------

TEST(LauncherJobTest, SidecarJobIsSetOnce) {
  LauncherJob* job = test_job();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(sidecar_job(), job);
  auto other = LauncherJob::create();
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(set_sidecar_job(*other));
  // The refused job stays its maker's, and ends with it.
  EXPECT_NE(other->get(), nullptr);
  EXPECT_EQ(sidecar_job(), job);
}

TEST(LauncherJobTest, JobChildrenAreStartedLikeAnyOther) {
  ASSERT_NE(test_job(), nullptr);
  SpawnSpec spec = shell("echo $PPID; pwd; echo \"$UBO_JOB_VAR\" >&2; exit 7");
  spec.in_job = true;
  spec.env_set = {{"UBO_JOB_VAR", "in job"}};
  spec.cwd = "/";
  Child child = start(spec);
  auto [out, err] = child.read_all_output();
  // $PPID is this process, so a job child is its direct child and has no process in between.
  EXPECT_EQ(out, std::to_string(::getpid()) + "\n/\n");
  EXPECT_EQ(err, "in job\n");
  EXPECT_EQ(child.wait()->code, 7);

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
  // Declared after the child, so it is destroyed first and its action still finds the child. The
  // child is empty when the start failed.
  AtExit ended([&] {
    if (child) end(*child);
  });
  long tid = 0;
  std::thread asker([&] {
    tid = ::syscall(SYS_gettid);
    SpawnSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"1000"};
    spec.in_job = true;
    child = start(spec);
  });
  // The join also orders the accesses: the thread writes tid and child without a lock, and they
  // may be read only after it.
  asker.join();
  ASSERT_TRUE(child.has_value());
  // Once the thread's task is gone, a death signal bound to it would have been sent.
  fs::path task = "/proc/self/task/" + std::to_string(tid);
  ASSERT_TRUE(eventually([&] { return !fs::exists(task); }));
  // A signal that was sent but not yet taken would leave the child running for a moment, so both
  // the pending signal and the end are checked.
  EXPECT_FALSE(kill_pending(child->pid()));
  EXPECT_FALSE(child->try_wait()->has_value());
  ASSERT_TRUE(child->kill().ok());
  EXPECT_EQ(child->wait()->signal, SIGKILL);
}

struct LauncherDeath {
  const char* mode;
  bool child_dies;
};

// Lets GoogleTest print a case by its mode instead of its bytes.
std::ostream& operator<<(std::ostream& out, const LauncherDeath& c) { return out << c.mode; }

class LauncherDeathTest : public ::testing::TestWithParam<LauncherDeath> {};

TEST_P(LauncherDeathTest, JobChildrenDieWhenTheLauncherIsKilled) {
  const LauncherDeath& c = GetParam();
  SpawnSpec spec;
  spec.program = fs::read_symlink("/proc/self/exe");
  spec.env_set = {{helper_variable, c.mode}};
  Child launcher = start(spec);
  int sleeper = 0;
  // Holds the sleeper by reference: it is 0 until the pid has been read, and 0 must not be passed
  // on as a pid. The launcher goes first, which may already end the sleeper.
  AtExit ended([&] {
    end(launcher);
    if (sleeper > 0 && pid_alive_for_testing(sleeper)) (void)kill_pid(sleeper);
  });
  std::string line;
  // The line may come in several chunks; the newline tells that the pid is whole.
  while (line.find('\n') == std::string::npos) {
    auto chunk = launcher.read_stdout_chunk();
    ASSERT_TRUE(chunk.has_value()) << "helper ended early: " << line;
    line += *chunk;
  }
  // Must come before stoi, which throws on text that is no number. For "4321\n" stoi stops at the
  // line end and gives 4321.
  ASSERT_FALSE(line.starts_with("error")) << line;
  sleeper = std::stoi(line);
  ASSERT_TRUE(pid_alive_for_testing(sleeper));
  EXPECT_EQ(parent_of(sleeper), launcher.pid());

  ASSERT_TRUE(launcher.kill().ok());
  EXPECT_EQ(launcher.wait()->signal, SIGKILL);
  if (c.child_dies) {
    // Polled, because the sleeper's end may come a little later than that of the launcher.
    EXPECT_TRUE(eventually([&] { return !pid_alive_for_testing(sleeper); }));
  } else {
    // Reparented: the launcher's death has been dealt with, and the sleeper lives on.
    EXPECT_NE(parent_of(sleeper), launcher.pid());
    EXPECT_TRUE(pid_alive_for_testing(sleeper));
    EXPECT_FALSE(kill_pending(sleeper));
  }
  // The sleeper is not a child of this process and cannot be waited for here, so it is killed by
  // pid and polled until it is gone.
  if (pid_alive_for_testing(sleeper)) {
    EXPECT_TRUE(kill_pid(sleeper).ok());
    EXPECT_TRUE(eventually([&] { return !pid_alive_for_testing(sleeper); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherDeathTest,
                         ::testing::Values(LauncherDeath{"job-in", true},
                                           LauncherDeath{"job-out", false},
                                           LauncherDeath{"nojob-in", false}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "job-in" becomes "job_in".
                           std::string name = info.param.mode;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace ubo::platform
