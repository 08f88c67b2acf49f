/*
 * Checks how the update seams resolve to the values a caller works with. A null pointer or an
 * empty field gives the build's own origin and key, while a filled field wins. The content seams
 * differ in one point: in the fallback case their origin and key stay empty instead of carrying
 * the built-in values.
 */
#include "updates/update_seams.h"

#include <gtest/gtest.h>

#include "updates/built_in.h"
#include "updates/content_updater.h"

namespace ubo::updates {
namespace {

TEST(UpdateSeamsTest, WithoutSeamsTheBuildsOwnOriginKeyAndTrustServe) {
  EXPECT_EQ(update_origin_of(nullptr), update_origin());
  EXPECT_EQ(update_pubkey_of_for_testing(nullptr), built_in_update_pubkey());
  EXPECT_TRUE(update_net_seams(nullptr).extra_ca_file.empty());
  const ContentSeams content = content_seams(nullptr);
  EXPECT_TRUE(content.origin.empty());
  EXPECT_TRUE(content.pubkey.empty());
  EXPECT_TRUE(content.download.net.extra_ca_file.empty());

  // Empty fields of registered seams fall back the same way.
  const UpdateSeams empty;
  EXPECT_EQ(update_origin_of(&empty), update_origin());
  EXPECT_EQ(update_pubkey_of_for_testing(&empty), built_in_update_pubkey());
  EXPECT_TRUE(content_seams(&empty).origin.empty());
}

TEST(UpdateSeamsTest, TheSeamsReachTheContentRoad) {
  struct Case {
    std::string origin;
    std::string expected;
  };
  // Both spellings must come out with a closing slash, because the expected manifest URL joins
  // "content/manifest.json" straight on; without it the port 4433 would run into the path.
  for (const Case& c : {Case{"https://127.0.0.1:4433/", "https://127.0.0.1:4433/"},
                        Case{"https://127.0.0.1:4433", "https://127.0.0.1:4433/"}}) {
    const UpdateSeams seams{c.origin, "/tmp/ca.pem", "a2V5"};
    EXPECT_EQ(update_origin_of(&seams), c.expected);
    EXPECT_EQ(update_pubkey_of_for_testing(&seams), "a2V5");
    EXPECT_EQ(update_net_seams(&seams).extra_ca_file, "/tmp/ca.pem");
    const ContentSeams content = content_seams(&seams);
    EXPECT_EQ(content.origin, c.expected);
    EXPECT_EQ(content.pubkey, "a2V5");
    EXPECT_EQ(content.download.net.extra_ca_file, "/tmp/ca.pem");
    EXPECT_EQ(manifest_url(SyncChannel::content(), content), c.expected + "content/manifest.json");
  }
}

}  // namespace
}  // namespace ubo::updates
