#include "updates/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/temp_folder.h"
#include "base/tree_snapshot.h"
#include "updates/content_manifest.h"
#include "updates/receipts.h"

namespace ubo::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using Tree = std::map<std::string, std::string>;

class ApplyTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    res_ = dir_ / "res";
    staging_ = dir_ / "staging";
    fs::create_directories(res_);
    fs::create_directories(staging_);
    timing_.sleep = [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); };
    sink_ = [this](const SyncChannel& channel, const SyncProgress& p) {
      events_.push_back(fmt::format("{} {} {}/{} {}", channel.name, p.status, p.files_done, p.files_total, p.current_file));
      EXPECT_EQ(p.bytes_total, 0u);
      EXPECT_EQ(p.bytes_done, 0u);
    };
  }
  void file(const std::string& rel, const std::string& bytes) {
    fs::create_directories((res_ / rel).parent_path());
    put(res_ / rel, bytes);
  }
  // A manifest file whose blob is staged.
  ManifestFile staged(const std::string& path, const std::string& content) {
    put(staging_ / base::sha256_hex(content), content);
    return ManifestFile{path, base::sha256_hex(content), content.size(), std::nullopt};
  }
  Status apply(const ContentManifest& m, const SyncPlan& plan, const SyncChannel& channel = SyncChannel::content()) {
    return apply_staged(sink_, channel, m, res_, plan, staging_, timing_);
  }
  static SyncPlan plan_of(const ContentManifest& m, std::vector<std::string> removals = {}) {
    SyncPlan plan;
    plan.version = m.version;
    for (const auto& f : m.files) plan.downloads.push_back(PlannedFile{f.path, f.sha256, f.size, "", std::nullopt, std::nullopt});
    plan.removals = std::move(removals);
    return plan;
  }

  fs::path res_, staging_;
  ApplyTiming timing_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<std::string> events_;
  ProgressSink sink_;
};

TEST_F(ApplyTest, UpdatesAndRemovalsThenTheReceipt) {
  file("bin/old.exe", "old exe");
  file("bin/keep.txt", "unchanged");
  file("mods/core/gone/deep/x.js", "x");
  file("mods/core/stays.js", "s");
  file("a.exe.bak", "a stale backup of an earlier run");
  file("a.exe", "old a");
  ContentManifest m;
  m.version = "2026.12.1";
  m.files = {staged("bin/old.exe", "new exe"), staged("a.exe", "new a"), staged("new/dir/b.dll", "b")};
  const auto plan = plan_of(m, {"mods/core/gone/deep/x.js", "already/gone.txt"});
  ASSERT_TRUE(apply(m, plan).ok());
  auto tree = testing::file_tree(res_);
  const std::string receipt = tree.at("content-state.json");
  tree.erase("content-state.json");
  EXPECT_EQ(tree, (Tree{{"a.exe", "new a"},
                        {"bin", "/"},
                        {"bin/keep.txt", "unchanged"},
                        {"bin/old.exe", "new exe"},
                        {"mods", "/"},
                        {"mods/core", "/"},
                        {"mods/core/stays.js", "s"},
                        {"new", "/"},
                        {"new/dir", "/"},
                        {"new/dir/b.dll", "b"}}));
  EXPECT_FALSE(fs::exists(staging_));
  auto written = load_receipt(res_, SyncChannel::content());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->version, "2026.12.1");
  EXPECT_EQ(written->files.size(), 3u);
  EXPECT_EQ(written->files.at("a.exe").mtime, file_mtime_seconds(res_ / "a.exe"));
  EXPECT_THAT(events_, ElementsAre("content applying 0/5 bin/old.exe", "content applying 1/5 a.exe",
                                   "content applying 2/5 new/dir/b.dll", "content cleaning 3/5 mods/core/gone/deep/x.js",
                                   "content cleaning 4/5 already/gone.txt"));
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(ApplyTest, RemovalsOnlyPruneUpToTheResourceFolder) {
  file("only/child/x", "x");
  ContentManifest m;
  m.version = "1";
  ASSERT_TRUE(apply(m, plan_of(m, {"only/child/x"}), SyncChannel::pack(PackLink{"sims3", "", ""})).ok());
  EXPECT_EQ(testing::file_tree(res_), (Tree{{".ubo-pack-sims3.json", slurp(res_ / ".ubo-pack-sims3.json")}}));
  EXPECT_THAT(events_, ElementsAre("sims3 cleaning 0/1 only/child/x"));
  EXPECT_TRUE(fs::is_directory(res_));
}

struct FailureCase {
  std::string name;
  std::function<void(ApplyTest&)> arrange;
  std::string error;
  int pauses;  // waits between the tries of the failing step
};

TEST_F(ApplyTest, AFailureInTheMiddleRestoresTheOldFiles) {
  file("one.dll", "old one");
  file("two.dll", "old two");
  file("three.dll", "old three");
  file("four.dll", "old four");
  file("blocker", "a file where a folder must go");
  const Tree before = testing::file_tree(res_);
  ContentManifest m;
  m.version = "2";
  m.files = {staged("one.dll", "new one"), staged("two.dll", "new two"), staged("three.dll", "new three"),
             staged("four.dll", "new four")};
  const std::vector<std::pair<std::string, std::function<void()>>> breaks = {
      {"install three.dll failed: Is a directory (os error 21)",
       [&] {
         fs::remove(staging_ / m.files[2].sha256);
         fs::create_directories(staging_ / m.files[2].sha256 / "x");
       }},
      {"backup three.dll failed: Is a directory (os error 21)", [&] { fs::create_directories(res_ / "three.dll.bak" / "x"); }},
  };
  for (const auto& [error, arrange] : breaks) {
    SCOPED_TRACE(error);
    arrange();
    pauses_.clear();
    auto result = apply(m, plan_of(m));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), error);
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(300)));
    auto tree = testing::file_tree(res_);
    std::erase_if(tree, [](const auto& e) { return e.first.starts_with("three.dll.bak"); });
    EXPECT_EQ(tree, before);
    EXPECT_TRUE(fs::exists(staging_));
    EXPECT_FALSE(fs::exists(res_ / "content-state.json"));
    fs::remove_all(res_ / "three.dll.bak");
    fs::remove_all(staging_ / m.files[2].sha256);
    put(staging_ / m.files[2].sha256, "new three");
  }

  // A file where a parent folder must go.
  ContentManifest nested;
  nested.version = "3";
  nested.files = {staged("one.dll", "new one"), staged("blocker/inner.dll", "inner")};
  auto result = apply(nested, plan_of(nested));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "create dir for blocker/inner.dll: Not a directory (os error 20)");
  EXPECT_EQ(testing::file_tree(res_), before);
}

TEST_F(ApplyTest, AFolderAtTheTargetIsMovedAsideAndReplaced) {
  file("target.dll/leftover.txt", "x");
  ContentManifest m;
  m.version = "1";
  m.files = {staged("target.dll", "file now")};
  ASSERT_TRUE(apply(m, plan_of(m)).ok());
  auto tree = testing::file_tree(res_);
  tree.erase("content-state.json");
  EXPECT_EQ(tree, (Tree{{"target.dll", "file now"}}));
}

TEST_F(ApplyTest, AFailedReceiptWriteKeepsTheFilesAndTheStaging) {
  fs::create_directories(res_ / "content-state.json" / "x");
  ContentManifest m;
  m.version = "1";
  m.files = {staged("a.dll", "a")};
  auto result = apply(m, plan_of(m));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(slurp(res_ / "a.dll"), "a");
  EXPECT_TRUE(fs::exists(staging_));
}

TEST_F(ApplyTest, TargetsThroughALinkAreNeverWritten) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  put(outside / "x.dll", "outside");
  fs::create_symlink(outside, res_ / "door");
  file("first.dll", "old first");
  ContentManifest m;
  m.version = "1";
  m.files = {staged("first.dll", "new first"), staged("door/x.dll", "pwned")};
  auto result = apply(m, plan_of(m, {"door/x.dll"}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "install door/x.dll failed: the path passes through a symbolic link");
  EXPECT_EQ(slurp(outside / "x.dll"), "outside");
  EXPECT_EQ(slurp(res_ / "first.dll"), "old first");
  // A removal through the link is skipped.
  m.files.pop_back();
  ASSERT_TRUE(apply(m, plan_of(m, {"door/x.dll"})).ok());
  EXPECT_EQ(slurp(outside / "x.dll"), "outside");
}

}  // namespace
}  // namespace ubo::updates
