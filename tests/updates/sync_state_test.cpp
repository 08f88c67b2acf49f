#include "updates/sync_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updates/sync_progress.h"

namespace ubo::updates {
namespace {

TEST(SyncStateTest, ContentRunsReplaceOnlyCancelledFlags) {
  ContentSyncState state;
  cancel_content_sync(state);  // nothing running: nothing changes
  EXPECT_FALSE(state.cancel);
  auto first = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(begin_content_sync(state, first).ok());
  auto second = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(begin_content_sync(state, second).error(), "content sync already in progress");
  cancel_content_sync(state);
  EXPECT_TRUE(first->load());
  ASSERT_TRUE(begin_content_sync(state, second).ok());
  // The cancelled run ends and leaves the newer run's flag in the slot.
  finish_content_sync(state, first);
  EXPECT_EQ(state.cancel, second);
  auto third = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(begin_content_sync(state, third).error(), "content sync already in progress");
  cancel_content_sync(state);
  EXPECT_TRUE(second->load());
  finish_content_sync(state, second);
  EXPECT_FALSE(state.cancel);
}

TEST(SyncStateTest, PackEntriesPerGame) {
  PackSyncState state;
  cancel_pack_sync(state, "sims3");
  EXPECT_TRUE(state.entries.empty());
  auto a = std::make_shared<PackSyncEntry>();
  auto replaced = register_pack_download(state, "sims3", a);
  ASSERT_TRUE(replaced.ok());
  EXPECT_FALSE(*replaced);
  auto b = std::make_shared<PackSyncEntry>();
  EXPECT_EQ(register_pack_download(state, "sims3", b).error(),
            "sims3 pack download already in progress");
  // Another game is independent.
  auto c = std::make_shared<PackSyncEntry>();
  ASSERT_TRUE(register_pack_download(state, "sims4", c).ok());
  cancel_pack_sync(state, "sims3");
  EXPECT_TRUE(a->cancel.load());
  EXPECT_FALSE(c->cancel.load());
  replaced = register_pack_download(state, "sims3", b);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(*replaced, a);
  // The old download's finish leaves the new entry.
  finish_pack_download(state, "sims3", a);
  EXPECT_TRUE(a->finished.load());
  EXPECT_EQ(state.entries.at("sims3"), b);
  finish_pack_download(state, "sims3", b);
  EXPECT_EQ(state.entries.count("sims3"), 0u);
  // A finished entry left behind never blocks.
  auto d = std::make_shared<PackSyncEntry>();
  d->finished = true;
  state.entries["sims3"] = d;
  EXPECT_TRUE(register_pack_download(state, "sims3", std::make_shared<PackSyncEntry>()).ok());
}

TEST(SyncStateTest, ProgressRecordsKeepTheirKeyOrder) {
  SyncProgress p{"sims3", "applying", 5, 1, 0, 0, "mods/sims3/a.dll"};
  EXPECT_EQ(
      json::encode_compact(p),
      R"({"channel":"sims3","status":"applying","filesTotal":5,"filesDone":1,"bytesTotal":0,"bytesDone":0,"currentFile":"mods/sims3/a.dll"})");
  EXPECT_EQ(sync_progress_event(SyncChannel::content()), "content-sync-progress");
  EXPECT_EQ(sync_progress_event(SyncChannel::pack(PackLink{"sims3", "", ""})),
            "pack-sync-progress");
}

// A settle's progress goes out as "recovering" records of its journal's entries: the first,
// then at most one per whole percent of the total, and always the last, whatever the total.
TEST(SyncStateTest, ASettlesProgressIsThinnedToOneRecordAPercentAndTheLast) {
  struct Case {
    std::size_t total;
    std::size_t records;
  };
  const std::vector<Case> cases = {{1, 1},     {2, 2},      {99, 99},     {100, 100},
                                   {101, 101}, {1000, 101}, {100000, 101}};
  const auto sims4 = SyncChannel::pack(PackLink{"sims4", "", ""});
  for (const auto& channel : {SyncChannel::content(), sims4}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(channel.name + " " + std::to_string(c.total));
      std::vector<SyncProgress> sent;
      const auto progress = recovering_progress(
          [&](const SyncChannel& to, const SyncProgress& p) {
            EXPECT_EQ(to, channel);
            sent.push_back(p);
          },
          channel);
      for (std::size_t done = 1; done <= c.total; ++done) progress(done, c.total);
      ASSERT_EQ(sent.size(), c.records);
      EXPECT_EQ(sent.front().files_done, 1u);
      EXPECT_EQ(sent.back(),
                (SyncProgress{channel.name, "recovering", c.total, c.total, 0, 0, ""}));
      std::uint64_t percent = 0;
      for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].status, "recovering");
        EXPECT_EQ(sent[i].channel, channel.name);
        EXPECT_EQ(sent[i].files_total, c.total);
        // Each record after the first is of a later whole percent than the one before.
        const std::uint64_t now = sent[i].files_done * 100 / c.total;
        if (i > 0) {
          EXPECT_GT(now, percent) << sent[i].files_done;
        }
        percent = now;
      }
    }
  }
}

}  // namespace
}  // namespace ubo::updates
