// The content commands over a signed loopback channel, with real children of the stand-in
// service as the core and the game server.
#include "commands/content_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/game_server.h"
#include "services/service_fixture.h"
#include "updates/channel_fixture.h"
#include "updates/proxy.h"

namespace ubo::commands {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using services::testing::LogLine;
using services::testing::StatusEvent;
using updates::SyncProgress;
using testing::ScriptedReply;

class ContentCommandTest : public services::testing::ServiceTest, public testing::SignedChannel {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Proxy settings belong to no fixture object, so they would carry over into later tests;
    // TearDown sets them back to empty strings.
    updates::set_proxy_settings("off", "");
    std::filesystem::create_directories(root_ / "tmp");
    use_temp_dir(root_ / "tmp");
    cmd_.content = seams_c_;
    cmd_.services = seams_;
    cmd_.progress = sink();
    // The apply step's sleep is replaced by a no-op, so its waits cost the tests no time.
    cmd_.apply.sleep = [](std::chrono::milliseconds) {};
  }
  void TearDown() override {
    updates::set_proxy_settings("", "");
    ServiceTest::TearDown();
  }
  std::vector<LogLine> content_lines() {
    std::vector<LogLine> out;
    // The services log to the same launcher log under other tags. Filtering by tag lets a test
    // compare the content lines as an exact list.
    for (const auto& l : launcher_log())
      if (l.tag == "content") out.push_back(l);
    return out;
  }
  updates::ContentSyncState sync_;
  ContentCommandSeams cmd_;
};

// Follows one manifest through its whole life: offered, paused, resumed, applied, current. Each
// stage relies on what the stage before left in staging or in the resources directory, so the
// order cannot change.
TEST_F(ContentCommandTest, CheckDownloadPausedAndResumedApplyWithServicesThenCurrent) {
  auto m = manifest("2026.12.2");
  add_file(m, "content/a.txt", std::string(3000, 'a'), true);
  add_file(m, "content/b.txt", std::string(3000, 'b'));
  publish(m);
  // The second blob drips, so that the pause lands inside it.
  server_.script("/blobs/" + m.files[1].sha256, ScriptedReply{.from_file = true, .drip = std::chrono::milliseconds(1)});

  auto checked = check_content_update(app(), cmd_);
  ASSERT_TRUE(checked.ok()) << checked.error();
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->download_count, 2u);

  // A small step makes progress reports frequent enough for one to arrive while the second blob is
  // still coming in.
  cmd_.content.download.timing.progress_step = 100;
  // The first blob's br_size is the base for the pause point, because bytes_done is compared as a
  // running total over both files. If it were 40, the cancel would wait for a report of at least
  // 141.
  const std::uint64_t first = *m.files[0].br_size;
  cmd_.progress = [this, first, record = sink()](const updates::SyncChannel& ch, const SyncProgress& p) {
    // The event is recorded before the cancel, so the report that triggers the pause is kept too.
    record(ch, p);
    if (p.status == "downloading" && p.files_done == 1 && p.current_file == "content/b.txt" &&
        p.bytes_done > first + 100)
      updates::cancel_content_sync(sync_);
  };
  auto paused = download_content_update(app(), sync_, cmd_);
  ASSERT_TRUE(paused.ok()) << paused.error();
  // A pause is a success without a value, not an error. The cancel flag must be null again
  // afterwards, because a flag that is still set makes the next download be refused.
  EXPECT_FALSE(paused->has_value());
  EXPECT_EQ(events_.back().status, "paused");
  EXPECT_EQ(sync_.cancel, nullptr);

  // The plain sink replaces the cancelling one, which could otherwise pause the resumed download
  // again.
  cmd_.progress = sink();
  auto staged = download_content_update(app(), sync_, cmd_);
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(*staged, "2026.12.2");

  // Both services must be listening before the apply, so that it has something to stop and
  // restart.
  ASSERT_TRUE(services::start_core(app(), core(), seams_));
  ASSERT_TRUE(services::start_server(app(), server(), "sims4", seams_));
  ASSERT_TRUE(wait_listening("ubo-core"));
  ASSERT_TRUE(wait_listening("ubo-server-sims4"));
  // Drops the download's events and console lines, so the exact lists below cover the apply alone.
  events_.clear();
  console_.clear();
  auto applied = apply_content_update(app(), cmd_);
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(*applied, "2026.12.2");
  EXPECT_EQ(slurp(resources_ / "content" / "a.txt"), std::string(3000, 'a'));
  EXPECT_EQ(slurp(resources_ / "content" / "b.txt"), std::string(3000, 'b'));
  // The fourth field counts finished files and is sent before each file is placed: 0 with a.txt, 1
  // with b.txt, then 2 once both are in and the services start again.
  EXPECT_THAT(events_, ElementsAre(SyncProgress{"content", "applying", 2, 0, 0, 0, "stopping services..."},
                                   SyncProgress{"content", "applying", 2, 0, 0, 0, "content/a.txt"},
                                   SyncProgress{"content", "applying", 2, 1, 0, 0, "content/b.txt"},
                                   SyncProgress{"content", "applying", 2, 2, 0, 0, "starting services..."},
                                   SyncProgress{"content", "complete", 2, 2, 0, 0, ""}));
  EXPECT_THAT(console_, ElementsAre("[content] applied v2026.12.2: 2 updated, 0 removed"));
  EXPECT_THAT(content_lines(), ElementsAre(LogLine{"content", "apply v2026.12.2: stopped core=true server=sims4"},
                                           LogLine{"content", "applied v2026.12.2: 2 updated, 0 removed"}));
  EXPECT_TRUE(services::server_running_for_game(app(), "sims4"));
  EXPECT_FALSE(std::filesystem::exists(staging()));

  auto current = check_content_update(app(), cmd_);
  ASSERT_TRUE(current.ok()) << current.error();
  EXPECT_FALSE(current->has_value());
  finish();
  // The game server stops before the core and starts after it, so the stop order is the reverse of
  // the start order.
  EXPECT_THAT(statuses(), ElementsAre(StatusEvent{"core", "running"}, StatusEvent{"sims4", "running"},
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

  // Blobs are staged under their sha256, so this puts wrong content under the right name. The
  // apply must hash the file to notice, and it deletes the bad blob as it refuses.
  put(staging() / m.files[0].sha256, "abcd");
  got = apply_content_update(app(), cmd_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "staged blob hash mismatch for content/a.txt");
  EXPECT_FALSE(std::filesystem::exists(staging() / m.files[0].sha256));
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
  // Each of the three commands leaves one console line, yet none of them sends a progress event.
  EXPECT_EQ(console_.size(), 3u);
  EXPECT_THAT(events_, IsEmpty());
}

TEST_F(ContentCommandTest, ASecondDownloadWhileOneRunsIsRefused) {
  // This flag stands in for a running download. The refused call must leave the same pointer in
  // place, or the running download could no longer be cancelled, and it must be refused before any
  // request reaches the server.
  auto running = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(updates::begin_content_sync(sync_, running).ok());
  auto got = download_content_update(app(), sync_, cmd_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "content sync already in progress");
  EXPECT_EQ(sync_.cancel, running);
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace ubo::commands
