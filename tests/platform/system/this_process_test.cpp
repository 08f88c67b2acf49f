#include "platform/system/this_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/time.h"

namespace ubo::platform {
namespace {

TEST(ThisProcessTest, TheIdIsTheProcesssOwn) {
  EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(::getpid()));
}

// The start is read from the clock that stamps files, so nothing the process writes is
// stamped earlier; what the start is compared with here is a file written now.
TEST(ThisProcessTest, TheStartIsNoLaterThanAnyFileTheProcessWrites) {
  const auto started = process_start_time();
  EXPECT_EQ(process_start_time(), started);
  const auto path =
      std::filesystem::temp_directory_path() / ("ubo-this-process-" + std::to_string(::getpid()));
  std::ofstream(path) << "written after the start";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::filesystem::remove(path);
  EXPECT_LE(started, base::unix_time_point(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  EXPECT_GT(started, base::unix_time_point(0, 0));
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
