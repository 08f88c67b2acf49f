// Processes that the launcher did not start, put into its job through the page bridge of
// the testbed: they end when the launcher is killed, and a pid that another process has
// taken over by then is left alone.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "e2e/launcher_process.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ubo::json::Value;

// A process of the test's own (so the test reaps it), started outside the launcher.
pid_t start_sleeper(const char* program = "/bin/sleep") {
  char arg0[] = "sleep";
  char arg1[] = "1000";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// Waits for the child to end, at most `limit` (a guard against a hang, not a timing), and
// reaps it; its wait status, or nullopt while it still runs.
std::optional<int> wait_for_end(pid_t pid, int limit_ms = 20'000) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, limit_ms) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return status;
}

void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Whether SIGKILL has been sent to the process and not yet done its work.
bool kill_sent(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("State:") &&
        (line.find('Z') != std::string::npos || line.find('X') != std::string::npos))
      return true;
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ULL << (SIGKILL - 1))) return true;
    }
  }
  return false;
}

// The start time of a process in clock ticks after boot, as /proc/PID/stat gives it (its
// field 22, after the command's closing parenthesis).
std::optional<unsigned long long> start_tick(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int number = 3; fields >> field; ++number)
    if (number == 22) return std::stoull(field);
  return std::nullopt;
}

// Waits until a process started now would have a later start tick than `tick`: a process
// started within the same tick as another under its pid is, to /proc, that process.
void wait_past_tick(unsigned long long tick) {
  const long per_second = ::sysconf(_SC_CLK_TCK);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto ticks = static_cast<unsigned long long>(now.tv_sec) * per_second +
                       static_cast<unsigned long long>(now.tv_nsec) * per_second / 1'000'000'000;
    if (ticks > tick) return;
    ::usleep(1000);
  }
}

// Starts /bin/sleep under the given pid (clone3 with set_tid, which needs privileges);
// -1 when the system does not allow it.
pid_t start_sleeper_with_pid(pid_t wanted) {
  struct CloneArgs {
    std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
        set_tid_size, cgroup;
  };
  pid_t tids[1] = {wanted};
  CloneArgs args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(tids);
  args.set_tid_size = 1;
  char arg0[] = "sleep";
  char arg1[] = "1000";
  char* argv[] = {arg0, arg1, nullptr};
  long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    ::execve("/bin/sleep", argv, environ);
    ::_exit(127);
  }
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

class JobTest : public DataDirTest {
 protected:
  JobTest() : DataDirTest("ubo-e2e-job-") {}
  void SetUp() override {
    DataDirTest::SetUp();
    ubo_ = std::make_unique<LauncherProcess>(UBO_TESTBED,
                                             std::vector<std::string>{"--pages", "stdio"}, data_);
  }
  void TearDown() override {
    ubo_.reset();
    DataDirTest::TearDown();
  }

  // Adopts the pid through the bridge; the reply's text after its id.
  std::string adopt(std::int64_t pid) {
    auto reply = ubo_->call(++id_, "test_adopt_pid", "{\"pid\":" + std::to_string(pid) + "}");
    if (!reply) return "<no reply>";
    return ubo_->last_reply.substr(ubo_->last_reply.find(',') + 1);
  }
  static constexpr const char* null_reply = R"("ok":true,"value":null})";

  void kill_launcher() {
    ASSERT_EQ(::kill(ubo_->pid(), SIGKILL), 0);
    ASSERT_EQ(ubo_->wait_exit(), std::optional<int>(128 + SIGKILL));
  }

  std::unique_ptr<LauncherProcess> ubo_;
  std::int64_t id_ = 0;
};

TEST_F(JobTest, AnAdoptedProcessEndsWhenTheLauncherIsKilled) {
  pid_t sleeper = start_sleeper();
  ASSERT_GT(sleeper, 0);
  EXPECT_EQ(adopt(sleeper), null_reply);
  EXPECT_EQ(wait_for_end(sleeper, 0), std::nullopt) << "adopting must not end the process";
  kill_launcher();
  auto status = wait_for_end(sleeper);
  if (!status) end_child(sleeper);
  ASSERT_TRUE(status.has_value()) << "the adopted process outlived the launcher";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
}

TEST_F(JobTest, AdoptingAPidWithoutAProcessDoesNothingAndReportsNothing) {
  pid_t gone = start_sleeper("/bin/true");
  ASSERT_GT(gone, 0);
  ASSERT_TRUE(wait_for_end(gone).has_value());
  for (std::int64_t pid : {std::int64_t{gone}, std::int64_t{0}, std::int64_t{4'000'000'000}}) {
    EXPECT_EQ(adopt(pid), null_reply) << pid;
  }
  auto echo = ubo_->call(++id_, "test_echo_text", R"({"text":"still here"})");
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(*echo->find("value"), Value("still here"));
  EXPECT_EQ(ubo_->read_stderr().find(std::to_string(gone)), std::string::npos);
}

TEST_F(JobTest, APidTakenOverByAnotherProcessIsLeftAlone) {
  // The first adopted process ends before the launcher, and its pid goes to another one.
  pid_t first = start_sleeper();
  ASSERT_GT(first, 0);
  EXPECT_EQ(adopt(first), null_reply);
  const auto first_tick = start_tick(first);
  ASSERT_TRUE(first_tick.has_value());
  end_child(first);
  // The guard tells a process by its pid and start tick, the finest /proc gives; a successor
  // is another process only from the next tick on.
  wait_past_tick(*first_tick);
  pid_t successor = start_sleeper_with_pid(first);
  if (successor < 0) GTEST_SKIP() << "cannot start a process under a chosen pid here";
  pid_t second = start_sleeper();
  ASSERT_GT(second, 0);
  EXPECT_EQ(adopt(second), null_reply);

  kill_launcher();
  // The guard goes through the adopted processes in order, so once the second one has been
  // killed the first pid has been dealt with.
  auto status = wait_for_end(second);
  if (!status) end_child(second);
  ASSERT_TRUE(status.has_value()) << "the adopted process outlived the launcher";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_FALSE(kill_sent(successor));
  EXPECT_EQ(wait_for_end(successor, 0), std::nullopt);
  end_child(successor);
}

}  // namespace
}  // namespace e2e
