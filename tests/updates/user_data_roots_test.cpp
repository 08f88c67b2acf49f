// The channels keep out of the folders of the resource folder that hold the user's own data:
// a signed manifest that installs into one, or manages one and so would remove what it does
// not list, is refused by the check, the download and the apply before any blob is asked for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "services/service_fixture.h"
#include "updates/channel_fixture.h"
#include "updates/channel_steps.h"
#include "updates/proxy.h"

namespace ubo::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class UserDataRootsTest : public services::testing::ServiceTest, public testing::SignedChannel {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    set_proxy_settings("off", "");
    fs::create_directories(root_ / "tmp");
    use_temp_dir(root_ / "tmp");
    cmd_.content = seams_c_;
    cmd_.services = seams_;
    cmd_.progress = sink();
    cmd_.apply.sleep = [](std::chrono::milliseconds) {};
    // A player's save, a world of the core, a game's settings, and a mod beside them.
    put(resources_ / "data-sims4" / "saves" / "slot.save", "the player's save");
    put(resources_ / "data-core" / "worlds" / "w.db", "a world");
    put(resources_ / "data" / "config.json", "settings");
    put(resources_ / "mods" / "data-sims4" / "old.txt", "an old file of the content");
  }
  void TearDown() override {
    set_proxy_settings("", "");
    ServiceTest::TearDown();
  }

  // Every file of the resource folder with the digest of its bytes.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(resources_))
      if (entry.is_regular_file())
        out[fs::relative(entry.path(), resources_).generic_string()] =
            base::sha256_hex(slurp(entry.path()));
    return out;
  }
  // The targets asked for since the count given, and of those the blobs.
  std::vector<std::string> targets_since(std::size_t count) {
    const auto all = targets();
    return {all.begin() + static_cast<std::ptrdiff_t>(count), all.end()};
  }
  std::vector<std::string> blob_requests(std::size_t count) {
    std::vector<std::string> out;
    for (const auto& target : targets_since(count))
      if (target.find("manifest.json") == std::string::npos) out.push_back(target);
    return out;
  }

  // The error of each step, empty for one that succeeded.
  struct Steps {
    std::string checked, downloaded, applied;
  };
  template <class T>
  static std::string error_of(const Result<T>& result) {
    return result.ok() ? std::string() : result.error();
  }
  Steps run_content() {
    Steps out;
    out.checked = error_of(check_content_update(app(), cmd_));
    out.downloaded = error_of(download_content_update(app(), sync_, cmd_));
    out.applied = error_of(apply_content_update(app(), cmd_));
    return out;
  }
  Steps run_pack() {
    const std::string base = server_.url("/packs/sims4/");
    Steps out;
    out.checked = error_of(pack_check(app(), "sims4", base, "", cmd_));
    out.downloaded = error_of(pack_download(app(), packs_, "sims4", base, "", cmd_));
    out.applied = error_of(pack_apply(app(), "sims4", base, "", cmd_));
    return out;
  }

  ContentSyncState sync_;
  PackSyncState packs_;
  ContentCommandSeams cmd_;
};

// A manifest as the content channel or the sims4 pack would sign it: one file to install, one
// root to manage.
struct Case {
  std::string name;
  bool pack;
  std::string file, root, error;
};

TEST_F(UserDataRootsTest, AManifestThatReachesUserDataChangesNothingAndAsksForNoBlob) {
  const std::vector<Case> cases = {
      {"a game's data folder managed", false, "content/a.txt", "data-sims4/",
       "content manifest manages an unsafe root: data-sims4/"},
      {"the core's, in another case", false, "content/a.txt", "Data-Core/",
       "content manifest manages an unsafe root: Data-Core/"},
      {"a folder below it", false, "content/a.txt", "DATA-SIMS4/saves/",
       "content manifest manages an unsafe root: DATA-SIMS4/saves/"},
      {"the folder as a file root", false, "content/a.txt", "data-core",
       "content manifest manages an unsafe root: data-core"},
      {"a game whose folder is plain data", false, "content/a.txt", "data/",
       "content manifest manages an unsafe root: data/"},
      {"a file written over a save", false, "data-sims4/saves/slot.save", "content/",
       "content manifest lists an unsafe path: data-sims4/saves/slot.save"},
      {"a pack", true, "data-sims4/saves/slot.save", "mods/sims4/",
       "pack sims4 lists a file outside its roots: data-sims4/saves/slot.save"},
  };
  const auto before = files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t asked = server_.requests().size();
    auto m = manifest();
    if (c.pack) m.game = "sims4";
    add_file(m, c.file, "new bytes");
    m.managed_roots = {c.root};
    publish(m, c.pack ? "/packs/sims4/" : "/content/");
    const Steps got = c.pack ? run_pack() : run_content();
    EXPECT_EQ(got.checked, c.error);
    EXPECT_EQ(got.downloaded, c.error);
    EXPECT_EQ(got.applied, c.error);
    EXPECT_THAT(blob_requests(asked), IsEmpty());
    EXPECT_EQ(targets_since(asked).size(), 6u);  // the manifest and its signature, for each step
    EXPECT_EQ(files(), before);
    EXPECT_FALSE(fs::exists(tmp_ / "ubo-update"));
  }
  EXPECT_THAT(events_, IsEmpty());
  EXPECT_THAT(statuses(), IsEmpty());
}

// The same steps with a folder that only shares the name's start, or a folder of that name
// further down: the blob is fetched, installed, and the unlisted file there removed, while
// the user's data stays.
TEST_F(UserDataRootsTest, FoldersThatOnlyLookLikeUserDataAreUpdated) {
  for (const std::string root : {"data-sims4x/", "mods/data-sims4/"}) {
    SCOPED_TRACE(root);
    put(resources_ / root / "old.txt", "an old file of the content");
    auto m = manifest();
    add_file(m, root + "a.txt", "new bytes " + root);
    m.managed_roots = {root};
    publish(m);
    const std::size_t asked = server_.requests().size();
    const Steps got = run_content();
    ASSERT_EQ(got.checked, "");
    ASSERT_EQ(got.downloaded, "");
    ASSERT_EQ(got.applied, "");
    EXPECT_THAT(blob_requests(asked), ::testing::Contains(HasSubstr(m.files[0].sha256)));
    EXPECT_EQ(slurp(resources_ / root / "a.txt"), "new bytes " + root);
    EXPECT_FALSE(fs::exists(resources_ / root / "old.txt"));
  }
  EXPECT_EQ(slurp(resources_ / "data-sims4" / "saves" / "slot.save"), "the player's save");
  EXPECT_EQ(slurp(resources_ / "data-core" / "worlds" / "w.db"), "a world");
  EXPECT_EQ(slurp(resources_ / "data" / "config.json"), "settings");
}

}  // namespace
}  // namespace ubo::updates
