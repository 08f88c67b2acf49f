// The content commands over a signed loopback channel, with real children of the stand-in
// service as the core and the game server.
#include "updates/channel_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "services/game_server.h"
#include "services/service_fixture.h"
#include "updates/apply_journal.h"
#include "updates/channel_fixture.h"
#include "updates/proxy.h"
#include "updates/receipts.h"

namespace ubo::updates {
namespace {

using services::testing::LogLine;
using services::testing::StatusEvent;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScriptedReply;
using updates::SyncProgress;

class ContentCommandTest : public services::testing::ServiceTest, public testing::SignedChannel {
 protected:
  // A start with the journal of a killed apply of two files, whose settle is held after its
  // first file until `command_body`, run on a thread of its own, has begun: the command waits
  // for the settle's end, which it then sees.
  void settle_at_start_then(const std::function<void()>& command_body);
  void SetUp() override {
    ServiceTest::SetUp();
    updates::set_proxy_settings("off", "");
    std::filesystem::create_directories(root_ / "tmp");
    use_temp_dir(root_ / "tmp");
    cmd_.content = seams_c_;
    cmd_.services = seams_;
    cmd_.progress = sink();
    cmd_.apply.sleep = [](std::chrono::milliseconds) {};
  }
  void TearDown() override {
    updates::set_proxy_settings("", "");
    ServiceTest::TearDown();
  }
  std::vector<LogLine> lines_tagged(std::string_view tag) {
    std::vector<LogLine> out;
    for (const auto& l : launcher_log())
      if (l.tag == tag) out.push_back(l);
    return out;
  }
  updates::ContentSyncState sync_;
  ContentCommandSeams cmd_;
};

TEST_F(ContentCommandTest, CheckDownloadPausedAndResumedApplyWithServicesThenCurrent) {
  auto m = manifest("2026.12.2");
  add_file(m, "content/a.txt", std::string(3000, 'a'), true);
  add_file(m, "content/b.txt", std::string(3000, 'b'));
  publish(m);
  // The second blob drips, so that the pause lands inside it.
  server_.script("/blobs/" + m.files[1].sha256,
                 ScriptedReply{.from_file = true, .drip = std::chrono::milliseconds(1)});

  auto checked = check_content_update(app(), cmd_);
  ASSERT_TRUE(checked.ok()) << checked.error();
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->download_count, 2u);

  cmd_.content.download.timing.progress_step = 100;
  const std::uint64_t first = *m.files[0].br_size;
  cmd_.progress = [this, first, record = sink()](const updates::SyncChannel& ch,
                                                 const SyncProgress& p) {
    record(ch, p);
    if (p.status == "downloading" && p.files_done == 1 && p.current_file == "content/b.txt" &&
        p.bytes_done > first + 100)
      updates::cancel_content_sync(sync_);
  };
  auto paused = download_content_update(app(), sync_, cmd_);
  ASSERT_TRUE(paused.ok()) << paused.error();
  EXPECT_FALSE(paused->has_value());
  EXPECT_EQ(events_.back().status, "paused");
  EXPECT_EQ(sync_.cancel, nullptr);

  cmd_.progress = sink();
  auto staged = download_content_update(app(), sync_, cmd_);
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(*staged, "2026.12.2");

  ASSERT_TRUE(services::start_core(app(), core(), pass_, seams_));
  ASSERT_TRUE(services::start_server(app(), server(), "sims4", pass_, seams_));
  ASSERT_TRUE(wait_listening("ubo-core"));
  ASSERT_TRUE(wait_listening("ubo-server-sims4"));
  events_.clear();
  console_.clear();
  auto applied = apply_content_update(app(), cmd_);
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(*applied, "2026.12.2");
  EXPECT_EQ(slurp(resources_ / "content" / "a.txt"), std::string(3000, 'a'));
  EXPECT_EQ(slurp(resources_ / "content" / "b.txt"), std::string(3000, 'b'));
  EXPECT_THAT(events_,
              ElementsAre(SyncProgress{"content", "applying", 2, 0, 0, 0, "stopping services..."},
                          SyncProgress{"content", "applying", 2, 0, 0, 0, "content/a.txt"},
                          SyncProgress{"content", "applying", 2, 1, 0, 0, "content/b.txt"},
                          SyncProgress{"content", "applying", 2, 2, 0, 0, "starting services..."},
                          SyncProgress{"content", "complete", 2, 2, 0, 0, ""}));
  EXPECT_THAT(console_, ElementsAre("[content] applied v2026.12.2: 2 updated, 0 removed"));
  EXPECT_THAT(lines_tagged("content"),
              ElementsAre(LogLine{"content", "apply v2026.12.2: stopped core=true server=sims4"},
                          LogLine{"content", "applied v2026.12.2: 2 updated, 0 removed"}));
  EXPECT_TRUE(services::server_running_for_game(app(), "sims4"));
  EXPECT_FALSE(std::filesystem::exists(staging()));

  auto current = check_content_update(app(), cmd_);
  ASSERT_TRUE(current.ok()) << current.error();
  EXPECT_FALSE(current->has_value());
  finish();
  EXPECT_THAT(statuses(),
              ElementsAre(StatusEvent{"core", "running"}, StatusEvent{"sims4", "running"},
                          StatusEvent{"sims4", "stopped"}, StatusEvent{"core", "stopped"},
                          StatusEvent{"core", "running"}, StatusEvent{"sims4", "running"}));
}

TEST_F(ContentCommandTest, ApplyRefusesMissingOrAlteredBlobsBeforeAnyService) {
  auto m = manifest("2026.12.2");
  add_file(m, "content/a.txt", "aaaa");
  publish(m);
  auto got = apply_content_update(app(), cmd_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "staged blob missing for content/a.txt");

  put(staging() / m.files[0].sha256, "abcd");
  got = apply_content_update(app(), cmd_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "staged blob hash mismatch for content/a.txt");
  EXPECT_FALSE(std::filesystem::exists(staging() / m.files[0].sha256));

  // A right blob in a folder that others can write in may be swapped after its check.
  put(staging() / m.files[0].sha256, "aaaa");
  std::filesystem::permissions(staging(), std::filesystem::perms::all);
  got = apply_content_update(app(), cmd_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), staging().string() + " can be written by other users");
  EXPECT_EQ(slurp(staging() / m.files[0].sha256), "aaaa");
  EXPECT_THAT(events_, IsEmpty());
  EXPECT_THAT(statuses(), IsEmpty());
}

TEST_F(ContentCommandTest, OlderContentIsNullForCheckAndDownloadAndRefusedByApply) {
  auto m = manifest("2026.11.1");
  m.pub_date = "2026-11-01T00:00:00Z";
  add_file(m, "content/a.txt", "aaaa");
  publish(m);
  auto checked = check_content_update(app(), cmd_);
  ASSERT_TRUE(checked.ok());
  EXPECT_FALSE(checked->has_value());
  auto staged = download_content_update(app(), sync_, cmd_);
  ASSERT_TRUE(staged.ok());
  EXPECT_FALSE(staged->has_value());
  auto applied = apply_content_update(app(), cmd_);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(), "content v2026.11.1 is older than this build and was not applied");
  EXPECT_EQ(console_.size(), 3u);
  EXPECT_THAT(events_, IsEmpty());
}

// The channel replays a genuine older signed manifest after a newer one was applied.
TEST_F(ContentCommandTest, AnApplyOfContentOlderThanTheInstalledIsRefusedBeforeAnyService) {
  auto m = manifest("2026.12.2");
  add_file(m, "content/a.txt", "aaaa");
  publish(m);
  put(staging() / m.files[0].sha256, "aaaa");
  auto installed = m;
  installed.version = "2026.12.3";
  ASSERT_TRUE(updates::write_receipt(
                  resources_, updates::SyncChannel::content(),
                  updates::build_receipt(installed, resources_, updates::SyncChannel::content()))
                  .ok());
  const std::string receipt = slurp(resources_ / "content-state.json");
  auto applied = apply_content_update(app(), cmd_);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(),
            "content v2026.12.2 is older than the installed v2026.12.3 and was not applied");
  EXPECT_THAT(
      console_,
      ElementsAre(
          "[content] refusing downgrade: live v2026.12.2 is older than the installed v2026.12.3"));
  EXPECT_FALSE(std::filesystem::exists(resources_ / "content" / "a.txt"));
  EXPECT_EQ(slurp(resources_ / "content-state.json"), receipt);
  EXPECT_THAT(events_, IsEmpty());
  EXPECT_THAT(statuses(), IsEmpty());
}

TEST_F(ContentCommandTest, ASecondDownloadWhileOneRunsIsRefused) {
  auto running = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(updates::begin_content_sync(sync_, running).ok());
  auto got = download_content_update(app(), sync_, cmd_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "content sync already in progress");
  EXPECT_EQ(sync_.cancel, running);
  EXPECT_TRUE(server_.requests().empty());
}

// The pages see the services being started again after a failed apply too, and no
// "complete" after it.
TEST_F(ContentCommandTest, AFailedApplyStillStartsTheServicesAndSendsNoComplete) {
  auto m = manifest("2026.12.2");
  add_file(m, "content/a.txt", "aaaa");
  publish(m);
  put(staging() / m.files[0].sha256, "aaaa");
  std::filesystem::create_directories(resources_ / "content" / "a.txt" / "x");
  auto got = apply_content_update(app(), cmd_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "install content/a.txt failed: Is a directory (os error 21)");
  EXPECT_THAT(events_,
              ElementsAre(SyncProgress{"content", "applying", 1, 0, 0, 0, "stopping services..."},
                          SyncProgress{"content", "applying", 1, 1, 0, 0, "starting services..."}));
  EXPECT_THAT(lines_tagged("content"),
              ElementsAre(LogLine{"content", "apply v2026.12.2: stopped core=false server=none"},
                          LogLine{"content",
                                  "apply v2026.12.2 failed: install content/a.txt failed: Is a "
                                  "directory (os error 21)"}));
  EXPECT_TRUE(std::filesystem::exists(staging() / m.files[0].sha256));
}

// What an apply that its process did not finish left: the new bytes at the target, the old
// ones in the backup, and the journal that names both.
void leave_interrupted_apply(const std::filesystem::path& resources,
                             const updates::SyncChannel& channel, const std::string& path) {
  testing::SignedChannel::put(resources / path, "half of the new version");
  testing::SignedChannel::put(resources / (path + ".bak"), "old");
  const std::string name = std::filesystem::path(path).filename().string();
  updates::ApplyJournal journal{"applying",
                                "1.1.0",
                                channel.name,
                                std::nullopt,
                                {updates::JournalEntry{path, true, name + ".bak", std::nullopt}},
                                {},
                                {}};
  ASSERT_TRUE(updates::write_journal(resources, channel, journal).ok());
}

TEST_F(ContentCommandTest, EachUpdateCommandFirstSettlesWhatAnApplyOfItsChannelLeft) {
  auto m = manifest("2026.12.2");
  add_file(m, "content/other.txt", "o");
  publish(m);
  auto pack = manifest("1.2.0");
  pack.game = "sims4";
  add_file(pack, "mods/sims4/b.package", "b");
  publish(pack, "/packs/sims4/");
  const auto sims4 = updates::SyncChannel::pack(updates::PackLink{"sims4", "", ""});
  const std::string base = server_.url("/packs/sims4/");
  updates::PackSyncState packs;
  struct Case {
    std::string command;
    bool pack;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"check_content_update", false, [&] { (void)check_content_update(app(), cmd_); }},
      {"download_content_update", false,
       [&] { (void)download_content_update(app(), sync_, cmd_); }},
      {"apply_content_update", false, [&] { (void)apply_content_update(app(), cmd_); }},
      {"pack_check", true, [&] { (void)pack_check(app(), "sims4", base, "", cmd_); }},
      {"pack_download", true, [&] { (void)pack_download(app(), packs, "sims4", base, "", cmd_); }},
      {"pack_apply", true, [&] { (void)pack_apply(app(), "sims4", base, "", cmd_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    leave_interrupted_apply(resources_, updates::SyncChannel::content(), "content/a.txt");
    leave_interrupted_apply(resources_, sims4, "mods/sims4/a.package");
    console_.clear();
    c.run();
    const std::string settled = c.pack ? "mods/sims4/a.package" : "content/a.txt";
    const std::string left = c.pack ? "content/a.txt" : "mods/sims4/a.package";
    EXPECT_EQ(console_.at(0),
              c.pack
                  ? "[pack sims4] an interrupted apply of v1.1.0 was rolled back (1 files restored)"
                  : "[content] an interrupted apply of v1.1.0 was rolled back (1 files restored)");
    EXPECT_EQ(slurp(resources_ / settled), "old");
    EXPECT_FALSE(std::filesystem::exists(resources_ / (settled + ".bak")));
    EXPECT_FALSE(std::filesystem::exists(
        updates::journal_path(resources_, c.pack ? sims4 : updates::SyncChannel::content())));
    // The other channel's journal is not this command's to settle.
    EXPECT_EQ(slurp(resources_ / left), "half of the new version");
    EXPECT_TRUE(std::filesystem::exists(
        updates::journal_path(resources_, c.pack ? updates::SyncChannel::content() : sims4)));
    (void)updates::recover_interrupted_apply(
        resources_, c.pack ? updates::SyncChannel::content() : sims4, [](std::string_view) {});
  }
}

// A second launcher ended in the middle of an apply while this one waited for the resource
// folder: the journal it left is settled first, and this apply is planned on the files as
// they then stand, so it is made whole.
TEST_F(ContentCommandTest, AnApplyThatWaitedForTheFolderSettlesTheJournalLeftThereFirst) {
  auto m = manifest("2026.12.2");
  add_file(m, "content/b.txt", "bbbb");
  publish(m);
  put(staging() / m.files[0].sha256, "bbbb");
  Result<std::string> got = fail("not run");
  std::thread apply;
  {
    auto other_launcher = platform::FolderLock::claim_waiting(resources_);
    ASSERT_TRUE(other_launcher.ok()) << other_launcher.error();
    leave_interrupted_apply(resources_, updates::SyncChannel::content(), "content/a.txt");
    apply = std::thread([&] { got = apply_content_update(app(), cmd_); });
    // However far the apply has got, it plans nothing and stops nothing before the claim.
    EXPECT_EQ(slurp(resources_ / "content" / "a.txt"), "half of the new version");
    EXPECT_FALSE(std::filesystem::exists(resources_ / "content" / "b.txt"));
  }
  apply.join();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "2026.12.2");
  EXPECT_THAT(
      console_,
      ElementsAre("[content] an interrupted apply of v1.1.0 was rolled back (1 files restored)",
                  "[content] applied v2026.12.2: 1 updated, 0 removed"));
  EXPECT_EQ(slurp(resources_ / "content" / "a.txt"), "old");
  EXPECT_EQ(slurp(resources_ / "content" / "b.txt"), "bbbb");
  EXPECT_EQ(events_.front(),
            (SyncProgress{"content", "applying", 1, 0, 0, 0, "stopping services..."}));
  EXPECT_EQ(events_.back(), (SyncProgress{"content", "complete", 1, 1, 0, 0, ""}));
}

// The door to the shipped files and the applies keep out of each other, in this launcher and
// across launchers on one folder: a reader waits while an apply holds the folder and reads what
// the apply left; while readers hold their passes (any number at once), no apply can claim the
// folder, here or in another process.
TEST_F(ContentCommandTest, TheDoorAndTheAppliesKeepOutOfEachOther) {
  put(resources_ / "content" / "a.txt", "old");
  std::string read;
  std::thread reader;
  {
    auto other_launcher = platform::FolderLock::claim_waiting(resources_);
    ASSERT_TRUE(other_launcher.ok()) << other_launcher.error();
    reader = std::thread([&] {
      auto pass = updates::enter_resource_folder(app(), cmd_);
      ASSERT_TRUE(pass.ok()) << pass.error();
      read = slurp(resources_ / "content" / "a.txt");
    });
    // The other launcher's apply puts its file in place while it holds the folder.
    put(resources_ / "content" / "a.txt", "new");
  }
  reader.join();
  EXPECT_EQ(read, "new");

  auto first = updates::enter_resource_folder(app(), cmd_);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = updates::enter_resource_folder(app(), cmd_);
  ASSERT_TRUE(second.ok()) << second.error();
  for (int held = 2; held > 0; --held) {
    SCOPED_TRACE(held);
    bool claimed = true;
    // Asked from another thread, as a command of its own would be.
    std::thread([&] {
      auto claim = updates::ApplyClaim::try_now(resources_);
      claimed = !claim.ok() || claim->has_value();
    }).join();
    EXPECT_FALSE(claimed);
    auto elsewhere = platform::FolderLock::claim_if_free(resources_);
    ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();
    EXPECT_FALSE(*elsewhere);
    if (held == 2) first = fail("let go");
  }
  second = fail("let go");
  auto claim = updates::ApplyClaim::try_now(resources_);
  ASSERT_TRUE(claim.ok()) << claim.error();
  EXPECT_TRUE(*claim);
}

// An apply sent while another holds the folder (an apply of this launcher or of another on the
// folder) waits for it before it plans, and then plans on what that one left: nothing to do,
// and no blob missing though the first took the staged blobs.
TEST_F(ContentCommandTest, AnApplySentDuringAnotherPlansOnWhatThatOneLeft) {
  auto m = manifest("2026.12.2");
  add_file(m, "content/a.txt", "aaaa");
  add_file(m, "content/b.txt", "bbbb");
  publish(m);
  for (const auto& file : m.files) put(staging() / file.sha256, blobs_.at(file.sha256));
  Result<std::string> second = fail("not run");
  std::thread apply;
  {
    auto first = platform::FolderLock::claim_waiting(resources_);
    ASSERT_TRUE(first.ok()) << first.error();
    const std::size_t asked = server_.requests().size();
    apply = std::thread([&] { second = apply_content_update(app(), cmd_); });
    // Past its manifest, an apply that did not wait for the folder would plan now; the pause
    // only gives it the time to, and nothing is measured.
    while (server_.requests().size() < asked + 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The first apply puts the new version in place, taking the staged blobs.
    for (const auto& file : m.files) {
      put(resources_ / file.path, blobs_.at(file.sha256));
      std::filesystem::remove(staging() / file.sha256);
    }
    const auto receipt = updates::build_receipt(m, resources_, updates::SyncChannel::content());
    ASSERT_TRUE(updates::write_receipt(resources_, updates::SyncChannel::content(), receipt).ok());
  }
  apply.join();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, "2026.12.2");
  EXPECT_THAT(console_, ElementsAre("[content] applied v2026.12.2: 0 updated, 0 removed"));
  EXPECT_EQ(slurp(resources_ / "content" / "a.txt"), "aaaa");
  EXPECT_EQ(slurp(resources_ / "content" / "b.txt"), "bbbb");
}

// Two settles of one journal at once (two commands, or two launchers starting): one undoes it,
// the other finds nothing left, and no temporary of either stays.
TEST_F(ContentCommandTest, TwoSettlesAtOnceUndoOnceAndLeaveNothingBehind) {
  const auto content = updates::SyncChannel::content();
  const std::string old_receipt = "{\n  \"version\": \"1.0.0\",\n  \"files\": {}\n}";
  put(resources_ / receipt_file_name(content), "{\n  \"version\": \"1.1.0\",\n  \"files\": {}\n}");
  put(resources_ / "content" / "a.txt", "half of the new version");
  put(resources_ / "content" / "a.txt.bak", "old");
  updates::ApplyJournal journal{
      "applying",
      "1.1.0",
      content.name,
      base::base64_encode(old_receipt),
      {updates::JournalEntry{"content/a.txt", true, "a.txt.bak", std::nullopt}},
      {},
      {}};
  ASSERT_TRUE(updates::write_journal(resources_, content, journal).ok());
  std::vector<std::string> lines[2];
  std::thread settles[2];
  for (int i = 0; i < 2; ++i)
    settles[i] = std::thread([&, i] {
      (void)updates::recover_interrupted_apply(
          resources_, content, [&lines, i](std::string_view line) { lines[i].emplace_back(line); });
    });
  for (auto& settle : settles) settle.join();
  std::vector<std::string> all = lines[0];
  all.insert(all.end(), lines[1].begin(), lines[1].end());
  EXPECT_THAT(all, ElementsAre("[content] an interrupted apply of v1.1.0 was rolled back (1 files "
                               "restored)"));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(resources_)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp") != std::string::npos || name.find(".journal") != std::string::npos ||
        name.ends_with(".bak"))
      left.push_back(name);
  }
  EXPECT_THAT(left, IsEmpty());
  EXPECT_EQ(slurp(resources_ / "content" / "a.txt"), "old");
  EXPECT_EQ(slurp(resources_ / receipt_file_name(content)), old_receipt);
}

// Named flags that the threads of a test raise and await.
class Flags {
 public:
  void raise(const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      raised_.push_back(name);
    }
    changed_.notify_all();
  }
  // The first of `names` that was raised, once one is.
  std::string await_any(const std::vector<std::string>& names) {
    std::unique_lock lock(mutex_);
    std::string first;
    changed_.wait(lock, [&] {
      for (const auto& r : raised_)
        if (std::find(names.begin(), names.end(), r) != names.end()) {
          first = r;
          return true;
        }
      return false;
    });
    return first;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> raised_;
};

// A start with a journal of a killed apply only looks: the settle runs once the pages have
// their first answer, telling its progress as "recovering", and a command started while it
// runs waits for its end and sees the folder as the settle left it.
TEST_F(ContentCommandTest, TheSettleAtStartRunsAfterTheFirstReplyAndACommandWaitsForItsEnd) {
  settle_at_start_then([&] {
    auto checked = check_content_update(app(), cmd_);
    ASSERT_TRUE(checked.ok()) << checked.error();
    // v2026.12.1 is installed again, so v2026.12.2 is an update.
    ASSERT_TRUE(checked->has_value());
    EXPECT_EQ((*checked)->version, "2026.12.2");
  });
}

// A reader of the shipped files (an install, a service start) that comes while the settle at
// start runs waits for its end at the door, and reads the folder as the settle left it.
TEST_F(ContentCommandTest, TheDoorWaitsForTheSettleAtStart) {
  settle_at_start_then([&] {
    auto pass = updates::enter_resource_folder(app(), cmd_);
    ASSERT_TRUE(pass.ok()) << pass.error();
    EXPECT_EQ(slurp(resources_ / "content" / "b.txt"), "old");
  });
}

void ContentCommandTest::settle_at_start_then(const std::function<void()>& command_body) {
  auto m = manifest("2026.12.2");
  add_file(m, "content/other.txt", "o");
  publish(m);
  const auto content = updates::SyncChannel::content();
  // The killed apply of v2026.12.3 had put its receipt over that of v2026.12.1.
  const std::string old_receipt = "{\n  \"version\": \"2026.12.1\",\n  \"files\": {}\n}";
  put(resources_ / receipt_file_name(content),
      "{\n  \"version\": \"2026.12.3\",\n  \"files\": {}\n}");
  updates::ApplyJournal journal{
      "applying", "2026.12.3", "content", base::base64_encode(old_receipt), {}, {}, {}};
  for (const std::string name : {"a.txt", "b.txt"}) {
    put(resources_ / "content" / name, "half of the new version");
    put(resources_ / "content" / (name + ".bak"), "old");
    journal.installs.push_back({"content/" + name, true, name + ".bak", std::nullopt});
  }
  ASSERT_TRUE(updates::write_journal(resources_, content, journal).ok());

  Flags flags;
  ASSERT_TRUE(
      app().manage(std::make_unique<updates::ApplyRecovery>([&] { flags.raise("waiting"); })).ok());
  // The settle is held after its first entry until a command has been started.
  cmd_.progress = [&, record = sink()](const updates::SyncChannel& ch, const SyncProgress& p) {
    record(ch, p);
    if (p.files_done != 1) return;
    flags.raise("settling");
    flags.await_any({"go"});
  };
  recover_interrupted_applies(app(), cmd_);
  ASSERT_TRUE(std::filesystem::exists(updates::journal_path(resources_, content)));
  ASSERT_THAT(console_, IsEmpty());
  EXPECT_EQ(slurp(resources_ / "content" / "b.txt"), "half of the new version");

  app().reply_sent();
  flags.await_any({"settling"});
  std::thread command([&] {
    command_body();
    flags.raise("returned");
  });
  EXPECT_EQ(flags.await_any({"waiting", "returned"}), "waiting");
  flags.raise("go");
  command.join();
  EXPECT_THAT(console_, ElementsAre("[content] an interrupted apply of v2026.12.3 was rolled back "
                                    "(2 files restored)"));
  EXPECT_THAT(events_, ElementsAre(SyncProgress{"content", "recovering", 2, 1, 0, 0, ""},
                                   SyncProgress{"content", "recovering", 2, 2, 0, 0, ""}));
  EXPECT_EQ(slurp(resources_ / "content" / "a.txt"), "old");
  EXPECT_EQ(slurp(resources_ / receipt_file_name(content)), old_receipt);
  EXPECT_FALSE(std::filesystem::exists(updates::journal_path(resources_, content)));
}

// A start without a journal registers no wait and leaves the folder as it is.
TEST_F(ContentCommandTest, AStartWithoutAJournalLeavesNothingToWaitFor) {
  put(resources_ / "content" / "a.txt", "a");
  recover_interrupted_applies(app(), cmd_);
  EXPECT_EQ(app().try_state<updates::ApplyRecovery>(), nullptr);
  EXPECT_THAT(console_, IsEmpty());
  EXPECT_THAT(events_, IsEmpty());
}

class PackCommandTest : public ContentCommandTest {
 protected:
  std::string base(const std::string& game) { return server_.url("/packs/" + game + "/"); }
  // A sims4 pack of one file at version 1.2.0, published under the pack's folder.
  updates::ContentManifest sims4_pack() {
    auto m = manifest("1.2.0");
    m.game = "sims4";
    add_file(m, "mods/sims4/a.package", std::string(2500, 'p'), true);
    publish(m, "/packs/sims4/");
    return m;
  }
  std::filesystem::path pack_staging() { return tmp_ / "ubo-update" / "pack-sims4"; }
  updates::PackSyncState packs_;
};

TEST_F(PackCommandTest, LinksAreJudgedBeforeAnyRequest) {
  struct Case {
    std::string game, base, query, error;
  };
  const std::vector<Case> cases = {
      {"minecraft", base("minecraft"), "", "unknown pack: minecraft"},
      {"sims3", base("sims4"), "", "pack link for sims3 points elsewhere: " + base("sims4")},
      {"sims3", server_.url("/packs/sims3"), "",
       "pack link for sims3 points elsewhere: " + server_.url("/packs/sims3")},
      {"sims3", base("sims3"), "a b", "pack link for sims3 has a malformed query"},
      {"sims3", base("sims3"), "a#b", "pack link for sims3 has a malformed query"},
  };
  for (const auto& c : cases) {
    auto checked = pack_check(app(), c.game, c.base, c.query, cmd_);
    auto staged = pack_download(app(), packs_, c.game, c.base, c.query, cmd_);
    auto applied = pack_apply(app(), c.game, c.base, c.query, cmd_);
    ASSERT_FALSE(checked.ok() || staged.ok() || applied.ok()) << c.error;
    EXPECT_EQ(checked.error(), c.error);
    EXPECT_EQ(staged.error(), c.error);
    EXPECT_EQ(applied.error(), c.error);
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(packs_.entries.empty());
}

TEST_F(PackCommandTest, ApplyDefersUntilStagedAndWhileItsServerRuns) {
  const auto m = sims4_pack();
  auto deferred = pack_apply(app(), "sims4", base("sims4"), "", cmd_);
  ASSERT_TRUE(deferred.ok()) << deferred.error();
  EXPECT_FALSE(deferred->has_value());
  EXPECT_THAT(
      console_,
      ElementsAre(
          "[pack sims4] v1.2.0 not fully downloaded yet (mods/sims4/a.package), installing later"));

  auto staged = pack_download(app(), packs_, "sims4", base("sims4"), "", cmd_);
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(*staged, "1.2.0");
  EXPECT_TRUE(packs_.entries.empty());

  ASSERT_TRUE(services::start_server(app(), server(), "sims4", pass_, seams_));
  events_.clear();
  console_.clear();
  deferred = pack_apply(app(), "sims4", base("sims4"), "", cmd_);
  ASSERT_TRUE(deferred.ok()) << deferred.error();
  EXPECT_FALSE(deferred->has_value());
  EXPECT_THAT(
      console_,
      ElementsAre(
          "[pack sims4] v1.2.0 staged, the server is running: installing on the next card click"));
  EXPECT_THAT(events_, IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(resources_ / "mods" / "sims4" / "a.package"));

  // Another game's server does not hold the pack back, and is left running.
  services::stop_server(app(), server());
  ASSERT_TRUE(services::start_server(app(), server(), "terraria", pass_, seams_));
  console_.clear();
  auto applied = pack_apply(app(), "sims4", base("sims4"), "", cmd_);
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(*applied, "1.2.0");
  EXPECT_EQ(slurp(resources_ / "mods" / "sims4" / "a.package"), std::string(2500, 'p'));
  EXPECT_THAT(events_,
              ElementsAre(SyncProgress{"sims4", "applying", 1, 0, 0, 0, ""},
                          SyncProgress{"sims4", "applying", 1, 0, 0, 0, "mods/sims4/a.package"},
                          SyncProgress{"sims4", "complete", 1, 1, 0, 0, ""}));
  EXPECT_THAT(console_, ElementsAre("[pack sims4] sims4 applied v1.2.0: 1 updated, 0 removed"));
  EXPECT_THAT(lines_tagged("pack"),
              ElementsAre(LogLine{"pack", "sims4 applied v1.2.0: 1 updated, 0 removed"}));
  EXPECT_TRUE(services::server_running_for_game(app(), "terraria"));
  EXPECT_FALSE(std::filesystem::exists(pack_staging()));
  auto current = pack_check(app(), "sims4", base("sims4"), "", cmd_);
  ASSERT_TRUE(current.ok()) << current.error();
  EXPECT_FALSE(current->has_value());
  finish();
}

// Both channels' applies, each with its new version staged.
struct ChannelApply {
  std::string name;
  updates::SyncChannel channel;
  std::string prefix, interrupted, version, new_file, new_bytes;
  std::function<Result<std::string>()> apply;
};

class BothChannelsTest : public PackCommandTest {
 protected:
  std::vector<ChannelApply> staged_applies() {
    auto m = manifest("2026.12.2");
    add_file(m, "content/b.txt", "bbbb");
    publish(m);
    put(staging() / m.files[0].sha256, "bbbb");
    auto pack = manifest("1.2.0");
    pack.game = "sims4";
    add_file(pack, "mods/sims4/b.package", "pppp");
    publish(pack, "/packs/sims4/");
    EXPECT_TRUE(pack_download(app(), packs_, "sims4", base("sims4"), "", cmd_).ok());
    return {
        {"content", updates::SyncChannel::content(), "[content]", "content/a.txt", "2026.12.2",
         "content/b.txt", "bbbb", [this] { return apply_content_update(app(), cmd_); }},
        {"pack", updates::SyncChannel::pack(updates::PackLink{"sims4", "", ""}), "[pack sims4]",
         "mods/sims4/a.package", "1.2.0", "mods/sims4/b.package", "pppp",
         [this]() -> Result<std::string> {
           UBO_ASSIGN_OR_RETURN(auto applied, pack_apply(app(), "sims4", base("sims4"), "", cmd_));
           return applied.value_or("null");
         }},
    };
  }
};

// An interrupted apply whose undo cannot be made refuses its channel's applies with the
// settle's text before any service is touched, and the first settle that can undo it lets the
// apply go on.
TEST_F(BothChannelsTest, AnApplyIsRefusedWhileAnInterruptedApplyCannotBeRolledBack) {
  for (const auto& c : staged_applies()) {
    SCOPED_TRACE(c.name);
    leave_interrupted_apply(resources_, c.channel, c.interrupted);
    const auto blocked = resources_ / c.interrupted;
    cmd_.apply.refuse = [blocked](const std::filesystem::path& entry) {
      return entry == blocked ? EACCES : 0;
    };
    console_.clear();
    events_.clear();
    const std::string text = "an interrupted apply of v1.1.0 could not be rolled back (" +
                             blocked.string() +
                             ": Permission denied (os error 13)); it is tried again at the next "
                             "start";
    auto refused = c.apply();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), text);
    EXPECT_THAT(console_, ElementsAre(c.prefix + " " + text));
    EXPECT_THAT(events_, IsEmpty());
    EXPECT_TRUE(std::filesystem::exists(updates::journal_path(resources_, c.channel)));
    EXPECT_FALSE(std::filesystem::exists(resources_ / c.new_file));

    cmd_.apply.refuse = {};
    console_.clear();
    auto applied = c.apply();
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(*applied, c.version);
    EXPECT_EQ(console_.at(0),
              c.prefix + " an interrupted apply of v1.1.0 was rolled back (1 files restored)");
    EXPECT_EQ(slurp(resources_ / c.interrupted), "old");
    EXPECT_EQ(slurp(resources_ / c.new_file), c.new_bytes);
    EXPECT_FALSE(std::filesystem::exists(updates::journal_path(resources_, c.channel)));
  }
}

// An empty journal, as a power cut can leave one, is set aside, and the apply goes on, planned
// on the files as they stand.
TEST_F(BothChannelsTest, AnUnreadableJournalIsSetAsideAndTheApplyGoesOn) {
  for (const auto& c : staged_applies()) {
    SCOPED_TRACE(c.name);
    const auto journal = updates::journal_path(resources_, c.channel);
    put(journal, "");
    console_.clear();
    auto applied = c.apply();
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(*applied, c.version);
    EXPECT_EQ(slurp(resources_ / c.new_file), c.new_bytes);
    std::optional<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(resources_))
      if (entry.path().filename().string().starts_with(journal.filename().string() +
                                                       ".unreadable-"))
        aside = entry.path();
    ASSERT_TRUE(aside);
    EXPECT_EQ(slurp(*aside), "");
    EXPECT_EQ(console_.at(0), c.prefix + " the journal " + journal.string() +
                                  " of an interrupted apply could not be read and was set aside "
                                  "as " +
                                  aside->string() +
                                  ": EOF while parsing a value at line 1 column 0");
    EXPECT_FALSE(std::filesystem::exists(journal));
  }
}

// Settles at start that cannot be made whole keep their journals and end the wait all the
// same: each channel's apply is then refused with its settle's text, trying again, and the
// first settle that can undo what is left lets the apply go on. Before any page has had an
// answer, the first command that waits runs the settle itself.
TEST_F(BothChannelsTest, ASettleAtStartThatIsNotWholeStillRefusesTheApplies) {
  const auto applies = staged_applies();
  std::vector<std::filesystem::path> blocked;
  std::vector<std::string> texts;
  for (const auto& c : applies) {
    leave_interrupted_apply(resources_, c.channel, c.interrupted);
    blocked.push_back(resources_ / c.interrupted);
    texts.push_back("an interrupted apply of v1.1.0 could not be rolled back (" +
                    blocked.back().string() +
                    ": Permission denied (os error 13)); it is tried again at the next start");
  }
  cmd_.apply.refuse = [blocked](const std::filesystem::path& entry) {
    return std::find(blocked.begin(), blocked.end(), entry) != blocked.end() ? EACCES : 0;
  };
  console_.clear();
  events_.clear();
  recover_interrupted_applies(app(), cmd_);
  ASSERT_THAT(console_, IsEmpty());
  // No page has had an answer: the first wait runs the settle itself.
  wait_for_apply_recovery(app());
  EXPECT_THAT(console_,
              ElementsAre(applies[0].prefix + " " + texts[0], applies[1].prefix + " " + texts[1]));
  EXPECT_THAT(events_,
              ElementsAre(SyncProgress{applies[0].channel.name, "recovering", 1, 1, 0, 0, ""},
                          SyncProgress{applies[1].channel.name, "recovering", 1, 1, 0, 0, ""}));
  for (std::size_t i = 0; i < applies.size(); ++i) {
    const auto& c = applies[i];
    SCOPED_TRACE(c.name);
    console_.clear();
    auto refused = c.apply();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), texts[i]);
    EXPECT_THAT(console_, ElementsAre(c.prefix + " " + texts[i]));
    EXPECT_TRUE(std::filesystem::exists(updates::journal_path(resources_, c.channel)));
    EXPECT_FALSE(std::filesystem::exists(resources_ / c.new_file));
  }
  cmd_.apply.refuse = {};
  for (const auto& c : applies) {
    SCOPED_TRACE(c.name);
    auto applied = c.apply();
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(*applied, c.version);
    EXPECT_EQ(slurp(resources_ / c.interrupted), "old");
    EXPECT_EQ(slurp(resources_ / c.new_file), c.new_bytes);
  }
}

TEST_F(PackCommandTest, AnApplyOfAPackOlderThanTheInstalledIsRefused) {
  const auto m = sims4_pack();
  auto staged = pack_download(app(), packs_, "sims4", base("sims4"), "", cmd_);
  ASSERT_TRUE(staged.ok()) << staged.error();
  const auto channel = updates::SyncChannel::pack(updates::PackLink{"sims4", base("sims4"), ""});
  auto installed = m;
  installed.version = "1.10.0";
  ASSERT_TRUE(updates::write_receipt(resources_, channel,
                                     updates::build_receipt(installed, resources_, channel))
                  .ok());
  events_.clear();
  console_.clear();
  auto applied = pack_apply(app(), "sims4", base("sims4"), "", cmd_);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(),
            "pack sims4 v1.2.0 is older than the installed v1.10.0 and was not applied");
  EXPECT_THAT(
      console_,
      ElementsAre(
          "[pack sims4] refusing downgrade: live v1.2.0 is older than the installed v1.10.0"));
  EXPECT_FALSE(std::filesystem::exists(resources_ / "mods" / "sims4" / "a.package"));
  EXPECT_THAT(events_, IsEmpty());
  // The check and the download answer no update.
  auto checked = pack_check(app(), "sims4", base("sims4"), "", cmd_);
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_FALSE(checked->has_value());
}

TEST_F(PackCommandTest, ACancelledPredecessorIsAwaitedFourHundredSteps) {
  sims4_pack();
  int steps = 0;
  cmd_.content.download.sleep = [&steps](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(100));
    ++steps;
  };
  // A cancelled download that never ends.
  auto stuck = std::make_shared<updates::PackSyncEntry>();
  ASSERT_TRUE(updates::register_pack_download(packs_, "sims4", stuck).ok());
  updates::cancel_pack_sync(packs_, "sims4");
  auto staged = pack_download(app(), packs_, "sims4", base("sims4"), "", cmd_);
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(*staged, "1.2.0");
  EXPECT_EQ(steps, 400);
  EXPECT_THAT(lines_tagged("pack"),
              ElementsAre(LogLine{
                  "pack", "sims4: the cancelled download has not stopped, starting anyway"}));
  EXPECT_TRUE(packs_.entries.empty());

  // A predecessor that finishes during the wait, and a cancel of the new call meanwhile:
  // null, nothing downloaded, no entry left.
  auto ending = std::make_shared<updates::PackSyncEntry>();
  ASSERT_TRUE(updates::register_pack_download(packs_, "sims4", ending).ok());
  updates::cancel_pack_sync(packs_, "sims4");
  steps = 0;
  cmd_.content.download.sleep = [&](std::chrono::milliseconds) {
    if (++steps == 3) updates::cancel_pack_sync(packs_, "sims4");
    if (steps == 5) ending->finished = true;
  };
  const auto before = server_.requests().size();
  staged = pack_download(app(), packs_, "sims4", base("sims4"), "", cmd_);
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_FALSE(staged->has_value());
  EXPECT_EQ(steps, 5);
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_TRUE(packs_.entries.empty());
}

}  // namespace
}  // namespace ubo::updates
