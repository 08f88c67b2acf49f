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
    const base::TreeFaults folders{[&](base::TreeStep, const std::filesystem::path&) {
      return at_step();
    }};
    ::_exit(install(InstallFaults{&files, &folders}) ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == killed_exit))
      << "the install failed or crashed: " << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == killed_exit;
}

}  // namespace ubo::games::testing
