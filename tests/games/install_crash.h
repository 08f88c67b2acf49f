// Installs cut off at each of their steps: the install runs in a forked child whose file and
// folder hooks end the process with _exit at their Nth step (counted over both kinds), so
// that what stays on disk is what a kill -9 or a power cut at that point leaves behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "base/file_tree.h"
#include "base/fs.h"
#include "games/shipped_mods.h"

namespace ubo::games::testing {

inline constexpr int killed_exit = 86;

// Runs `install` (true when it answered "ok") in a child that ends at step `n` of the hooks:
// true when the child ended there, false when the install ran to its end (and succeeded).
inline bool install_killed_at(int n, const std::function<bool(const InstallFaults&)>& install) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int steps = 0;
    auto at_step = [&steps, n] {
      if (++steps == n) ::_exit(killed_exit);
      return 0;
    };
    const base::FileFaults files{[&](base::FileStep) { return at_step(); }};
    const base::TreeFaults folders{
        [&](base::TreeStep, const std::filesystem::path&) { return at_step(); }};
    ::_exit(install(InstallFaults{&files, &folders}) ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == killed_exit))
      << "the install failed or crashed: " << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == killed_exit;
}

// A test of an install cut off at every step: how the earlier install is planted before each
// run, the install (true when it answered "ok"), the look at the files after each run (true
// when they are the earlier install's, false when the new one's; anything else fails the
// test), and the following install with the look at what it gave.
struct CutOffInstall {
  std::function<void()> plant_old;
  std::function<bool(const InstallFaults&)> install;
  std::function<bool()> is_old;
  std::function<void()> install_again;
};

struct CutOffRuns {
  int old_seen = 0;
  int new_seen = 0;
};

// Runs the install cut off at its first step, then at its second, and so on until it runs
// to its end, each time over a fresh earlier install, with the following install after each
// cut-off run. How many runs left the earlier install, and how many the new one.
inline CutOffRuns cut_off_at_every_step(const CutOffInstall& test) {
  CutOffRuns runs;
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    test.plant_old();
    const bool killed = install_killed_at(n, test.install);
    ++(test.is_old() ? runs.old_seen : runs.new_seen);
    if (::testing::Test::HasFatalFailure() || !killed) return runs;
    test.install_again();
  }
}

}  // namespace ubo::games::testing
