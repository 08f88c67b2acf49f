/*
 * Checks where the user's folders are looked up: an environment variable wins over the
 * user-dirs.dirs file in the config folder, which wins over a default name under HOME. The fixture
 * points HOME and the config folder into a temporary folder and unsets the overriding variables,
 * so the machine's own settings can't leak in.
 */
#include "platform/folders/known_folders.h"

#include <gtest/gtest.h>

#include "base/scoped_env.h"
#include "base/temp_folder.h"

namespace ubo::platform {
namespace {

class KnownFoldersTest : public ubo::testing::TempFolderTest {
 protected:
  void SetUp() override {
    // Must come first, since the paths below are built from dir_.
    TempFolderTest::SetUp();
    env_.set("HOME", (dir_ / "home").string())
        .unset("XDG_DOCUMENTS_DIR")
        .unset("XDG_DOWNLOAD_DIR")
        .unset("XDG_DESKTOP_DIR")
        .unset("USERPROFILE")
        .set("XDG_CONFIG_HOME", (dir_ / "config").string());
    // Only the config folder is created; "home" is not, so the lookups must answer without the
    // folder existing.
    std::filesystem::create_directories(dir_ / "config");
  }
  ubo::testing::ScopedEnv env_;
};

TEST_F(KnownFoldersTest, HomeFoldersWhenNothingElseSays) {
  EXPECT_EQ(documents_dir(), dir_ / "home" / "Documents");
  EXPECT_EQ(downloads_dir(), dir_ / "home" / "Downloads");
  EXPECT_EQ(desktop_dir(), dir_ / "home" / "Desktop");
  EXPECT_EQ(user_profile_dir(), dir_ / "home");
}

TEST_F(KnownFoldersTest, UserDirsFileThenVariablesWin) {
  put(dir_ / "config" / "user-dirs.dirs",
      "# written by the desktop\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
      "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n"
      "XDG_DESKTOP_DIR=\"relative\"\n");
  EXPECT_EQ(documents_dir(), dir_ / "home" / "Dokumente");
  EXPECT_EQ(downloads_dir(), std::filesystem::path("/srv/downloads"));
  EXPECT_EQ(desktop_dir(), dir_ / "home" / "Desktop");  // a relative value does not count
  // The file still names Dokumente here, which shows that the variable takes precedence.
  env_.set("XDG_DOCUMENTS_DIR", "/data/docs").set("USERPROFILE", "/users/me");
  EXPECT_EQ(documents_dir(), std::filesystem::path("/data/docs"));
  EXPECT_EQ(user_profile_dir(), std::filesystem::path("/users/me"));
}

TEST_F(KnownFoldersTest, NoHomeNoFolders) {
  env_.unset("HOME");
  EXPECT_FALSE(documents_dir());
  EXPECT_FALSE(downloads_dir());
  EXPECT_FALSE(user_profile_dir());
}

}  // namespace
}  // namespace ubo::platform
