/*
 * Pins the small value types of the updater by comparing whole values: what a context prefix does
 * to each download outcome, the exact JSON text of a progress record, and how a link decides a
 * channel's kind.
 */
#include "updates/records.h"

#include <gtest/gtest.h>

namespace ubo::updates {
namespace {

using O = DownloadOutcome;

TEST(RecordsTest, FailureOutcomesTakeAContext) {
  // Cancelled and Done carry no failure text, so they must come back unchanged; the HTTP status
  // 404 must survive the new text.
  const std::vector<std::pair<O, O>> cases = {
      {O{O::Retryable{"stalled"}}, O{O::Retryable{"blob abc: stalled"}}},
      {O{O::Http{"HTTP 404", 404}}, O{O::Http{"blob abc: HTTP 404", 404}}},
      {O{O::Fatal{"disk full"}}, O{O::Fatal{"blob abc: disk full"}}},
      {O{O::Cancelled{}}, O{O::Cancelled{}}},
      {O{O::Done{42}}, O{O::Done{42}}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(prefix_download_failure(in, "blob abc"), out);
}

TEST(RecordsTest, DownloadProgressKeepsItsKeyOrder) {
  EXPECT_EQ(download_progress_json({"1.3.35", 10, std::nullopt, false}),
            R"({"label":"1.3.35","downloaded":10,"total":null,"reconnecting":false})");
  // The count is 2^64 - 1; it must come out digit for digit, where a detour through a double would
  // give 18446744073709551616.
  EXPECT_EQ(
      download_progress_json({"1.3.35", 18446744073709551615ull, 20, true}),
      R"({"label":"1.3.35","downloaded":18446744073709551615,"total":20,"reconnecting":true})");
}

TEST(RecordsTest, ChannelsArePacksExactlyWhenTheyHaveALink) {
  const auto content = SyncChannel::content();
  EXPECT_EQ(content.name, "content");
  EXPECT_FALSE(content.is_pack());
  const auto pack = SyncChannel::pack(PackLink{"sims3", "https://h/packs/sims3/", "q=1"});
  EXPECT_EQ(pack.name, "sims3");
  EXPECT_TRUE(pack.is_pack());
  EXPECT_EQ(pack.link->query, "q=1");
  // A channel named like a pack without a link is the content kind.
  EXPECT_EQ(pack_log_prefix(SyncChannel{"sims3", std::nullopt}), "[content]");
}

}  // namespace
}  // namespace ubo::updates
