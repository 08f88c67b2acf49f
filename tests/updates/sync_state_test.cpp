#include "updates/sync_state.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ubo::updates
