#include "platform/system/this_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace ubo::platform {
namespace {

TEST(ThisProcessTest, TheIdIsTheProcesssOwn) {
  EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(::getpid()));
}

TEST(ThisProcessDeathTest, AnImmediateExitEndsWithTheCodeAndSkipsExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(99); });
        exit_immediately(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace ubo::platform
