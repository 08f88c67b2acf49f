// The launcher's start through the built binary: the threads it has by its first reply, the
// libraries it has mapped by then, and the session sentinel's threads, which come only after
// it (or at once in a run that answers no page).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/first_reply_threads.h"
#include "e2e/launcher_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The names of the process's threads (/proc/PID/task/TID/comm, cut at 15 bytes).
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// Waits, at most launcher_wait_ms, until the process has a thread of each name; the names
// seen last.
std::vector<std::string> await_threads(pid_t pid, const std::vector<std::string>& wanted) {
  std::vector<std::string> names;
  for (int i = 0; i < launcher_wait_ms / 10; ++i) {
    names = thread_names(pid);
    if (std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
          return std::find(names.begin(), names.end(), w) != names.end();
        }))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return names;
}

// Ends the launcher's input and expects its output to end and the process to exit 0.
void expect_clean_end(LauncherProcess& ubo) {
  ubo.close_input();
  while (ubo.line()) {
  }
  EXPECT_EQ(ubo.wait_exit(), std::optional<int>(0));
}

const std::vector<std::string> sentinel_threads = {"sentinel-watchd", "sentinel-probe"};

class StartupE2E : public DataDirTest {
 protected:
  StartupE2E() : DataDirTest("ubo-e2e-start-") {}
};

// By its first reply the launcher runs the main thread and the bridge's reader and writer
// (the writer carries the reply out), the exit-signal watcher (so that Ctrl+C or a polite end
// stops a launcher that has answered nothing yet) and the single-instance listener (so that a
// second launch meanwhile is handed over, not left to wait). Nothing else: the configuration
// and the command gate's table are built on the main thread, the sentinel's threads start
// once the reply is out, and the worker pools start a thread only for a task.
TEST_F(StartupE2E, AtTheFirstReplyOnlyTheThreadsTheStartNeedsRun) {
  LauncherProcess ubo(UBO_BINARY, {"--pages", "stdio"}, data_);
  EXPECT_EQ(threads_at_first_reply(ubo, "profile_list"), std::optional<std::size_t>(5))
      << ubo.read_stderr();
  expect_clean_end(ubo);
}

// libcrypto is loaded on the first digest or signature check, not at the start.
TEST_F(StartupE2E, AStartThatChecksNothingMapsNoLibcrypto) {
  LauncherProcess ubo(UBO_BINARY, {"--pages", "stdio"}, data_);
  ASSERT_TRUE(ubo.call(1, "profile_list", "{}")) << ubo.read_stderr();
  EXPECT_FALSE(ubo.maps_file("libcrypto.so"));
  expect_clean_end(ubo);
}

// Once the first reply is out, the sentinel's watchdog and probe run.
TEST_F(StartupE2E, TheSentinelWatchesOnceTheFirstReplyIsOut) {
  LauncherProcess ubo(UBO_BINARY, {"--pages", "stdio"}, data_);
  ASSERT_TRUE(ubo.call(1, "profile_list", "{}")) << ubo.read_stderr();
  auto names = await_threads(ubo.pid(), sentinel_threads);
  for (const auto& name : sentinel_threads)
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  expect_clean_end(ubo);
}

// A run without the bridge answers no page: its sentinel watches from the start.
TEST_F(StartupE2E, WithoutPagesTheSentinelWatchesFromTheStart) {
  LauncherProcess ubo(UBO_BINARY, {}, data_);
  auto names = await_threads(ubo.pid(), sentinel_threads);
  for (const auto& name : sentinel_threads)
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  ::kill(ubo.pid(), SIGTERM);
  EXPECT_EQ(ubo.wait_exit(), std::optional<int>(0)) << ubo.read_stderr();
}

}  // namespace
}  // namespace e2e
