// A real launcher killed at each step of a content apply from the signed loopback TLS
// channel (replacements, a new file in new folders, a removal, beside a backup name of the
// user's own), then started again: the resource folder is the old version or the new one
// to the byte, never a mix, and the next apply brings the new one whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/scoped_env.h"
#include "base/tree_snapshot.h"
#include "e2e/launcher_process.h"
#include "updates/apply_journal.h"
#include "updates/channel_fixture.h"
#include "updates/receipts.h"
#include "updates/sync_progress.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Tree = std::map<std::string, std::string>;

const ubo::testing::TlsIdentity& identity() {
  static const ubo::testing::TlsIdentity id = ubo::testing::make_tls_identity();
  return id;
}

// The exit code of the test launcher's --apply-exit-at.
constexpr int killed = 86;

class ApplyCrashE2E : public LauncherTest, public ubo::testing::SignedChannel {
 protected:
  ApplyCrashE2E() : LauncherTest("ubo-e2e-crash-"), SignedChannel({}, identity()) {}
  void SetUp() override {
    LauncherTest::SetUp();
    resources_ = data_ / "resources";
    use_temp_dir(data_ / "tmp");
    env_.set("UBO_RESOURCE_DIR", resources_.string()).set("TMPDIR", (data_ / "tmp").string());
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env_.unset(name);
    ca_file_ = ubo::testing::write_pem(data_ / "ca.pem", identity().ca_pem);
    m_ = manifest("2026.12.2");
    m_.pub_date = "2099-01-01T00:00:00Z";  // newer than any build of this tree
    m_.managed_roots = {"content/"};
    add_file(m_, "content/a.txt", std::string(4000, 'A'), true);
    add_file(m_, "content/b.txt", "new b");
    add_file(m_, "content/keep.txt", "unchanged");
    add_file(m_, "content/new/deep/c.txt", "new c");
    add_file(m_, "top.dll", "new top");
    publish(m_);
    plant_old();
    old_ = ubo::testing::file_tree(resources_);
  }

  void plant_old() {
    fs::remove_all(resources_);
    fs::remove_all(data_ / "tmp");
    fs::create_directories(data_ / "tmp");
    put(resources_ / "content" / "a.txt", "old a");
    put(resources_ / "content" / "b.txt", "old b");
    put(resources_ / "content" / "keep.txt", "unchanged");
    put(resources_ / "content" / "gone" / "x.txt", "removed by the new version");
    put(resources_ / "top.dll", "old top");
    put(resources_ / "top.dll.bak", "the user's own backup");
    put(resources_ / "content-state.json", "{\n  \"version\": \"2026.12.1\",\n  \"files\": {}\n}");
  }
  Tree tree() const { return ubo::testing::file_tree(resources_); }
  Tree new_tree() const {
    Tree t = old_;
    t.erase("content/gone");
    t.erase("content/gone/x.txt");
    t["content/a.txt"] = std::string(4000, 'A');
    t["content/b.txt"] = "new b";
    t["content/new"] = "/";
    t["content/new/deep"] = "/";
    t["content/new/deep/c.txt"] = "new c";
    t["top.dll"] = "new top";
    t["content-state.json"] = ubo::json::encode_pretty(
        ubo::updates::build_receipt(m_, resources_, ubo::updates::SyncChannel::content()));
    return t;
  }

  void launch(std::optional<int> exit_at = std::nullopt) {
    std::vector<std::string> args{"--pages", "stdio", "--update-origin=" + server_.url("/"),
                                  "--update-ca-file=" + ca_file_.string(),
                                  "--update-pubkey=" + signer_.public_key_base64()};
    if (exit_at) args.push_back("--apply-exit-at=" + std::to_string(*exit_at));
    start_launcher(UBO_TESTBED, std::move(args));
  }
  // Stages the new version, then applies it in a launcher that ends before step `n`: true
  // when it ended there, false when the apply ran to its end.
  bool apply_killed_at(int n) {
    launch(n);
    EXPECT_EQ(ubo_->call_value(1, "download_content_update", "{}"), "\"2026.12.2\"");
    const std::string applied = ubo_->call_value(2, "apply_content_update", "{}");
    if (applied != "<no reply>") {
      EXPECT_EQ(applied, "\"2026.12.2\"");
      ubo_->send(R"({"do":"exit"})");
      EXPECT_EQ(ubo_->wait_exit(), 0);
      return false;
    }
    EXPECT_EQ(ubo_->wait_exit(), killed) << ubo_->read_stderr();
    return true;
  }
  // What the next start makes of what the kill left, read off the journal: the old version
  // and the rolled-back line, the new one and the finished line, or, without a journal, the
  // folder as it is, which must be one or the other already.
  struct Outcome {
    Tree tree;
    std::optional<std::string> line;
  };
  Outcome expected_outcome() const {
    auto read = ubo::updates::read_journal(resources_, ubo::updates::SyncChannel::content());
    EXPECT_TRUE(read.ok()) << read.error();
    if (read) {
      EXPECT_EQ(read->not_a_journal, std::nullopt);
    }
    if (!read.ok() || !read->journal) {
      EXPECT_TRUE(tree() == old_ || tree() == new_tree());
      return {tree(), std::nullopt};
    }
    const ubo::updates::ApplyJournal& journal = *read->journal;
    if (journal.state == ubo::updates::journal_committed)
      return {new_tree(), "[content] an interrupted apply of v2026.12.2 was finished"};
    int backups = 0;
    for (const auto* list : {&journal.installs, &journal.removals})
      for (const auto& entry : *list)
        if (entry.backup &&
            fs::exists(resources_ / fs::path(entry.path).parent_path() / *entry.backup))
          ++backups;
    return {old_,
            fmt::format(
                "[content] an interrupted apply of v2026.12.2 was rolled back ({} files restored)",
                backups)};
  }
  // Starts a launcher, which settles what the kill left before it answers a page; then the
  // same apply from the staging folder that stayed brings the new version whole.
  void restart_then_apply(const Outcome& outcome) {
    launch();
    EXPECT_EQ(ubo_->call_value(3, "get_content_version", "{}"),
              outcome.tree == old_ ? "\"2026.12.1\"" : "\"2026.12.2\"");
    EXPECT_EQ(tree(), outcome.tree);
    const std::string err = ubo_->read_stderr();
    if (outcome.line)
      EXPECT_THAT(err, HasSubstr(*outcome.line + "\n"));
    else
      EXPECT_THAT(err, Not(HasSubstr("an interrupted apply")));
    EXPECT_EQ(ubo_->call_value(4, "apply_content_update", "{}"), "\"2026.12.2\"");
    EXPECT_EQ(tree(), new_tree());
    EXPECT_FALSE(fs::exists(staging()));
    ubo_->send(R"({"do":"exit"})");
    EXPECT_EQ(ubo_->wait_exit(), 0);
  }

  ubo::testing::ScopedEnv env_;
  fs::path resources_, ca_file_;
  ubo::updates::ContentManifest m_;
  Tree old_;
};

// The apply's steps: the journal; the missing folders of new/deep/c.txt (every new file is its
// staged blob itself, with nothing to write; keep.txt is current); the flush of the new files;
// per file the old file's backup and its rename into place (a.txt 2, b.txt 2, new/deep/c.txt,
// top.dll 2); the removal's backup; the receipt; the committed journal; four backups removed;
// the pruning; the journal removed; the staging folder removed.
constexpr int apply_steps = 20;
// Before b.txt's rename into place, its old file with its backup name too, a.txt in place.
constexpr int b_in_its_backup = 7;
// Before b.txt's backup, a.txt in place.
constexpr int a_in_place = 6;
// Before a.txt's rename into place, its old file with its backup name too.
constexpr int a_in_its_backup = 5;

TEST_F(ApplyCrashE2E, AKillAtEveryStepOfAnApplyLeavesTheOldVersionOrTheNewOne) {
  int n = 1;
  int old_seen = 0;
  bool committed = false;
  for (;; ++n) {
    SCOPED_TRACE(n);
    plant_old();
    if (!apply_killed_at(n)) break;
    const Outcome outcome = expected_outcome();
    if (outcome.tree == old_) {
      EXPECT_FALSE(committed) << "the old version back after the commit";
      ++old_seen;
    } else {
      committed = true;
    }
    restart_then_apply(outcome);
  }
  EXPECT_EQ(n, apply_steps + 1);
  EXPECT_TRUE(committed);
  EXPECT_GT(old_seen, 1);
  EXPECT_EQ(tree(), new_tree());
}

// A kill, then a second apply killed too: the old files come back whole from their backups
// (the second apply never moves what the first left over a backup), and a third apply puts
// the new version in place.
TEST_F(ApplyCrashE2E, ASecondApplyAfterAKillNeverLosesTheOldFiles) {
  // Killed once b.txt is in its backup and before its new file is in place, then again in
  // the middle of the next apply, once its a.txt is in place.
  ASSERT_TRUE(apply_killed_at(b_in_its_backup));
  EXPECT_EQ(slurp(resources_ / "content" / "b.txt"), "old b");
  EXPECT_TRUE(
      fs::equivalent(resources_ / "content" / "b.txt", resources_ / "content" / "b.txt.bak"));
  launch(a_in_place);
  EXPECT_EQ(ubo_->call_value(1, "apply_content_update", "{}"), "<no reply>");
  EXPECT_EQ(ubo_->wait_exit(), killed);
  EXPECT_THAT(
      ubo_->read_stderr(),
      HasSubstr(
          "[content] an interrupted apply of v2026.12.2 was rolled back (2 files restored)\n"));
  EXPECT_EQ(slurp(resources_ / "content" / "a.txt"), std::string(4000, 'A'));
  EXPECT_EQ(slurp(resources_ / "content" / "b.txt"), "old b");
  const Outcome outcome = expected_outcome();
  EXPECT_EQ(outcome.tree, old_);
  restart_then_apply(outcome);
  EXPECT_EQ(slurp(resources_ / "top.dll.bak"), "the user's own backup");
}

// A run that answers no page settles a killed apply's journal too, though no first answer to
// a page ever comes.
TEST_F(ApplyCrashE2E, ARunWithoutPagesSettlesTheJournalOfAKilledApply) {
  ASSERT_TRUE(apply_killed_at(b_in_its_backup));
  const fs::path journal =
      ubo::updates::journal_path(resources_, ubo::updates::SyncChannel::content());
  ASSERT_TRUE(fs::exists(journal));
  const Outcome outcome = expected_outcome();
  ASSERT_TRUE(outcome.line);
  start_launcher(UBO_TESTBED, {});
  // Waited for, not timed: the bound only ends a launcher that never settles.
  for (int i = 0; i < 6000 && fs::exists(journal); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(journal));
  ::kill(ubo_->pid(), SIGTERM);
  EXPECT_EQ(ubo_->wait_exit(), 0);
  EXPECT_THAT(ubo_->read_stderr(), HasSubstr(*outcome.line + "\n"));
  EXPECT_EQ(tree(), outcome.tree);
}

// A start whose undo of a killed apply is blocked (a folder came at an old file's name once its
// backup was made) keeps the journal and says so, the apply is refused with that text meanwhile,
// and the next start after the block is gone rolls back what is left. The blocked file is the
// apply's first, the undo's last, so that the undo starts every other entry before it fails.
TEST_F(ApplyCrashE2E, AnUndoThatIsBlockedIsTriedAgainAtTheNextStart) {
  // Killed once a.txt is in its backup and before its new file is in place.
  ASSERT_TRUE(apply_killed_at(a_in_its_backup));
  ASSERT_EQ(slurp(resources_ / "content" / "a.txt.bak"), "old a");
  fs::remove(resources_ / "content" / "a.txt");
  fs::create_directories(resources_ / "content" / "a.txt");
  put(resources_ / "content" / "a.txt" / "inside", "not the launcher's");
  const std::string text = "an interrupted apply of v2026.12.2 could not be rolled back (" +
                           (resources_ / "content" / "a.txt").string() +
                           ": Is a directory (os error 21)); it is tried again at the next start";
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    launch();
    // Nothing reads a folder that will roll back once the undo can be made: the channel's
    // commands and every reader of the shipped files refuse with the undo's text.
    const auto refused = HasSubstr("\"ok\":false,\"error\":\"" + text + "\"}");
    EXPECT_THAT(ubo_->call_value(1, "get_content_version", "{}"), refused);
    EXPECT_THAT(ubo_->read_stderr(), HasSubstr("[content] " + text + "\n"));
    EXPECT_THAT(ubo_->call_value(2, "apply_content_update", "{}"), refused);
    EXPECT_THAT(ubo_->call_value(3, "check_content_update", "{}"), refused);
    EXPECT_THAT(ubo_->call_value(4, "download_content_update", "{}"), refused);
    // Each reader of the shipped files, with arguments it takes: the installs answer the text
    // as their copy failure, which they never answer as an error.
    const std::string install = R"({"installPath":null})";
    const std::string persona = R"("personaId":"小爱")";
    struct Reader {
      std::string command, args;
      bool install = false;
    };
    const std::vector<Reader> readers = {
        {"start_core", "{}"},
        {"restart_core", "{}"},
        {"start_server", R"({"game":"sims4"})"},
        {"verify_install_files", R"({"games":["sims4"]})"},
        {"sims4_install_mod", install, true},
        {"sims3_install_mod", install, true},
        {"sims3_manual_install", "{}"},
        {"stardew_install_mod", install, true},
        {"dst_install_mod", install, true},
        {"terraria_install_mod", install, true},
        {"bg3_install_mod", install, true},
        {"minecraft_install_mod", install, true},
        {"minecraft_instances", "{}"},
        {"minecraft_instances_at", R"({"path":"/nowhere"})"},
        {"minecraft_sync", R"({"personaId":null})"},
        {"join_pack_facts", R"({"game":"terraria",)" + persona + "}"},
        {"export_join_pack",
         R"({"game":"terraria","readme":"r","destPath":"/nowhere/p.zip",)" + persona + "}"},
        {"store_persona_skin", R"({"game":"terraria","slot":"companion","data":[1],)"
                               R"("deploy":true,)" +
                                   persona + "}"},
        {"upload_persona_skin",
         R"({"game":"terraria","slot":"companion","sourcePath":"/nowhere.png",)" + persona + "}"},
        {"apply_persona_skins", "{" + persona + "}"},
        {"import_look_pack", R"({"sourcePath":"/nowhere.zip"})"},
        {"remove_friend_look", R"({"appearanceId":"a9993e3647"})"},
    };
    std::int64_t id = 10;
    for (const auto& reader : readers) {
      SCOPED_TRACE(reader.command);
      const std::string answer = ubo_->call_value(++id, reader.command, reader.args);
      if (reader.install)
        EXPECT_EQ(answer, R"({"kind":"copyFailed","reason":")" + text + "\"}");
      else
        EXPECT_THAT(answer, refused);
    }
    EXPECT_EQ(ubo_->call_value(5, "core_status", "{}"), "false");
    EXPECT_TRUE(
        fs::exists(ubo::updates::journal_path(resources_, ubo::updates::SyncChannel::content())));
    ubo_->send(R"({"do":"exit"})");
    EXPECT_EQ(ubo_->wait_exit(), 0);
  }
  fs::remove_all(resources_ / "content" / "a.txt");
  restart_then_apply(
      {old_, "[content] an interrupted apply of v2026.12.2 was rolled back (1 files restored)"});
}

// An empty journal, as a power cut can leave one, is set aside at the start, and the apply
// brings the new version whole.
TEST_F(ApplyCrashE2E, AnEmptyJournalIsSetAsideAtTheStart) {
  const fs::path journal =
      ubo::updates::journal_path(resources_, ubo::updates::SyncChannel::content());
  put(journal, "");
  launch();
  EXPECT_EQ(ubo_->call_value(1, "download_content_update", "{}"), "\"2026.12.2\"");
  const std::string err = ubo_->read_stderr();
  EXPECT_THAT(err, HasSubstr("[content] the journal " + journal.string() +
                             " of an interrupted apply could not be read and was set aside as " +
                             journal.string() + ".unreadable-"));
  EXPECT_THAT(err, HasSubstr(": EOF while parsing a value at line 1 column 0\n"));
  EXPECT_EQ(ubo_->call_value(2, "apply_content_update", "{}"), "\"2026.12.2\"");
  Tree now = tree();
  std::optional<std::string> aside;
  for (const auto& [path, bytes] : now)
    if (path.starts_with(journal.filename().string() + ".unreadable-")) aside = path;
  ASSERT_TRUE(aside);
  EXPECT_EQ(now[*aside], "");
  now.erase(*aside);
  EXPECT_EQ(now, new_tree());
  ubo_->send(R"({"do":"exit"})");
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

// A start that finds the journal of a killed apply of many files answers the pages before it
// settles anything: the settle runs behind the first answer, telling its progress, and the
// content version asked meanwhile is answered once it has ended, as the settle left it.
TEST_F(ApplyCrashE2E, TheFirstAnswerComesBeforeTheSettleOfALargeJournal) {
  constexpr std::uint64_t files = 100000;
  // The killed apply had written its receipt; the old one is in the journal. Its entries name
  // files that are not there, so the settle only has to count them.
  const auto content = ubo::updates::SyncChannel::content();
  const std::string old_receipt = slurp(resources_ / "content-state.json");
  put(resources_ / "content-state.json", "{\n  \"version\": \"2026.12.2\",\n  \"files\": {}\n}");
  ubo::updates::ApplyJournal journal{
      "applying", "2026.12.2", "content", ubo::base::base64_encode(old_receipt), {}, {}, {}};
  journal.installs.reserve(files);
  for (std::uint64_t i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    journal.installs.push_back({"content/many/" + name, true, name + ".bak", std::nullopt});
  }
  ASSERT_TRUE(ubo::updates::write_journal(resources_, content, journal).ok());
  // And a pack's apply, killed the same way after it had written its receipt.
  const auto pack = ubo::updates::SyncChannel::pack(ubo::updates::PackLink{"sims4", "", ""});
  const std::string pack_receipt = "{\n  \"version\": \"1.0.0\",\n  \"files\": {}\n}";
  put(resources_ / ubo::updates::receipt_file_name(pack),
      "{\n  \"version\": \"1.1.0\",\n  \"files\": {}\n}");
  ubo::updates::ApplyJournal pack_journal{
      "applying", "1.1.0", "sims4", ubo::base::base64_encode(pack_receipt), {}, {}, {}};
  for (std::uint64_t i = 0; i < files / 10; ++i) {
    const std::string name = "p" + std::to_string(i) + ".package";
    pack_journal.installs.push_back({"packs/sims4/" + name, true, name + ".bak", std::nullopt});
  }
  ASSERT_TRUE(ubo::updates::write_journal(resources_, pack, pack_journal).ok());

  launch();
  ASSERT_TRUE(ubo_->call(1, "get_close_behavior", "{}"));
  // Nothing of the settle went out before that answer.
  for (const auto& line : ubo_->event_lines)
    EXPECT_THAT(line, Not(HasSubstr("content-sync-progress")));
  EXPECT_EQ(ubo_->call_value(2, "pack_status", R"({"game":"sims4"})"),
            R"({"installed":true,"version":"1.0.0","missing":[]})");
  EXPECT_EQ(ubo_->call_value(3, "get_content_version", "{}"), "\"2026.12.1\"");
  EXPECT_FALSE(fs::exists(ubo::updates::journal_path(resources_, pack)));
  std::vector<ubo::updates::SyncProgress> recovering;
  for (const auto& event : ubo_->events) {
    const auto* name = event.find("event");
    if (!name || *name != ubo::json::Value("content-sync-progress")) continue;
    auto p = ubo::json::decode_value<ubo::updates::SyncProgress>(*event.find("payload"));
    ASSERT_TRUE(p.ok()) << p.error();
    recovering.push_back(*p);
  }
  ASSERT_FALSE(recovering.empty());
  EXPECT_LE(recovering.size(), 101u);
  for (const auto& p : recovering) {
    EXPECT_EQ(p.status, "recovering");
    EXPECT_EQ(p.files_total, files);
  }
  EXPECT_EQ(recovering.back(),
            (ubo::updates::SyncProgress{"content", "recovering", files, files, 0, 0, ""}));
  EXPECT_EQ(slurp(resources_ / "content-state.json"), old_receipt);
  EXPECT_FALSE(fs::exists(ubo::updates::journal_path(resources_, content)));
  EXPECT_THAT(
      ubo_->read_stderr(),
      HasSubstr(
          "[content] an interrupted apply of v2026.12.2 was rolled back (0 files restored)\n"));
  ubo_->send(R"({"do":"exit"})");
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

}  // namespace
}  // namespace e2e
