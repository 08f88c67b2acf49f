#include "updates/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/digest.h"
#include "base/fs.h"
#include "base/kill_at_step.h"
#include "base/parallel.h"
#include "base/temp_folder.h"
#include "base/time.h"
#include "base/tree_snapshot.h"
#include "updates/apply_journal.h"
#include "updates/content_manifest.h"
#include "updates/receipts.h"

namespace ubo::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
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
      events_.push_back(fmt::format("{} {} {}/{} {}", channel.name, p.status, p.files_done,
                                    p.files_total, p.current_file));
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
  Status apply(const ContentManifest& m, const SyncPlan& plan,
               const SyncChannel& channel = SyncChannel::content()) {
    return apply_staged(sink_, channel, m, res_, plan, staging_, timing_);
  }
  static SyncPlan plan_of(const ContentManifest& m, std::vector<std::string> removals = {}) {
    SyncPlan plan;
    plan.version = m.version;
    for (const auto& f : m.files)
      plan.downloads.push_back(
          PlannedFile{f.path, f.sha256, f.size, "", std::nullopt, std::nullopt});
    plan.removals = std::move(removals);
    return plan;
  }
  Tree tree() const { return testing::file_tree(res_); }
  // The lines of recover_interrupted_apply.
  std::vector<std::string> recover(const SyncChannel& channel = SyncChannel::content()) {
    std::vector<std::string> lines;
    (void)recover_interrupted_apply(
        res_, channel, [&lines](std::string_view line) { lines.emplace_back(line); }, timing_);
    return lines;
  }
  Status apply_telling(const ContentManifest& m, const SyncPlan& plan) {
    return apply_staged(sink_, SyncChannel::content(), m, res_, plan, staging_, timing_,
                        [this](std::string_view line) { console_.emplace_back(line); });
  }
  // The system refusing every change below `folder` with `code`.
  void refuse_below(const fs::path& folder, int code) {
    timing_.refuse = [folder, code](const fs::path& entry) {
      return base::is_below(entry, folder) || entry == folder ? code : 0;
    };
  }
  static std::string not_rolled_back(const std::string& version, const fs::path& path,
                                     const std::string& error) {
    return fmt::format(
        "[content] an interrupted apply of v{} could not be rolled back ({}: {}); it is tried "
        "again at the next start",
        version, path.string(), error);
  }
  fs::path journal_file() const { return journal_path(res_, SyncChannel::content()); }
  // The content channel's journal as it stands, which reads and is one, or none.
  std::optional<ApplyJournal> journal_left() const {
    auto read = read_journal(res_, SyncChannel::content());
    EXPECT_TRUE(read.ok()) << read.error();
    if (!read) return std::nullopt;
    EXPECT_EQ(read->not_a_journal, std::nullopt);
    return read->journal;
  }

  fs::path res_, staging_;
  ApplyTiming timing_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<std::string> events_, console_;
  ProgressSink sink_;
};

TEST_F(ApplyTest, UpdatesAndRemovalsThenTheReceipt) {
  file("bin/old.exe", "old exe");
  file("bin/keep.txt", "unchanged");
  file("mods/core/gone/deep/x.js", "x");
  file("mods/core/stays.js", "s");
  file("a.exe", "old a");
  ContentManifest m;
  m.version = "2026.12.1";
  m.files = {staged("bin/old.exe", "new exe"), staged("a.exe", "new a"),
             staged("new/dir/b.dll", "b")};
  const auto plan = plan_of(m, {"mods/core/gone/deep/x.js", "already/gone.txt"});
  ASSERT_TRUE(apply(m, plan).ok());
  auto tree = this->tree();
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
  EXPECT_EQ(receipt, json::encode_pretty(*written));
  EXPECT_EQ(written->version, "2026.12.1");
  EXPECT_EQ(written->files.size(), 3u);
  EXPECT_EQ(written->files.at("a.exe").mtime, file_mtime_seconds(res_ / "a.exe"));
  EXPECT_THAT(events_, ElementsAre("content applying 0/5 bin/old.exe", "content applying 1/5 a.exe",
                                   "content applying 2/5 new/dir/b.dll",
                                   "content cleaning 3/5 mods/core/gone/deep/x.js",
                                   "content cleaning 4/5 already/gone.txt"));
  EXPECT_TRUE(pauses_.empty());
}

// The receipt holds the time each file has once in place: a blob renamed into place keeps the
// time it was staged with, a second file of the same blob is a copy of its own, and a file that
// the plan leaves alone keeps its time.
TEST_F(ApplyTest, TheReceiptHoldsTheTimesTheInstalledFilesHave) {
  file("kept.txt", "kept");
  const auto kept_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(res_ / "kept.txt", kept_time);
  ContentManifest m;
  m.version = "3";
  m.files = {staged("a/one.dat", "same"), staged("b/two.dat", "same"), staged("c.dat", "c")};
  const auto staged_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 900);
  fs::last_write_time(staging_ / base::sha256_hex("same"), staged_time);
  fs::last_write_time(staging_ / base::sha256_hex("c"), staged_time - std::chrono::hours(5));
  const SyncPlan plan = plan_of(m);
  m.files.push_back(ManifestFile{"kept.txt", base::sha256_hex("kept"), 4, std::nullopt});
  ASSERT_TRUE(apply(m, plan).ok());
  const auto written = load_receipt(res_, SyncChannel::content());
  ASSERT_TRUE(written);
  ASSERT_EQ(written->files.size(), 4u);
  for (const auto& [path, entry] : written->files)
    EXPECT_EQ(entry.mtime, file_mtime_seconds(res_ / path)) << path;
  EXPECT_EQ(fs::last_write_time(res_ / "a/one.dat"), staged_time);
  EXPECT_NE(written->files.at("a/one.dat").mtime, written->files.at("b/two.dat").mtime);
  EXPECT_EQ(written->files.at("c.dat").mtime + 5 * 3600, written->files.at("a/one.dat").mtime);
  EXPECT_EQ(fs::last_write_time(res_ / "kept.txt"), kept_time);
}

TEST_F(ApplyTest, RemovalsOnlyPruneUpToTheResourceFolder) {
  file("only/child/x", "x");
  fs::create_directories(res_ / "emptied" / "already");  // its file is gone already
  ContentManifest m;
  m.version = "1";
  ASSERT_TRUE(apply(m, plan_of(m, {"only/child/x", "emptied/already/gone.txt"}),
                    SyncChannel::pack(PackLink{"sims3", "", ""}))
                  .ok());
  EXPECT_EQ(tree(), (Tree{{".ubo-pack-sims3.json", slurp(res_ / ".ubo-pack-sims3.json")}}));
  EXPECT_THAT(events_, ElementsAre("sims3 cleaning 0/2 only/child/x",
                                   "sims3 cleaning 1/2 emptied/already/gone.txt"));
  EXPECT_TRUE(fs::is_directory(res_));
}

// Files of the user's own that carry the names a backup would take stay as they are: the
// backup takes the next free name, which is neither taken on disk nor named by the plan.
TEST_F(ApplyTest, ABackupNameThatIsTakenGetsAnotherAndTheUsersFilesSurvive) {
  file("a.exe", "old a");
  file("a.exe.bak", "the user's own backup");
  file("a.exe.1.bak", "and another one");
  file("b.dll", "old b");
  file("gone.txt", "removed");
  file("gone.txt.bak", "kept by the user");
  ContentManifest m;
  m.version = "2";
  m.files = {staged("a.exe", "new a"), staged("b.dll", "new b"),
             staged("b.dll.bak", "a file of the manifest")};
  std::optional<ApplyJournal> journal;
  timing_.at_step = [&](int step) {
    if (step == 2) journal = journal_left();
  };
  ASSERT_TRUE(apply(m, plan_of(m, {"gone.txt"})).ok());
  ASSERT_TRUE(journal);
  std::vector<std::optional<std::string>> backups;
  for (const auto* list : {&journal->installs, &journal->removals})
    for (const auto& entry : *list) backups.push_back(entry.backup);
  EXPECT_THAT(backups, ElementsAre("a.exe.2.bak", "b.dll.1.bak", std::nullopt, "gone.txt.1.bak"));
  auto tree = this->tree();
  tree.erase("content-state.json");
  EXPECT_EQ(tree, (Tree{{"a.exe", "new a"},
                        {"a.exe.bak", "the user's own backup"},
                        {"a.exe.1.bak", "and another one"},
                        {"b.dll", "new b"},
                        {"b.dll.bak", "a file of the manifest"},
                        {"gone.txt.bak", "kept by the user"}}));
}

// Nothing of the resource folder is touched when a target is a folder or lies through a
// link, or when an earlier apply's journal is still there: each is found before the first
// file moves.
TEST_F(ApplyTest, RefusalsBeforeAnythingMoves) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  put(outside / "x.dll", "outside");
  fs::create_symlink(outside, res_ / "door");
  file("first.dll", "old first");
  file("gone.txt", "to be removed");
  file("target.dll/leftover.txt", "x");
  const Tree before = tree();
  struct Case {
    std::string path;
    std::string error;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"target.dll", "install target.dll failed: Is a directory (os error 21)", [] {}},
      {"door/x.dll", "install door/x.dll failed: the path passes through a symbolic link", [] {}},
      {"new.dll", "the journal " + journal_file().string() + " of an earlier apply is still there",
       [&] { put(journal_file(), "{}"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    c.arrange();
    const Tree arranged = tree();
    ContentManifest m;
    m.version = "2";
    m.files = {staged("first.dll", "new first"), staged(c.path, "new")};
    events_.clear();
    auto result = apply(m, plan_of(m, {"gone.txt"}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(tree(), arranged);
    EXPECT_THAT(events_, IsEmpty());
    fs::remove(journal_file());
  }
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(slurp(outside / "x.dll"), "outside");
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(fs::exists(staging_));

  // A removal through the link is passed over.
  ContentManifest m;
  m.version = "1";
  m.files = {staged("first.dll", "new first")};
  ASSERT_TRUE(apply(m, plan_of(m, {"door/x.dll"})).ok());
  EXPECT_EQ(slurp(outside / "x.dll"), "outside");
}

// A failed step undoes the whole apply: old files back, and what the apply created (a file
// where none was, the folders made for it) gone; what it did not create stays, even where it
// stands in the way.
TEST_F(ApplyTest, AFailureInTheMiddleUndoesTheWholeApply) {
  file("one.dll", "old one");
  file("three.dll", "old three");
  file("four.dll", "old four");
  file("blocker", "a file where a folder must go");
  const Tree before = tree();
  ContentManifest m;
  m.version = "2";
  m.files = {staged("one.dll", "new one"), staged("new/deep/two.dll", "new two"),
             staged("three.dll", "new three"), staged("four.dll", "new four")};
  const std::string three_blob = m.files[2].sha256;
  struct Break {
    std::string error;
    std::function<void()> arrange;
    std::function<void(int)> at_step;
    Tree left;  // what the break itself put there, which stays
  };
  const std::vector<Break> breaks = {
      {"install three.dll failed: Is a directory (os error 21)",
       [&] {
         fs::remove(staging_ / three_blob);
         fs::create_directories(staging_ / three_blob / "x");
       },
       {},
       {}},
      // The backup's name is taken after it was chosen: the rename does not replace it.
      {"backup three.dll failed: File exists (os error 17)",
       {},
       [&](int) {
         if (!fs::exists(res_ / "three.dll.bak"))
           put(res_ / "three.dll.bak", "a file that came meanwhile");
       },
       {{"three.dll.bak", "a file that came meanwhile"}}},
  };
  for (const auto& b : breaks) {
    SCOPED_TRACE(b.error);
    if (b.arrange) b.arrange();
    const Tree blobs = testing::file_tree(staging_);
    timing_.at_step = b.at_step;
    pauses_.clear();
    auto result = apply(m, plan_of(m));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), b.error);
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(300)));
    Tree expected = before;
    for (const auto& [path, content] : b.left) expected[path] = content;
    EXPECT_EQ(tree(), expected);
    EXPECT_EQ(testing::file_tree(staging_), blobs);  // the blobs that went into place are back
    for (const auto& [path, content] : b.left)
      fs::remove_all(res_ / fs::path(path).begin()->string());
    fs::remove_all(staging_ / three_blob);
    put(staging_ / three_blob, "new three");
    file("three.dll", "old three");
  }

  // A file where a parent folder must go.
  timing_.at_step = {};
  ContentManifest nested;
  nested.version = "3";
  nested.files = {staged("one.dll", "new one"), staged("new/two.dll", "new two"),
                  staged("blocker/inner.dll", "inner")};
  auto result = apply(nested, plan_of(nested));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "create dir for blocker/inner.dll: Not a directory (os error 20)");
  EXPECT_EQ(tree(), before);
}

// An undo that cannot put every old file back keeps what it could not do in the journal:
// the failed apply says so, the journal holds what the apply had done (not what it planned),
// later applies are refused while it stands, and the next settle that can finishes the undo.
// The file that cannot be put back is the plan's first, the undo's last, so that every other
// entry has been started when it fails.
TEST_F(ApplyTest, AFailedApplyWhoseUndoIsNotWholeKeepsItsJournal) {
  file("one.dll", "old one");
  file("sub/three.dll", "old three");
  file("five.dll", "old five");
  const Tree before = tree();
  ContentManifest m;
  m.version = "2";
  m.files = {staged("sub/three.dll", "new three"), staged("one.dll", "new one"),
             staged("four.dll", "new four"), staged("five.dll", "new five")};
  using Backups = std::vector<std::optional<std::string>>;
  struct Case {
    std::string name;
    std::function<void()> block, lift;
    std::string apply_error;
    Backups backups;  // those the journal names: the backups made, not those planned
    fs::path fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      // A file of the user's comes at the name planned for five.dll's backup once the first
      // files are in place; the undo cannot rename the old three.dll back.
      {"a read-only sub-folder",
       [&] {
         refuse_below(res_ / "sub", EACCES);
         timing_.at_step = [&](int) {
           if (fs::exists(res_ / "sub/three.dll.bak") && !fs::exists(res_ / "five.dll.bak"))
             put(res_ / "five.dll.bak", "the user's");
         };
       },
       [&] {
         timing_.refuse = {};
         timing_.at_step = {};
         fs::remove(res_ / "five.dll.bak");
       },
       "backup five.dll failed: File exists (os error 17)",
       {"three.dll.bak", "one.dll.bak", std::nullopt, std::nullopt},
       res_ / "sub/three.dll",
       "Permission denied (os error 13)"},
      // A folder comes at the target once the old file has its backup: the undo leaves the old
      // file in its backup rather than remove a folder it did not make.
      {"a folder at the target",
       [&] {
         timing_.at_step = [&](int) {
           if (fs::exists(res_ / "sub/three.dll.bak") &&
               !fs::is_directory(res_ / "sub/three.dll")) {
             fs::remove(res_ / "sub/three.dll");
             fs::create_directories(res_ / "sub/three.dll" / "inside");
           }
         };
       },
       [&] {
         timing_.at_step = {};
         fs::remove_all(res_ / "sub/three.dll");
       },
       "install sub/three.dll failed: Is a directory (os error 21)",
       {"three.dll.bak", std::nullopt, std::nullopt, std::nullopt},
       res_ / "sub/three.dll",
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.block();
    console_.clear();
    auto result = apply_telling(m, plan_of(m));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.apply_error);
    EXPECT_THAT(console_, ElementsAre(not_rolled_back("2", c.fault, c.error)));
    EXPECT_EQ(slurp(res_ / "one.dll"), "old one");
    EXPECT_EQ(slurp(res_ / "sub/three.dll.bak"), "old three");
    auto journal = journal_left();
    ASSERT_TRUE(journal);
    Backups backups;
    for (const auto& entry : journal->installs) backups.push_back(entry.backup);
    EXPECT_EQ(backups, c.backups);
    EXPECT_EQ(journal->state, journal_applying);

    auto again = apply_telling(m, plan_of(m));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(),
              "the journal " + journal_file().string() + " of an earlier apply is still there");
    c.lift();
    EXPECT_THAT(
        recover(),
        ElementsAre("[content] an interrupted apply of v2 was rolled back (1 files restored)"));
    EXPECT_EQ(tree(), before);
  }
}

// A settle whose rename back is refused (a read-only folder, or on Windows a file another
// program holds open) or blocked keeps the journal and says so, each start tries again, and
// the first settle that can put everything back ends it. The count is what was restored. The
// entries started before the fault end (two.dll, undone first, is back), and nothing after
// them starts: the receipt stays the new one until the undo can be whole.
TEST_F(ApplyTest, ASettleThatCannotRenameBackKeepsTheJournalUntilItCan) {
  struct Case {
    std::string name;
    std::function<void()> block, lift;
    fs::path fault;
    std::string error;
    Tree left;  // what the failed settle leaves besides the journal
    int restored_later;
  };
  const Tree old = {{"sub", "/"},
                    {"sub/one.dll", "old one"},
                    {"two.dll", "old two"},
                    {"content-state.json", "old receipt"}};
  const std::vector<Case> cases = {
      {"a read-only sub-folder", [&] { refuse_below(res_ / "sub", EACCES); },
       [&] { timing_.refuse = {}; }, res_ / "sub/one.dll", "Permission denied (os error 13)",
       Tree{{"sub", "/"},
            {"sub/one.dll", "new one"},
            {"sub/one.dll.bak", "old one"},
            {"two.dll", "old two"},
            {"content-state.json", "new receipt"}},
       1},
      {"the whole resource folder read-only", [&] { refuse_below(res_, EROFS); },
       [&] { timing_.refuse = {}; }, res_ / "two.dll", "Read-only file system (os error 30)",
       Tree{{"sub", "/"},
            {"sub/one.dll", "new one"},
            {"sub/one.dll.bak", "old one"},
            {"two.dll", "new two"},
            {"two.dll.bak", "old two"},
            {"content-state.json", "new receipt"}},
       2},
      {"a folder at a target",
       [&] {
         fs::remove(res_ / "sub/one.dll");
         fs::create_directories(res_ / "sub/one.dll/inside");
       },
       [&] { fs::remove_all(res_ / "sub/one.dll"); }, res_ / "sub/one.dll",
       "Is a directory (os error 21)",
       Tree{{"sub", "/"},
            {"sub/one.dll", "/"},
            {"sub/one.dll/inside", "/"},
            {"sub/one.dll.bak", "old one"},
            {"two.dll", "old two"},
            {"content-state.json", "new receipt"}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(res_);
    file("sub/one.dll", "new one");
    file("sub/one.dll.bak", "old one");
    file("two.dll", "new two");
    file("two.dll.bak", "old two");
    file("content-state.json", "new receipt");
    ApplyJournal journal{"applying",
                         "2.0.0",
                         "content",
                         base::base64_encode("old receipt"),
                         {JournalEntry{"sub/one.dll", true, "one.dll.bak", std::nullopt},
                          JournalEntry{"two.dll", true, "two.dll.bak", std::nullopt}},
                         {},
                         {}};
    ASSERT_TRUE(write_journal(res_, SyncChannel::content(), journal).ok());
    const std::string journal_text = slurp(journal_file());
    c.block();
    for (int start = 0; start < 2; ++start) {
      pauses_.clear();
      EXPECT_THAT(recover(), ElementsAre(not_rolled_back("2.0.0", c.fault, c.error)));
      Tree expected = c.left;
      expected["content-state.json.journal"] = journal_text;
      EXPECT_EQ(tree(), expected);
      // The rename back was tried as the apply tries its own.
      EXPECT_EQ(pauses_.size() % 4, 0u);
      EXPECT_GE(pauses_.size(), 4u);
    }
    c.lift();
    EXPECT_THAT(recover(), ElementsAre(fmt::format("[content] an interrupted apply of v2.0.0 was "
                                                   "rolled back ({} files restored)",
                                                   c.restored_later)));
    EXPECT_EQ(tree(), old);
    EXPECT_THAT(recover(), IsEmpty());
  }
}

// An undo that cannot end gives up at its first step that fails every try: a folder of many
// files that refuses every rename back is tried for the few entries that run at once when the
// first of them has failed its last try, not five times for each of its files; nothing else is
// touched, the journal stays, and the next settle that can starts again from it.
TEST_F(ApplyTest, AnUndoThatCannotEndGivesUpAtItsFirstStepThatFailsEveryTry) {
  constexpr int files = 400;
  ApplyJournal journal{"applying", "2", "content", base::base64_encode("old receipt"), {}, {}, {}};
  Tree old = {{"locked", "/"}, {"content-state.json", "old receipt"}};
  for (int i = 0; i < files; ++i) {
    const std::string name = fmt::format("f{}.dll", i);
    file("locked/" + name, "new");
    file("locked/" + name + ".bak", "old");
    journal.installs.push_back(JournalEntry{"locked/" + name, true, name + ".bak", std::nullopt});
    old["locked/" + name] = "old";
  }
  file("content-state.json", "new receipt");
  ASSERT_TRUE(write_journal(res_, SyncChannel::content(), journal).ok());
  const Tree left = tree();
  std::atomic<int> refused{0};
  timing_.refuse = [&](const fs::path& entry) {
    if (!base::is_below(entry, res_ / "locked")) return 0;
    ++refused;
    return EACCES;
  };
  // The undo starts from the last file.
  EXPECT_THAT(recover(), ElementsAre(not_rolled_back("2", res_ / "locked/f399.dll",
                                                     "Permission denied (os error 13)")));
  EXPECT_EQ(tree(), left);
  const int tries = timing_.tries;
  const int at_once = static_cast<int>(base::file_steps_at_once);
  EXPECT_GE(refused, tries);
  EXPECT_LE(refused, at_once * tries);
  // Each entry that started ended with all its tries.
  EXPECT_EQ(refused % tries, 0);
  EXPECT_EQ(static_cast<int>(pauses_.size()), refused / tries * (tries - 1));

  timing_.refuse = {};
  EXPECT_THAT(recover(), ElementsAre(fmt::format(
                             "[content] an interrupted apply of v2 was rolled back ({} files "
                             "restored)",
                             files)));
  EXPECT_EQ(tree(), old);
}

// Each step of an undo that could not be made is a fault that keeps the journal: a file that the
// apply created and that cannot be removed, an old receipt that cannot be put back, a receipt
// where there was none that cannot be removed. The entries started before it end (a.dll, undone
// first, is back); the next settle that can ends the undo.
TEST_F(ApplyTest, EachStepOfAnUndoThatCannotBeMadeKeepsTheJournal) {
  struct Case {
    std::string name;
    std::optional<std::string> old_receipt;
    std::string refused;  // below the resource folder
    Tree left;            // besides the journal
    Tree undone;
  };
  const std::vector<Case> cases = {
      {"a created file that cannot be removed", "old receipt", "added.dll",
       Tree{{"a.dll", "old a"}, {"added.dll", "new added"}, {"content-state.json", "new receipt"}},
       Tree{{"a.dll", "old a"}, {"content-state.json", "old receipt"}}},
      {"an old receipt that cannot be put back", "old receipt", "content-state.json",
       Tree{{"a.dll", "old a"}, {"content-state.json", "new receipt"}},
       Tree{{"a.dll", "old a"}, {"content-state.json", "old receipt"}}},
      {"a receipt where there was none that cannot be removed", std::nullopt, "content-state.json",
       Tree{{"a.dll", "old a"}, {"content-state.json", "new receipt"}}, Tree{{"a.dll", "old a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(res_);
    file("added.dll", "new added");
    file("a.dll", "new a");
    file("a.dll.bak", "old a");
    file("content-state.json", "new receipt");
    const ApplyJournal journal{
        "applying",
        "2",
        "content",
        c.old_receipt ? std::optional(base::base64_encode(*c.old_receipt)) : std::nullopt,
        {JournalEntry{"added.dll", false, std::nullopt, std::nullopt},
         JournalEntry{"a.dll", true, "a.dll.bak", std::nullopt}},
        {},
        {}};
    ASSERT_TRUE(write_journal(res_, SyncChannel::content(), journal).ok());
    const std::string journal_text = slurp(journal_file());
    refuse_below(res_ / c.refused, EACCES);
    EXPECT_THAT(recover(), ElementsAre(not_rolled_back("2", res_ / c.refused,
                                                       "Permission denied (os error 13)")));
    Tree expected = c.left;
    expected["content-state.json.journal"] = journal_text;
    EXPECT_EQ(tree(), expected);
    timing_.refuse = {};
    EXPECT_THAT(
        recover(),
        ElementsAre("[content] an interrupted apply of v2 was rolled back (0 files restored)"));
    EXPECT_EQ(tree(), c.undone);
  }
}

// A settle's entries go a few at once, and the fault it reports is still that of its first
// entry in order (the undo's from the last install, the finish's from the first), also when a
// later entry fails before it: the first entry's refusal waits until the other is settled.
TEST_F(ApplyTest, ASettleReportsTheFaultOfItsFirstEntryWhicheverFailsFirst) {
  struct Case {
    std::string_view state;
    fs::path first, later;  // as the refusal is asked about them
  };
  const std::vector<Case> cases = {
      {journal_applying, res_ / "b.dll", res_ / "a.dll"},
      {journal_committed, res_ / "a.dll.bak", res_ / "b.dll.bak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    fs::remove_all(res_);
    for (const std::string name : {"a.dll", "b.dll"}) {
      file(name, "new");
      file(name + ".bak", "old");
    }
    const ApplyJournal journal{std::string(c.state),
                               "2",
                               "content",
                               std::nullopt,
                               {JournalEntry{"a.dll", true, "a.dll.bak", std::nullopt},
                                JournalEntry{"b.dll", true, "b.dll.bak", std::nullopt}},
                               {},
                               {}};
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t settled = 0;
    timing_.tries = 1;
    timing_.refuse = [&](const fs::path& entry) {
      if (entry == c.first) {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return settled > 0; }));
      }
      return entry == c.first || entry == c.later ? EACCES : 0;
    };
    const SettleProgress progress = [&](std::size_t done, std::size_t) {
      {
        std::lock_guard lock(mutex);
        settled = done;
      }
      changed.notify_all();
    };
    const std::optional<SettleFault> fault =
        c.state == journal_applying
            ? undo_apply(res_, SyncChannel::content(), journal, timing_, {}, progress).fault
            : finish_apply(res_, journal, timing_, {}, progress);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->path, c.first);
    EXPECT_EQ(fault->error, "Permission denied (os error 13)");
    EXPECT_EQ(settled, 2u);
  }
}

// A committed apply whose backup cannot be removed keeps its journal too, whether the apply
// itself or a later settle finishes it; the apply still succeeds, since its files are in place.
TEST_F(ApplyTest, AFinishThatCannotRemoveABackupKeepsTheJournal) {
  file("a.dll", "old a");
  ContentManifest m;
  m.version = "2";
  m.files = {staged("a.dll", "new a")};
  refuse_below(res_ / "a.dll.bak", EACCES);
  ASSERT_TRUE(apply_telling(m, plan_of(m)).ok());
  const std::string not_finished = fmt::format(
      "[content] an interrupted apply of v2 could not be finished ({}: Permission denied (os "
      "error 13)); it is tried again at the next start",
      (res_ / "a.dll.bak").string());
  EXPECT_THAT(console_, ElementsAre(not_finished));
  EXPECT_EQ(slurp(res_ / "a.dll"), "new a");
  EXPECT_EQ(slurp(res_ / "a.dll.bak"), "old a");
  auto journal = journal_left();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->state, journal_committed);
  EXPECT_THAT(recover(), ElementsAre(not_finished));
  EXPECT_TRUE(fs::exists(journal_file()));
  timing_.refuse = {};
  EXPECT_THAT(recover(), ElementsAre("[content] an interrupted apply of v2 was finished"));
  auto left = tree();
  left.erase("content-state.json");
  EXPECT_EQ(left, (Tree{{"a.dll", "new a"}}));
}

// A settle tells how far it is, one count for each file of the journal as it is undone or
// finished, whether or not there was anything left to do for it.
TEST_F(ApplyTest, ASettleCountsEachFileOfTheJournalOnce) {
  for (const auto state : {journal_applying, journal_committed}) {
    SCOPED_TRACE(std::string(state));
    fs::remove_all(res_);
    file("a.dll", "new a");
    file("a.dll.bak", "old a");
    file("b.dll", "new b");
    file("gone.dll.bak", "old gone");
    ApplyJournal journal{std::string(state),
                         "2",
                         "content",
                         std::nullopt,
                         {JournalEntry{"a.dll", true, "a.dll.bak", std::nullopt},
                          JournalEntry{"b.dll", false, std::nullopt, std::nullopt}},
                         {JournalEntry{"gone.dll", true, "gone.dll.bak", std::nullopt}},
                         {}};
    ASSERT_TRUE(write_journal(res_, SyncChannel::content(), journal).ok());
    std::vector<std::pair<std::size_t, std::size_t>> counts;
    auto claim = ApplyClaim::try_now(res_);
    ASSERT_TRUE(claim.ok() && *claim);
    auto settled = settle_interrupted_apply(
        **claim, res_, SyncChannel::content(), [](std::string_view) {}, timing_, {},
        [&counts](std::size_t done, std::size_t total) { counts.emplace_back(done, total); });
    ASSERT_TRUE(settled.ok());
    EXPECT_TRUE(*settled);
    using Count = std::pair<std::size_t, std::size_t>;
    EXPECT_THAT(counts, ElementsAre(Count{1, 3}, Count{2, 3}, Count{3, 3}));
    EXPECT_FALSE(fs::exists(journal_file()));
  }
}

// The new files are all written and then flushed to the disk together, once, before the
// first old file moves: at the flush every target still holds its old bytes, every temporary
// that the journal names holds its new ones, or else the staged blob that the journal names
// is still staged, and no file is flushed on its own. a.dll replaces a file of another mode,
// so its new file is a copy; the others take their blobs.
TEST_F(ApplyTest, EveryNewFileIsFlushedTogetherBeforeTheFirstRename) {
  file("a.dll", "old a");
  fs::permissions(res_ / "a.dll", fs::perms(0600));
  file("sub/b.dll", "old b");
  const Tree before = tree();
  ContentManifest m;
  m.version = "2";
  m.files = {staged("a.dll", "new a"), staged("sub/b.dll", "new b"), staged("new/c.dll", "new c")};
  const Tree blobs = testing::file_tree(staging_);
  std::vector<base::FileStep> steps;
  std::optional<Tree> at_flush, staged_at_flush;
  std::optional<ApplyJournal> journal;
  const base::FileFaults recording{[&](base::FileStep step) {
    steps.push_back(step);
    if (step == base::FileStep::sync_batch) {
      at_flush = tree();
      staged_at_flush = testing::file_tree(staging_);
      journal = journal_left();
    }
    return 0;
  }};
  timing_.faults = &recording;
  ASSERT_TRUE(apply(m, plan_of(m)).ok());
  using Step = base::FileStep;
  EXPECT_EQ(steps, (std::vector<Step>{Step::create, Step::sync_batch, Step::hard_link, Step::rename,
                                      Step::hard_link, Step::rename, Step::rename}));
  ASSERT_TRUE(at_flush && journal);
  EXPECT_EQ(journal->staging, fs::absolute(staging_).string());
  Tree expected = before;
  expected["new"] = "/";
  ASSERT_EQ(journal->installs.size(), 3u);
  const auto& copied = journal->installs[0];
  ASSERT_TRUE(copied.temporary);
  expected[*copied.temporary] = "new a";
  EXPECT_EQ(copied.blob, std::nullopt);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(journal->installs[i].blob, m.files[i].sha256) << m.files[i].path;
    EXPECT_EQ(journal->installs[i].temporary, std::nullopt) << m.files[i].path;
  }
  at_flush->erase("content-state.json.journal");
  EXPECT_EQ(*at_flush, expected);
  EXPECT_EQ(staged_at_flush, blobs);
  EXPECT_EQ(slurp(res_ / "sub/b.dll"), "new b");
  EXPECT_EQ(slurp(res_ / "a.dll"), "new a");
  EXPECT_EQ(fs::status(res_ / "a.dll").permissions(), fs::perms(0600));
}

// The first new file of each staged blob is that blob itself, renamed into place and written
// nowhere; a second file of the same blob, one that replaces a file of another mode, and a blob
// that has a name elsewhere already get copies. An apply undone after the blobs went into place
// puts each of them back, whole and named once, so it can run again.
TEST_F(ApplyTest, TheFirstFileOfABlobIsTheBlobItselfAndTheOthersAreCopies) {
  file("c.dll", "old c");
  fs::permissions(res_ / "c.dll", fs::perms(0600));
  file("d.dll", "old d");
  file("e.dll", "old e");
  ContentManifest m;
  m.version = "2";
  m.files = {staged("a.dll", "same"), staged("sub/b.dll", "same"), staged("c.dll", "new c"),
             staged("d.dll", "new d"), staged("e.dll", "new e")};
  fs::create_hard_link(staging_ / m.files[4].sha256, dir_ / "elsewhere");
  auto inode = [](const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // Each staged blob's file and how many names it has.
  auto blobs = [&] {
    std::map<std::string, std::pair<ino_t, std::uintmax_t>> found;
    for (const auto& f : m.files)
      if (fs::exists(staging_ / f.sha256))
        found[f.sha256] = {inode(staging_ / f.sha256), fs::hard_link_count(staging_ / f.sha256)};
    return found;
  };
  const auto blobs_before = blobs();
  // The installed files that are their staged blob's own file.
  auto taken = [&] {
    std::set<std::string> paths;
    for (const auto& f : m.files)
      if (inode(res_ / f.path) == blobs_before.at(f.sha256).first) paths.insert(f.path);
    return paths;
  };
  std::set<std::string> taken_at_last_step;
  bool take_backup_name = true;
  timing_.at_step = [&](int) {
    if (take_backup_name && !fs::exists(res_ / "e.dll.bak"))
      put(res_ / "e.dll.bak", "taken meanwhile");
    taken_at_last_step = taken();
  };

  // Undone at the last backup, after a.dll and d.dll took their blobs: the blobs are as they
  // were staged.
  const Tree before = tree();
  auto result = apply(m, plan_of(m));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "backup e.dll failed: File exists (os error 17)");
  EXPECT_EQ(taken_at_last_step, (std::set<std::string>{"a.dll", "d.dll"}));
  fs::remove(res_ / "e.dll.bak");
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(blobs(), blobs_before);
  for (const auto& f : m.files) EXPECT_EQ(base::sha256_hex(slurp(staging_ / f.sha256)), f.sha256);

  take_backup_name = false;
  ASSERT_TRUE(apply(m, plan_of(m)).ok());
  EXPECT_EQ(taken(), (std::set<std::string>{"a.dll", "d.dll"}));
  Tree after = tree();
  after.erase("content-state.json");
  EXPECT_EQ(after, (Tree{{"a.dll", "same"},
                         {"sub", "/"},
                         {"sub/b.dll", "same"},
                         {"c.dll", "new c"},
                         {"d.dll", "new d"},
                         {"e.dll", "new e"}}));
  EXPECT_EQ(fs::status(res_ / "c.dll").permissions(), fs::perms(0600));
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_EQ(slurp(dir_ / "elsewhere"), "new e");
  for (const auto& f : m.files) EXPECT_EQ(fs::hard_link_count(res_ / f.path), 1u) << f.path;
}

// A staging folder on another file system than the resource folder (the temporary folder on
// another drive): no staged blob can be renamed into place there, so every new file is a copy,
// and the apply goes through.
TEST_F(ApplyTest, BlobsStagedOnAnotherFileSystemAreCopiedIntoPlace) {
  struct stat here {};
  struct stat shm {};
  ASSERT_EQ(::stat(dir_.c_str(), &here), 0);
  if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system to stage on";
  // A folder of the test's own there, gone with the test.
  struct Owned {
    fs::path path;
    ~Owned() { fs::remove_all(path); }
  } other{fs::path("/dev/shm") / testing::test_folder_name("ubo-", true)};
  fs::remove_all(other.path);
  ASSERT_TRUE(fs::create_directory(other.path));
  staging_ = other.path;
  file("a.dll", "old a");
  ContentManifest m;
  m.version = "2";
  m.files = {staged("a.dll", "new a"), staged("new/b.dll", "new b")};
  std::optional<ApplyJournal> journal;
  timing_.at_step = [&](int step) {
    if (step == 2) journal = journal_left();
  };
  const Status applied = apply(m, plan_of(m));
  ASSERT_TRUE(applied.ok()) << applied.error();
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->installs.size(), 2u);
  for (const JournalEntry& entry : journal->installs) {
    EXPECT_EQ(entry.blob, std::nullopt) << entry.path;
    EXPECT_NE(entry.temporary, std::nullopt) << entry.path;
  }
  auto now = tree();
  now.erase("content-state.json");
  EXPECT_EQ(now, (Tree{{"a.dll", "new a"}, {"new", "/"}, {"new/b.dll", "new b"}}));
  EXPECT_FALSE(fs::exists(staging_));
}

// A staged blob is renamed into place only over a file whose owner, group and mode it has: over
// a file of another owner or of another group, the new file is a copy that keeps them, so the
// apply never hands a file to another user or group.
TEST_F(ApplyTest, AFileOfAnotherOwnerOrGroupGetsACopyThatKeepsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  struct Case {
    std::string name;
    uid_t owner;
    gid_t group;
  };
  const std::vector<Case> cases = {
      {"another owner", 4242, ::getegid()},
      {"another group", ::geteuid(), 4343},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(res_);
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    file("a.dll", "old a");
    ASSERT_EQ(::chown((res_ / "a.dll").c_str(), c.owner, c.group), 0);
    ContentManifest m;
    m.version = "2";
    m.files = {staged("a.dll", "new a")};
    // The blob has the old file's mode: only its owner or group tells them apart.
    fs::permissions(res_ / "a.dll", fs::perms(0644));
    fs::permissions(staging_ / m.files[0].sha256, fs::perms(0644));
    std::optional<ApplyJournal> journal;
    timing_.at_step = [&](int step) {
      if (step == 2) journal = journal_left();
    };
    ASSERT_TRUE(apply(m, plan_of(m)).ok());
    ASSERT_TRUE(journal);
    ASSERT_EQ(journal->installs.size(), 1u);
    EXPECT_EQ(journal->installs[0].blob, std::nullopt);
    EXPECT_NE(journal->installs[0].temporary, std::nullopt);
    struct stat st {};
    ASSERT_EQ(::lstat((res_ / "a.dll").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(slurp(res_ / "a.dll"), "new a");
  }
}

// An undo gives a blob back only what the apply put at the target in its stead: never the old
// file still at its place (a blob that went missing from the staging folder otherwise), and
// only into a staging folder that is private still; where it cannot, the undo goes on without.
TEST_F(ApplyTest, AnUndoGivesBackOnlyTheNewFilesAndOnlyToAPrivateStagingFolder) {
  for (const bool private_staging : {true, false}) {
    SCOPED_TRACE(private_staging);
    fs::remove_all(res_);
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    fs::permissions(staging_, private_staging ? fs::perms(0700) : fs::perms(0777));
    file("old.dll", "old, never backed up");  // killed before its backup
    file("replaced.dll", "new r");
    file("replaced.dll.bak", "old r");
    file("added.dll", "new added");
    ApplyJournal journal{"applying", "2", "content", std::nullopt,
                         {},         {},  {},        fs::absolute(staging_).string()};
    journal.installs = {JournalEntry{"old.dll", true, "old.dll.bak", ".old.dll.1.tmp", "blob-old"},
                        JournalEntry{"replaced.dll", true, "replaced.dll.bak", ".r.tmp", "blob-r"},
                        JournalEntry{"added.dll", false, std::nullopt, ".a.tmp", "blob-added"}};
    ASSERT_TRUE(write_journal(res_, SyncChannel::content(), journal).ok());
    (void)recover();
    Tree expected_res = {{"old.dll", "old, never backed up"}, {"replaced.dll", "old r"}};
    EXPECT_EQ(tree(), expected_res);
    const Tree expected_staging =
        private_staging ? Tree{{"blob-r", "new r"}, {"blob-added", "new added"}} : Tree{};
    EXPECT_EQ(testing::file_tree(staging_), expected_staging);
  }
}

// While an apply runs, each file it replaces is the old file or the new one, never missing:
// until the new file takes the name over, the backup is a second name of the old one. A blob
// that goes into place and a copy alike.
TEST_F(ApplyTest, AReplacedFileIsNeverMissingWhileTheApplyRuns) {
  file("a.dll", "old a");
  file("sub/b.dll", "old b");
  fs::permissions(res_ / "sub/b.dll", fs::perms(0600));  // its blob's mode differs: a copy
  ContentManifest m;
  m.version = "2";
  m.files = {staged("a.dll", "new a"), staged("sub/b.dll", "new b")};
  const std::vector<std::array<std::string, 3>> replaced = {{"a.dll", "old a", "new a"},
                                                            {"sub/b.dll", "old b", "new b"}};
  int second_names = 0;
  timing_.at_step = [&](int step) {
    for (const auto& [path, old, now] : replaced) {
      const fs::path target = res_ / path;
      ASSERT_TRUE(fs::exists(target)) << path << " at step " << step;
      const std::string bytes = slurp(target);
      EXPECT_TRUE(bytes == old || bytes == now) << path << " at step " << step << ": " << bytes;
      const fs::path backup = res_ / (path + ".bak");
      if (fs::exists(backup) && fs::equivalent(backup, target)) ++second_names;
    }
  };
  ASSERT_TRUE(apply(m, plan_of(m)).ok());
  EXPECT_EQ(second_names, 2);
  for (const auto& [path, old, now] : replaced) {
    EXPECT_EQ(slurp(res_ / path), now);
    EXPECT_FALSE(fs::exists(res_ / (path + ".bak")));
  }
  EXPECT_EQ(fs::status(res_ / "sub/b.dll").permissions(), fs::perms(0600));
}

// A target that keeps its name but can be neither replaced nor moved, as a file another
// program holds open is on Windows, fails as the backup it could not be: tried five times over
// 1.2 s, every earlier file put back, the blobs still staged.
TEST_F(ApplyTest, ATargetThatCanBeNeitherReplacedNorMovedFailsItsBackup) {
  file("a.dll", "old a");
  file("b.dll", "old b");
  const Tree before = tree();
  ContentManifest m;
  m.version = "2";
  m.files = {staged("a.dll", "new a"), staged("b.dll", "new b")};
  const Tree blobs = testing::file_tree(staging_);
  // Held once a.dll is in place.
  const base::FileFaults held{[&](base::FileStep step) {
    return step == base::FileStep::rename && slurp(res_ / "a.dll") == "new a" ? EBUSY : 0;
  }};
  timing_.faults = &held;
  auto result = apply(m, plan_of(m));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "backup b.dll failed: Device or resource busy (os error 16)");
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(300)));
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(testing::file_tree(staging_), blobs);
}

// A flush of the new files that fails undoes the apply, and is not tried again: the system
// reports a lost write back once, so a second flush would pass.
TEST_F(ApplyTest, AFlushOfTheNewFilesThatFailsUndoesTheApply) {
  file("a.dll", "old a");
  const Tree before = tree();
  ContentManifest m;
  m.version = "2";
  m.files = {staged("a.dll", "new a"), staged("new/b.dll", "new b")};
  const base::FileFaults failing{
      [](base::FileStep step) { return step == base::FileStep::sync_batch ? EIO : 0; }};
  timing_.faults = &failing;
  auto result = apply(m, plan_of(m));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "cannot flush the new files: Input/output error (os error 5)");
  EXPECT_EQ(tree(), before);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(fs::exists(staging_));
}

TEST_F(ApplyTest, AFailedReceiptWriteKeepsTheFilesAndTheStaging) {
  fs::create_directories(res_ / "content-state.json" / "x");
  file("a.dll", "old a");
  ContentManifest m;
  m.version = "1";
  m.files = {staged("a.dll", "a")};
  auto result = apply(m, plan_of(m));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");
  EXPECT_EQ(tree(),
            (Tree{{"a.dll", "a"}, {"content-state.json", "/"}, {"content-state.json/x", "/"}}));
  EXPECT_TRUE(fs::exists(staging_));
}

// What stands at a target is moved aside whole, never written through: a link stays a link
// (and what it leads to is untouched), a FIFO never holds the apply; a replaced file's mode
// carries over.
TEST_F(ApplyTest, ALinkOrFifoAtATargetIsReplacedNotWrittenThrough) {
  const fs::path outside = dir_ / "outside.dll";
  put(outside, "outside");
  fs::create_symlink(outside, res_ / "link.dll");
  ASSERT_EQ(::mkfifo((res_ / "pipe.dll").c_str(), 0644), 0);
  file("tool.exe", "old tool");
  fs::permissions(res_ / "tool.exe", fs::perms(0750));
  ContentManifest m;
  m.version = "1";
  m.files = {staged("link.dll", "new link"), staged("pipe.dll", "new pipe"),
             staged("tool.exe", "new tool")};
  ASSERT_TRUE(apply(m, plan_of(m)).ok());
  auto tree = this->tree();
  tree.erase("content-state.json");
  EXPECT_EQ(tree,
            (Tree{{"link.dll", "new link"}, {"pipe.dll", "new pipe"}, {"tool.exe", "new tool"}}));
  EXPECT_EQ(slurp(outside), "outside");
  EXPECT_EQ(fs::status(res_ / "tool.exe").permissions() & fs::perms::all, fs::perms(0750));
}

// What stands at the journal's name and is no journal (bytes that are none: a power cut can leave
// an empty file; one that an apply of this channel does not write; a folder, a FIFO, a link that
// leads to nothing) is not acted on, and does not shut the channel either: it is set aside under
// a name of its own, kept for the user, and the next apply plans on the files as they stand.
TEST_F(ApplyTest, WhatIsNoJournalAtItsNameIsSetAside) {
  file("a.dll", "new a");
  file("a.dll.bak", "old a");
  ApplyJournal good;
  good.state = "applying";
  good.version = "2";
  good.channel = "content";
  good.installs = {JournalEntry{"a.dll", true, "a.dll.bak", std::nullopt}};
  const std::string good_text = json::encode_pretty(good);
  // What stands at the journal's name: a file of `text`, or another kind of entry.
  enum class At { file, folder, fifo, dangling_link, link_loop };
  struct Case {
    std::string text;
    std::string why;
    At at = At::file;
  };
  auto with = [&](auto change) {
    ApplyJournal j = good;
    change(j);
    return json::encode_pretty(j);
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\x7f garbage", "expected value at line 1 column 1"},
      {good_text.substr(0, good_text.size() / 2), "EOF while parsing a string at line 8 column 10"},
      {"", "Is a directory (os error 21)", At::folder},
      {"", "Invalid argument (os error 22)", At::fifo},
      {"", "No such file or directory (os error 2)", At::dangling_link},
      {"", "Too many levels of symbolic links (os error 40)", At::link_loop},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {with([](ApplyJournal& j) { j.state = "done"; }), "unknown state done"},
      {with([](ApplyJournal& j) { j.channel = "sims3"; }), "it is the journal of sims3"},
      {with([](ApplyJournal& j) { j.installs[0].path = "../a.dll"; }),
       "a path that leaves the folder: ../a.dll"},
      {with([](ApplyJournal& j) { j.installs[0].backup = "../a.dll.bak"; }),
       "a name that is not a file name beside a.dll"},
      {with([](ApplyJournal& j) { j.installs[0].temporary = "."; }),
       "a name that is not a file name beside a.dll"},
      {with([](ApplyJournal& j) { j.created_folders = {"/abs"}; }),
       "a path that leaves the folder: /abs"},
      {with([](ApplyJournal& j) { j.receipt = "not base64!"; }), "the old receipt is not base64"},
      {with([](ApplyJournal& j) {
         j.staging = "/staging";
         j.installs[0].blob = "../x";
       }),
       "a blob name that is not a file name for a.dll"},
      {with([](ApplyJournal& j) { j.installs[0].blob = "x"; }),
       "a blob without a staging folder for a.dll"},
      {with([](ApplyJournal& j) {
         j.staging = "/staging";
         j.removals = {JournalEntry{"r.dll", true, std::nullopt, std::nullopt, "x"}};
       }),
       "a blob without a staging folder for r.dll"},
      {with([](ApplyJournal& j) { j.staging = "staging"; }),
       "a staging folder that is not an absolute path: staging"},
  };
  ContentManifest m;
  m.version = "3";
  m.files = {staged("b.dll", "new b")};
  const std::string aside_prefix = journal_file().filename().string() + ".unreadable-";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    switch (c.at) {
      case At::file:
        put(journal_file(), c.text);
        break;
      case At::folder:
        file(journal_file().filename().string() + "/inside", "x");
        break;
      case At::fifo:
        ASSERT_EQ(::mkfifo(journal_file().c_str(), 0644), 0);
        break;
      case At::dangling_link:
        fs::create_symlink(res_ / "nowhere" / "journal", journal_file());
        break;
      case At::link_loop:
        fs::create_symlink(journal_file().filename(), journal_file());
        break;
    }
    const Tree before = tree();
    const auto from = base::seconds_since_epoch(std::chrono::system_clock::now());
    const auto lines = recover();
    const auto to = base::seconds_since_epoch(std::chrono::system_clock::now());
    // The journal, under its new name, is everything that changed.
    std::optional<std::string> aside;
    for (const auto& entry : fs::directory_iterator(res_))
      if (entry.path().filename().string().starts_with(aside_prefix))
        aside = entry.path().filename().string();
    ASSERT_TRUE(aside);
    const auto seconds = std::stoll(aside->substr(aside_prefix.size()));
    EXPECT_GE(seconds, from);
    EXPECT_LE(seconds, to);
    EXPECT_THAT(lines, ElementsAre("[content] the journal " + journal_file().string() +
                                   " of an interrupted apply could not be read and was set "
                                   "aside as " +
                                   (res_ / *aside).string() + ": " + c.why));
    Tree expected;
    for (const auto& [path, bytes] : before) {
      const std::string name = journal_file().filename().string();
      expected[path.starts_with(name) ? *aside + path.substr(name.size()) : path] = bytes;
    }
    EXPECT_EQ(tree(), expected);
    // The channel is open again: the apply goes ahead.
    EXPECT_TRUE(apply(m, plan_of(m)).ok());
    EXPECT_EQ(slurp(res_ / "b.dll"), "new b");
    fs::remove_all(res_ / *aside);
    fs::remove(res_ / "b.dll");
    fs::remove(res_ / "content-state.json");
    fs::create_directories(staging_);
    put(staging_ / m.files[0].sha256, "new b");
  }
  put(journal_file(), good_text);
  EXPECT_THAT(
      recover(),
      ElementsAre("[content] an interrupted apply of v2 was rolled back (1 files restored)"));
  EXPECT_EQ(tree(), (Tree{{"a.dll", "old a"}}));
}

// An unreadable journal that cannot be moved aside either is left with everything else, and
// the settle says so and refuses.
TEST_F(ApplyTest, AnUnreadableJournalThatCannotBeSetAsideRefuses) {
  put(journal_file(), "");
  const Tree before = tree();
  refuse_below(journal_file(), EACCES);
  const std::string text = "the journal " + journal_file().string() +
                           " of an interrupted apply cannot be read, so nothing was changed: EOF "
                           "while parsing a value at line 1 column 0";
  EXPECT_THAT(recover(), ElementsAre("[content] " + text));
  auto claim = ApplyClaim::try_now(res_);
  ASSERT_TRUE(claim.ok() && *claim);
  auto settled = settle_interrupted_apply(
      **claim, res_, SyncChannel::content(), [](std::string_view) {}, timing_);
  ASSERT_FALSE(settled.ok());
  EXPECT_EQ(settled.error(), text);
  EXPECT_EQ(tree(), before);
}

// A journal whose read fails (too many files open, no access, a file that another program holds
// open, the disk) is not one that is no journal: the settle refuses with the journal's name and
// the system's text, changes nothing, and each settle reads it again until one can, which undoes
// the apply.
TEST_F(ApplyTest, AJournalWhoseReadFailsIsKeptAndReadAgain) {
  // As a killed apply leaves it: three new files, one old, two backups, the new receipt.
  file("a.dll", "new a");
  file("a.dll.bak", "old a");
  file("b.dll", "new b");
  file("b.dll.bak", "old b");
  file("c.dll", "new c");
  file("d.dll", "old d");
  file("content-state.json", "new receipt");
  const ApplyJournal journal{"applying",
                             "2",
                             "content",
                             base::base64_encode("old receipt"),
                             {JournalEntry{"a.dll", true, "a.dll.bak", std::nullopt},
                              JournalEntry{"b.dll", true, "b.dll.bak", std::nullopt},
                              JournalEntry{"c.dll", false, std::nullopt, std::nullopt},
                              JournalEntry{"d.dll", true, "d.dll.bak", std::nullopt}},
                             {},
                             {}};
  ASSERT_TRUE(write_journal(res_, SyncChannel::content(), journal).ok());
  const Tree left = tree();
  ContentManifest m;
  m.version = "3";
  m.files = {staged("e.dll", "new e")};
  struct Case {
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {EMFILE, "Too many open files (os error 24)"},
      {EACCES, "Permission denied (os error 13)"},
      {EBUSY, "Device or resource busy (os error 16)"},
      {EIO, "Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const base::FileFaults failing{
        [&c](base::FileStep step) { return step == base::FileStep::read ? c.code : 0; }};
    timing_.faults = &failing;
    const std::string text =
        "the journal " + journal_file().string() +
        " of an interrupted apply cannot be read, so nothing was changed: " + c.text;
    EXPECT_THAT(recover(), ElementsAre("[content] " + text));
    std::vector<std::string> lines;
    const Status settled = recover_interrupted_apply(
        res_, SyncChannel::content(), [&lines](std::string_view line) { lines.emplace_back(line); },
        timing_);
    ASSERT_FALSE(settled.ok());
    EXPECT_EQ(settled.error(), text);
    EXPECT_THAT(lines, ElementsAre("[content] " + text));
    EXPECT_EQ(tree(), left);
    timing_.faults = nullptr;
    const Status refused = apply(m, plan_of(m));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "the journal " + journal_file().string() + " of an earlier apply is still there");
    EXPECT_EQ(tree(), left);
  }
  EXPECT_THAT(
      recover(),
      ElementsAre("[content] an interrupted apply of v2 was rolled back (2 files restored)"));
  EXPECT_EQ(tree(), (Tree{{"a.dll", "old a"},
                          {"b.dll", "old b"},
                          {"d.dll", "old d"},
                          {"content-state.json", "old receipt"}}));
}

// A journal is live while an apply holds the folder, in this process or another: recovery
// waits for the holder and leaves the journal alone meanwhile, then settles what the holder
// left once the folder is free.
TEST_F(ApplyTest, RecoveryWaitsWhileAnApplyHoldsTheFolderThenSettlesWhatIsLeft) {
  file("a.dll", "new a");
  file("a.dll.bak", "old a");
  ApplyJournal journal{"applying",
                       "2",
                       "content",
                       std::nullopt,
                       {JournalEntry{"a.dll", true, "a.dll.bak", std::nullopt}},
                       {},
                       {}};
  ASSERT_TRUE(write_journal(res_, SyncChannel::content(), journal).ok());
  const Tree live = tree();
  const auto rolled_back =
      ElementsAre("[content] an interrupted apply of v2 was rolled back (1 files restored)");
  {
    std::vector<std::string> lines;
    std::thread recovery;
    {
      auto other_launcher = platform::FolderLock::claim_waiting(res_);
      ASSERT_TRUE(other_launcher.ok()) << other_launcher.error();
      recovery = std::thread([&] { lines = recover(); });
      // However far the recovery has got, it cannot touch the journal while the claim is held.
      EXPECT_EQ(tree(), live);
    }
    recovery.join();
    EXPECT_THAT(lines, rolled_back);
    EXPECT_EQ(tree(), (Tree{{"a.dll", "old a"}}));
  }
  ASSERT_TRUE(write_journal(res_, SyncChannel::content(), journal).ok());
  file("a.dll", "new a");
  file("a.dll.bak", "old a");
  {
    std::vector<std::string> lines;
    std::thread recovery;
    {
      std::lock_guard this_process(apply_lock());
      recovery = std::thread([&] { lines = recover(); });
      EXPECT_EQ(tree(), live);
    }
    recovery.join();
    EXPECT_THAT(lines, rolled_back);
    EXPECT_EQ(tree(), (Tree{{"a.dll", "old a"}}));
  }
  EXPECT_THAT(recover(), IsEmpty());
}

// The end of the process inside the write of a receipt or a journal leaves its temporary at
// the top of the resource folder.
TEST_F(ApplyTest, RecoveryRemovesTheTemporariesOfCutOffReceiptAndJournalWrites) {
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const std::string name :
       {".content-state.json.0a1b2c3d.tmp", ".content-state.json.journal.9f8e7d6c.tmp",
        "..ubo-pack-sims3.json.11223344.tmp"}) {
    file(name, "half");
    fs::last_write_time(res_ / name, old_time);
  }
  // Written in the last minute (a check of another launcher may be writing it), or not a
  // temporary of these names: kept.
  file(".content-state.json.55667788.tmp", "being written");
  file(".content-state.json.notes.tmp", "the user's");
  file("mods/.content-state.json.0a1b2c3d.tmp", "below the top");
  fs::last_write_time(res_ / ".content-state.json.notes.tmp", old_time);
  fs::last_write_time(res_ / "mods/.content-state.json.0a1b2c3d.tmp", old_time);
  EXPECT_THAT(recover(), IsEmpty());
  EXPECT_EQ(tree(), (Tree{{".content-state.json.55667788.tmp", "being written"},
                          {".content-state.json.notes.tmp", "the user's"},
                          {"..ubo-pack-sims3.json.11223344.tmp", "half"},
                          {"mods", "/"},
                          {"mods/.content-state.json.0a1b2c3d.tmp", "below the top"}}));
  auto link = PackLink{"sims3", "", ""};
  EXPECT_THAT(recover(SyncChannel::pack(link)), IsEmpty());
  EXPECT_FALSE(fs::exists(res_ / "..ubo-pack-sims3.json.11223344.tmp"));
}

// An apply of replacements (a file, a link, an executable), a new file in new folders and a
// removal, beside a backup name of the user's own, ended by the process's end before each of
// its steps in turn.
class ApplyCrashTest : public ApplyTest {
 protected:
  void SetUp() override {
    ApplyTest::SetUp();
    outside_ = dir_ / "outside.dll";
    put(outside_, "outside");
    m_.version = "2";
    m_.files = {staged("bin/app.exe", "new app"), staged("a.txt", "new a"),
                staged("new/deep/c.txt", "c"), staged("link.dll", "new link")};
    plan_ = plan_of(m_, {"mods/gone/x.js"});
    blobs_ = testing::file_tree(staging_);
    plant_old();
    old_ = tree();
  }
  void plant_old() {
    fs::remove_all(res_);
    fs::create_directories(res_);
    file("bin/app.exe", "old app");
    fs::permissions(res_ / "bin/app.exe", fs::perms(0755));
    file("a.txt", "old a");
    file("a.txt.bak", "the user's own backup");
    file("keep.txt", "untouched");
    file("mods/gone/x.js", "x");
    file("mods/keep.js", "k");
    fs::create_symlink(outside_, res_ / "link.dll");
    file("content-state.json",
         "{\n  \"version\": \"1\",\n  \"source_built_at\": null,\n  \"files\": {}\n}");
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    for (const auto& [name, bytes] : blobs_) put(staging_ / name, bytes);
  }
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
    t["link.dll"] = "new link";
    t["content-state.json"] = json::encode_pretty(build_receipt(m_, res_, SyncChannel::content()));
    return t;
  }
  // Runs `work` in a child process whose hook ends it at step `n`: true when it ended there,
  // false when the work ran to its end.
  static bool killed_at(int n,
                        const std::function<void(const std::function<void(int)>& at_step)>& work) {
    return ubo::testing::killed_at_step(n, work);
  }
  bool apply_killed_at(int n) {
    return killed_at(n, [this](const std::function<void(int)>& at_step) {
      ApplyTiming timing;
      timing.sleep = [](std::chrono::milliseconds) {};
      timing.at_step = at_step;
      if (!apply_staged({}, SyncChannel::content(), m_, res_, plan_, staging_, timing).ok())
        ::_exit(1);
    });
  }
  // How many backups that the journal names exist.
  int backups_present() const {
    auto journal = journal_left();
    int n = 0;
    if (journal)
      for (const auto* list : {&journal->installs, &journal->removals})
        for (const auto& entry : *list)
          if (entry.backup &&
              fs::symlink_status(res_ / fs::path(entry.path).parent_path() / *entry.backup)
                      .type() != fs::file_type::not_found)
            ++n;
    return n;
  }

  fs::path outside_;
  ContentManifest m_;
  SyncPlan plan_;
  Tree blobs_, old_;
};

// The steps: the journal; per file its folders when missing and its temporary where it does not
// take its blob (bin/app.exe, whose mode differs from its blob's, and the folders of
// new/deep/c.txt); the flush of the new files; per file its backup when something stood there
// and its rename into place (bin/app.exe 2, a.txt 2, new/deep/c.txt, link.dll 2); the removal's
// backup; the receipt; the committed journal; the four backups removed; the pruning; the
// journal removed; the staging folder removed.
constexpr int apply_steps = 21;
constexpr int steps_before_commit = 14;

TEST_F(ApplyCrashTest, AKillAtEveryStepLeavesTheOldFilesOrTheNewOnes) {
  int n = 1;
  int old_seen = 0;
  for (;; ++n) {
    SCOPED_TRACE(n);
    plant_old();
    if (!apply_killed_at(n)) break;
    const bool journal = fs::exists(journal_file());
    const int backups = backups_present();
    const auto lines = recover();
    EXPECT_FALSE(fs::exists(journal_file()));
    if (n <= steps_before_commit) {
      ++old_seen;
      EXPECT_EQ(testing::file_tree(staging_), blobs_);  // the same apply can run again
      EXPECT_EQ(tree(), old_);
      EXPECT_EQ(fs::status(res_ / "bin/app.exe").permissions() & fs::perms::all, fs::perms(0755));
      if (journal)
        EXPECT_THAT(lines,
                    ElementsAre(fmt::format(
                        "[content] an interrupted apply of v2 was rolled back ({} files restored)",
                        backups)));
      else
        EXPECT_THAT(lines, IsEmpty());
      // The same apply run again after the kill puts the new version in place whole, and the
      // user's backup name is still the user's.
      ASSERT_TRUE(
          apply_staged({}, SyncChannel::content(), m_, res_, plan_, staging_, timing_).ok());
    } else {
      // The blobs that went into place are staged no more; the one that was copied is, until
      // the staging folder goes.
      EXPECT_EQ(testing::file_tree(staging_), (Tree{{m_.files[0].sha256, "new app"}}));
      if (journal)
        EXPECT_THAT(lines, ElementsAre("[content] an interrupted apply of v2 was finished"));
      else
        EXPECT_THAT(lines, IsEmpty());
    }
    EXPECT_EQ(tree(), new_tree());
    EXPECT_EQ(slurp(outside_), "outside");
  }
  EXPECT_EQ(n, apply_steps + 1);
  EXPECT_EQ(old_seen, steps_before_commit);
  EXPECT_EQ(tree(), new_tree());
  EXPECT_FALSE(fs::exists(staging_));
}

// A recovery is itself cut off at each of its steps, and the next one still ends where the
// first would have.
TEST_F(ApplyCrashTest, AKillDuringTheRecoveryIsRecoveredAgain) {
  int recovery_steps = 0;
  for (int n = 1; n <= apply_steps; ++n) {
    for (int m = 1;; ++m) {
      SCOPED_TRACE(fmt::format("apply killed at {}, recovery at {}", n, m));
      plant_old();
      ASSERT_TRUE(apply_killed_at(n));
      auto journal = journal_left();
      if (!journal) break;
      const bool recovered = !killed_at(m, [this](const std::function<void(int)>& at_step) {
        auto claim = ApplyClaim::try_now(res_);
        if (!claim.ok() || !*claim) ::_exit(1);
        int step = 0;
        (void)settle_interrupted_apply(
            **claim, res_, SyncChannel::content(), [](std::string_view) {}, {},
            [&] { at_step(++step); });
      });
      recover();
      const bool undone = journal->state == journal_applying;
      EXPECT_EQ(tree(), undone ? old_ : new_tree());
      if (undone) {
        EXPECT_EQ(testing::file_tree(staging_), blobs_);
      }
      EXPECT_FALSE(fs::exists(journal_file()));
      if (recovered) break;
      ++recovery_steps;
    }
  }
  EXPECT_GT(recovery_steps, apply_steps);
}

}  // namespace
}  // namespace ubo::updates
