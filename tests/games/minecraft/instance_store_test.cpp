/*
 * Checks the small JSON file that remembers Minecraft folders the user has added. The tests write
 * a store by hand or through remember_minecraft_dir, then read it back as a list or byte for byte.
 * Reading turns a damaged store into an empty list, and a failed write ends in one line on stderr,
 * so neither stops the caller. The last test covers where the file lies, which follows the
 * environment and may be nowhere.
 */
#include "games/minecraft/instance_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/temp_folder.h"
#include "platform/framework/app.h"

namespace ubo::games::minecraft {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class McInstanceStoreTest : public ubo::testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    fs::create_directories(dir_ / "data");
  }
  fs::path store() const { return dir_ / "data" / "mc_instances.json"; }
};

TEST_F(McInstanceStoreTest, DamagedOrForeignStoresReadAsEmpty) {
  // One bad part discards the whole list: an item that is no string, the key given twice, a byte
  // order mark or a byte that is no UTF-8. Unknown members are ignored. A top-level array is read
  // by position, so [["a"]] gives "a".
  const std::pair<const char*, Strings> cases[] = {
      {R"({"added":["D:/mc/","/x"],"other":{"deep":[1]}})", {"D:/mc/", "/x"}},
      {R"({})", {}},
      {R"({"added":[1]})", {}},
      {R"({"added":"x"})", {}},
      {R"({"added":["a"],"added":["b"]})", {}},
      {R"({"added":["a"])", {}},
      {"\xef\xbb\xbf{\"added\":[\"a\"]}", {}},
      {"{\"added\":[\"\xff\"]}", {}},
      {"[[\"a\"]]", {"a"}},
  };
  for (const auto& [text, added] : cases) {
    SCOPED_TRACE(text);
    put(store(), text);
    EXPECT_EQ(load_mc_instance_dirs(store()), added);
  }
  fs::remove(store());
  EXPECT_EQ(load_mc_instance_dirs(store()), Strings{});
  EXPECT_EQ(load_mc_instance_dirs(std::nullopt), Strings{});
  fs::create_directory(store());  // a folder where the file should be
  EXPECT_EQ(load_mc_instance_dirs(store()), Strings{});
}

TEST_F(McInstanceStoreTest, RememberAppendsUnlessTheKeyIsKnown) {
  remember_minecraft_dir(store(), "D:/mc/");
  // The folder is stored as it was spelled, trailing slash included.
  EXPECT_EQ(slurp(store()), "{\n  \"added\": [\n    \"D:/mc/\"\n  ]\n}");

  put(store(), R"({"added":["c:/games/mc"],"unknown":true})");
  // Folders are compared by a key with forward slashes and no regard to case: C:\Games\MC and
  // c:/games/mc are the same. Nothing is written then, which is why the "unknown" member survives.
  remember_minecraft_dir(store(), "C:\\Games\\MC");
  EXPECT_EQ(slurp(store()), R"({"added":["c:/games/mc"],"unknown":true})");  // untouched

  // A new folder makes the file be written afresh from the list alone, so "unknown" is gone
  // afterwards.
  remember_minecraft_dir(store(), "/home/ann/.minecraft");
  EXPECT_EQ(slurp(store()),
            "{\n  \"added\": [\n    \"c:/games/mc\",\n    \"/home/ann/.minecraft\"\n  ]\n}");
  EXPECT_EQ(names(dir_ / "data"), Strings{"mc_instances.json"});  // no temporary left

  put(store(), R"({"added":[7]})");  // damaged: replaced by the new folder alone
  remember_minecraft_dir(store(), "/new");
  EXPECT_EQ(load_mc_instance_dirs(store()), Strings{"/new"});
}

TEST_F(McInstanceStoreTest, AFirstRunMakesTheFolderAndAWriteThatFailsIsOneLine) {
  // No app data directory yet: it is made, and the folder remembered.
  const fs::path first = dir_ / "not-yet" / "deeper" / "mc_instances.json";
  ::testing::internal::CaptureStderr();
  remember_minecraft_dir(first, "/mc");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(load_mc_instance_dirs(first), Strings{"/mc"});

  // A file where the directory must go.
  put(dir_ / "a-file", "x");
  // A path that runs through a regular file fails with ENOTDIR, and the line on stderr must carry
  // the text of that error.
  const fs::path blocked = dir_ / "a-file" / "mc_instances.json";
  ::testing::internal::CaptureStderr();
  remember_minecraft_dir(blocked, "/mc");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[mc-instances] could not write " + blocked.string() + ": " +
                     base::os_error_text(ENOTDIR) + "\n");
  EXPECT_EQ(slurp(dir_ / "a-file"), "x");

  // A folder where the store file must go: the replacing rename fails.
  fs::create_directories(dir_ / "d" / "mc_instances.json" / "inner");
  ::testing::internal::CaptureStderr();
  // A file cannot be renamed over a directory. The error text is not compared here, only the start
  // of the line and that there is just one.
  remember_minecraft_dir(dir_ / "d" / "mc_instances.json", "/mc");
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[mc-instances] could not write " +
                              (dir_ / "d" / "mc_instances.json").string() + ": "))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(names(dir_ / "d"), Strings{"mc_instances.json"});  // no temporary left

  ::testing::internal::CaptureStderr();
  // No path means there is nowhere to store, and that is no error: no line is printed.
  remember_minecraft_dir(std::nullopt, "/mc");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(McInstanceStoreTest, ThePathFollowsTheAppDataDirectoryWithoutMakingIt) {
  ubo::testing::ScopedEnv env;
  env.set("APPDATA", (dir_ / "roaming").string());
  platform::App app("com.ubo.launcher");
  EXPECT_EQ(mc_instances_path(app), dir_ / "roaming" / "com.ubo.launcher" / "mc_instances.json");
  // Asking for the path must not create the directory; that is left to the first write.
  EXPECT_FALSE(fs::exists(dir_ / "roaming"));

  // The same app object now gives no path, so the environment is read at each call and not kept
  // from construction.
  env.unset("APPDATA").unset("XDG_DATA_HOME").unset("HOME");
  EXPECT_EQ(mc_instances_path(app), std::nullopt);
}

}  // namespace
}  // namespace ubo::games::minecraft
