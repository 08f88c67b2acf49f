#include "platform/system/exit_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/system/this_process.h"

namespace ubo::platform {
namespace {

class ExitSignalDeathTest : public ::testing::TestWithParam<int> {};

TEST_P(ExitSignalDeathTest, IsTakenByItsOwnThreadAndRunsTheCallback) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int sig = GetParam();
  EXPECT_EXIT(
      {
        hold_exit_signals();
        on_exit_signal([] {
          std::fputs("exit requested\n", stderr);
          exit_immediately(3);
        });
        // The signal is held in this thread, so it reaches the taking thread alone; without
        // that thread the default action would end the process by the signal.
        ::kill(::getpid(), sig);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      ::testing::ExitedWithCode(3), "exit requested");
}

INSTANTIATE_TEST_SUITE_P(Signals, ExitSignalDeathTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "Interrupt" : "Terminate");
                         });

}  // namespace
}  // namespace ubo::platform
