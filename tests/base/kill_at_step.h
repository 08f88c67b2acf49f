// Work cut off by the end of its process at one of its steps, for tests of what a kill leaves
// on disk: the work runs in a child process whose step hook ends it with _exit (nothing is
// tidied up, no destructor runs), and the test then looks at the files.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace ubo::testing {

using StepHook = std::function<void(int step)>;

// Runs `work` in a child process with a hook that ends the child at step `n`: true when it
// ended there, false when the work ran to its end. Work that fails ends the child with
// _exit(1), which fails the test.
inline bool killed_at_step(int n, const std::function<void(const StepHook&)>& work) {
  constexpr int killed = 86;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    work([n](int step) {
      if (step == n) ::_exit(killed);
    });
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == killed))
      << "the work failed in the child: " << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == killed;
}

}  // namespace ubo::testing
