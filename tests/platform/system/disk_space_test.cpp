/*
 * Checks that the volume and free space reported for a path are those of the deepest part of it
 * that exists, with stat's device number as the reference.
 */
#include "platform/system/disk_space.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/temp_folder.h"

namespace ubo::platform {
namespace {

namespace fs = std::filesystem;

class DiskSpaceTest : public testing::TempFolderTest {};

std::uint64_t device_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<std::uint64_t>(st.st_dev);
}

TEST_F(DiskSpaceTest, APathThatDoesNotExistYetCountsOnItsNearestExistingFolder) {
  put(dir_ / "file", "x");
  const std::uint64_t capacity = fs::space(dir_).capacity;
  const struct {
    fs::path path;
    fs::path measured;  // where the answer comes from
  } cases[] = {
      {dir_, dir_},
      {dir_ / "file", dir_ / "file"},
      {dir_ / "missing", dir_},
      {dir_ / "missing/deeper/still", dir_},
      {dir_ / "file/below/a/file", dir_ / "file"},
      {"/proc/self", "/proc/self"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto space = disk_space(c.path);
    ASSERT_TRUE(space) << space.error();
    EXPECT_EQ(space->volume, device_of(c.measured));
    // The capacity was read for the temporary folder's volume, so it bounds nothing in /proc, a
    // virtual filesystem with no disk space to offer.
    if (c.measured != "/proc/self") {
      EXPECT_GT(space->available, 0u);
      EXPECT_LE(space->available, capacity);
    }
  }
  EXPECT_NE(disk_space(dir_)->volume, disk_space("/proc/self")->volume);
}

TEST_F(DiskSpaceTest, APathThatCannotBeExaminedIsAnError) {
  // The link points at itself, so resolving anything below it fails with ELOOP, 40 on Linux.
  // Unlike a missing name, this must not be answered from a parent folder.
  fs::create_symlink(dir_ / "loop", dir_ / "loop");
  auto space = disk_space(dir_ / "loop/below");
  ASSERT_FALSE(space);
  EXPECT_EQ(space.error(), "Too many levels of symbolic links (os error 40)");
}

}  // namespace
}  // namespace ubo::platform
