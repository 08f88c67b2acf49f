/*
 * Checks how a share card's file name is filtered and how its bytes then land in the downloads
 * folder. Saving filters the name first, falls back to a fixed name when nothing is left, and
 * returns either the full path or an error text.
 */
#include "looks/share_card.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "looks/looks_fixture.h"

namespace ubo::looks {
namespace {

namespace fs = std::filesystem;

TEST(ShareCardNameTest, OnlyAsciiLettersDigitsDashDotUnderscoreStay) {
  const std::pair<const char*, const char*> cases[] = {
      {"Card-01_final.v2.png", "Card-01_final.v2.png"},
      {"../x y.png", "..xy.png"},
      {"a/b\\c:d.png", "abcd.png"},
      {"我的卡片", ""},
      {"   ", ""},
      {"我的卡片.png", ".png"},
      {"noext", "noext"},
      {"é.png", ".png"},
      {"", ""},
  };
  for (const auto& [name, kept] : cases) EXPECT_EQ(sanitize_share_card_name(name), kept) << name;
}

class ShareCardTest : public testing::LooksTest {};

TEST_F(ShareCardTest, SavedIntoDownloadsReplacingAndDefaulted) {
  auto saved = share_card_save(app_, "../x y.png", {1, 2, 3});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (downloads() / "..xy.png").string());
  EXPECT_EQ(slurp(downloads() / "..xy.png"), "\x01\x02\x03");
  // The same name with no bytes: the three-byte file becomes an empty one, and no second copy
  // appears beside it.
  saved = share_card_save(app_, "../x y.png", {});
  EXPECT_EQ(slurp(downloads() / "..xy.png"), "");

  saved = share_card_save(app_, "我的卡片", {7});
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (downloads() / "ubo-quiz-card.png").string());
  EXPECT_EQ(names(downloads()), (std::vector<std::string>{"..xy.png", "ubo-quiz-card.png"}));
}

TEST_F(ShareCardTest, FolderNamesAndAnUncreatableFolderFail) {
  // Dots pass the filter, so both names reach the write unchanged and fail there because they name
  // folders.
  for (const char* name : {".", ".."}) {
    auto saved = share_card_save(app_, name, {1});
    ASSERT_FALSE(saved) << name;
    EXPECT_TRUE(saved.error().starts_with("写入失败: ")) << saved.error();
  }
  // A plain file takes the folder's place, so the error comes from creating the folder, not from
  // writing the card.
  fs::remove_all(downloads());
  file(downloads(), "a file where the folder must go");
  EXPECT_EQ(share_card_save(app_, "a.png", {1}).error(),
            "无法创建下载目录: " + base::os_error_text(ENOTDIR));
}

}  // namespace
}  // namespace ubo::looks
