/*
 * Checks that ensure_private_folder creates a missing folder with access for its owner alone, and
 * accepts an existing one only if it is a real folder, owned by this user and not writable by
 * others. Each refusal is set up so that just one of these conditions fails, which ties it to its
 * own message.
 */
#include "platform/system/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/temp_folder.h"

namespace ubo::platform {
namespace {

namespace fs = std::filesystem;

class PrivateFolderTest : public testing::TempFolderTest {};

TEST_F(PrivateFolderTest, AMissingFolderIsMadeForThisUserAlone) {
  // The parent "tmp" is missing as well, so both levels have to be made.
  const fs::path folder = dir_ / "tmp" / "ubo-update";
  ASSERT_TRUE(ensure_private_folder(folder).ok());
  struct stat st {};
  // lstat does not follow links, so the mode is that of the entry itself.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // A folder of this user's that others cannot write in is taken as it is.
  fs::permissions(folder,
                  fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::add);
  // The mode is now 0755: read and search were added for the others, but not write.
  EXPECT_TRUE(ensure_private_folder(folder).ok());
}

TEST_F(PrivateFolderTest, FoldersOthersCouldChangeAreRefused) {
  const fs::path open = dir_ / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  const fs::path real = dir_ / "real";
  fs::create_directory(real, open);
  // Creating real with open as its model copies the wide permissions. Narrowed to 0700, the target
  // would pass by itself, so only the link can cause the refusal.
  fs::permissions(real, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(real, dir_ / "link");
  put(dir_ / "file", "");
  const fs::path foreign = dir_ / "foreign";
  fs::create_directory(foreign);
  fs::permissions(foreign, fs::perms::owner_all, fs::perm_options::replace);
  // A group of -1 leaves the group as it is; only the owner changes.
  const bool can_give_away =
      ::lchown(foreign.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)) == 0;

  struct Case {
    fs::path folder;
    std::string error;
  };
  std::vector<Case> cases = {
      {open, open.string() + " can be written by other users"},
      {dir_ / "link", (dir_ / "link").string() + " is not a folder"},
      {dir_ / "file", (dir_ / "file").string() + " is not a folder"},
  };
  if (can_give_away) cases.push_back({foreign, foreign.string() + " belongs to another user"});
  for (const auto& c : cases) {
    auto got = ensure_private_folder(c.folder);
    ASSERT_FALSE(got.ok()) << c.folder;
    EXPECT_EQ(got.error(), c.error);
  }
  // Giving a folder away needs the right to; the test machines run as root.
  EXPECT_TRUE(can_give_away || ::geteuid() != 0);
}

}  // namespace
}  // namespace ubo::platform
