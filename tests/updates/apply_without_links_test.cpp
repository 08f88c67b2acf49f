// Applies on a file system that gives no second names and has no rename that refuses to
// replace (exFAT, FAT, many through FUSE): the file layer's hook answers for the system as
// such a file system does, a second name with EPERM and both renames with EINVAL, in every
// call that the apply hands ApplyTiming::faults, so that each old file is moved aside by a
// look and a plain rename where it would have been given a second name. The files carry no
// links or modes, which such a file system has not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "base/digest.h"
#include "base/fs.h"
#include "base/kill_at_step.h"
#include "base/temp_folder.h"
#include "base/tree_snapshot.h"
#include "updates/apply.h"
#include "updates/apply_journal.h"
#include "updates/content_manifest.h"
#include "updates/receipts.h"

namespace ubo::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Tree = std::map<std::string, std::string>;

// How such a file system answers the calls it lacks.
const base::FileFaults without_links{[](base::FileStep step) {
  return step == base::FileStep::hard_link                ? EPERM
         : step == base::FileStep::no_replace_or_exchange ? EINVAL
                                                          : 0;
}};

// An apply of replacements, a new file in new folders and a removal, beside a backup name of
// the user's own, over an old version with its receipt.
class ApplyWithoutLinksTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    res_ = dir_ / "res";
    staging_ = dir_ / "staging";
    fs::create_directories(staging_);
    timing_.sleep = [](std::chrono::milliseconds) {};
    timing_.faults = &without_links;
    m_.version = "2";
    m_.files = {staged("bin/app.exe", "new app"), staged("a.txt", "new a"),
                staged("new/deep/c.txt", "c"), staged("same/one.dat", "same"),
                staged("same/two.dat", "same")};
    for (const auto& f : m_.files)
      plan_.downloads.push_back(
          PlannedFile{f.path, f.sha256, f.size, "", std::nullopt, std::nullopt});
    plan_.version = m_.version;
    plan_.removals = {"mods/gone/x.js"};
    blobs_ = testing::file_tree(staging_);
    plant_old();
    old_ = tree();
  }
  void file(const std::string& rel, const std::string& bytes) {
    fs::create_directories((res_ / rel).parent_path());
    put(res_ / rel, bytes);
  }
  ManifestFile staged(const std::string& path, const std::string& content) {
    put(staging_ / base::sha256_hex(content), content);
    return ManifestFile{path, base::sha256_hex(content), content.size(), std::nullopt};
  }
  void plant_old() {
    fs::remove_all(res_);
    fs::create_directories(res_);
    file("bin/app.exe", "old app");
    file("a.txt", "old a");
    file("a.txt.bak", "the user's own backup");
    file("same/one.dat", "old one");
    file("keep.txt", "untouched");
    file("mods/gone/x.js", "x");
    file("mods/keep.js", "k");
    file("content-state.json",
         "{\n  \"version\": \"1\",\n  \"source_built_at\": null,\n  \"files\": {}\n}");
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    for (const auto& [name, bytes] : blobs_) put(staging_ / name, bytes);
  }
  Tree tree() const { return testing::file_tree(res_); }
  // The new version as the apply leaves it, with the receipt of the files as they stand.
  Tree new_tree() const {
    Tree t = old_;
    t.erase("mods/gone");
    t.erase("mods/gone/x.js");
    t["bin/app.exe"] = "new app";
    t["a.txt"] = "new a";
    t["new"] = "/";
    t["new/deep"] = "/";
    t["new/deep/c.txt"] = "c";
    t["same/one.dat"] = "same";
    t["same/two.dat"] = "same";
    t["content-state.json"] = json::encode_pretty(build_receipt(m_, res_, SyncChannel::content()));
    return t;
  }
  Status apply() {
    return apply_staged({}, SyncChannel::content(), m_, res_, plan_, staging_, timing_);
  }
  // The apply in a child that its step hook ends at step `n`: true when it ended there.
  bool apply_killed_at(int n) {
    return ubo::testing::killed_at_step(n, [this](const std::function<void(int)>& at_step) {
      ApplyTiming timing = timing_;
      timing.at_step = at_step;
      if (!apply_staged({}, SyncChannel::content(), m_, res_, plan_, staging_, timing).ok())
        ::_exit(1);
    });
  }
  // The settle of the next start or update command, with the same file system.
  std::vector<std::string> recover() {
    std::vector<std::string> lines;
    (void)recover_interrupted_apply(
        res_, SyncChannel::content(), [&lines](std::string_view line) { lines.emplace_back(line); },
        timing_);
    return lines;
  }
  fs::path journal_file() const { return journal_path(res_, SyncChannel::content()); }

  fs::path res_, staging_;
  ApplyTiming timing_;
  ContentManifest m_;
  SyncPlan plan_;
  Tree blobs_, old_;
};

TEST_F(ApplyWithoutLinksTest, TheNewVersionTakesThePlaceOfTheOldOne) {
  ASSERT_TRUE(apply().ok());
  EXPECT_EQ(tree(), new_tree());
  EXPECT_FALSE(fs::exists(staging_));
}

// Cut off at each of its steps, the apply leaves, once the next start has settled its journal,
// the old version whole (and its blobs staged, so that it can run again) or the new one, and
// nothing of its own beside them.
TEST_F(ApplyWithoutLinksTest, AKillAtEveryStepLeavesTheOldVersionOrTheNewOne) {
  int old_seen = 0, new_seen = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    plant_old();
    const bool killed = apply_killed_at(n);
    const bool journal = fs::exists(journal_file());
    const auto lines = recover();
    EXPECT_FALSE(fs::exists(journal_file()));
    if (!killed) {
      EXPECT_THAT(lines, IsEmpty());
      EXPECT_EQ(tree(), new_tree());
      EXPECT_FALSE(fs::exists(staging_));
      break;
    }
    if (tree() == old_) {
      ++old_seen;
      EXPECT_EQ(testing::file_tree(staging_), blobs_);
      if (journal) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], ::testing::StartsWith(
                                  "[content] an interrupted apply of v2 was rolled back ("));
      } else {
        EXPECT_THAT(lines, IsEmpty());
      }
      // The same apply run again after the undo puts the new version in place whole.
      ASSERT_TRUE(apply().ok());
    } else if (journal) {
      ++new_seen;
      EXPECT_THAT(lines, ElementsAre("[content] an interrupted apply of v2 was finished"));
    } else {
      ++new_seen;
    }
    EXPECT_EQ(tree(), new_tree());
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(old_seen, 1);
  EXPECT_GT(new_seen, 1);
}

}  // namespace
}  // namespace ubo::updates
