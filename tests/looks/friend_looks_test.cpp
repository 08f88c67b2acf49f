#include "looks/friend_looks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tree_snapshot.h"
#include "looks/looks_fixture.h"
#include "looks_base/friend_look_files.h"

namespace ubo::looks {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class FriendLooksTest : public testing::LooksTest {
 protected:
  // A look in the store with the pictures of the given rows (entry names), each holding its
  // own name.
  fs::path look(const std::string& id, const std::vector<std::string>& entries) {
    const fs::path folder = friend_looks() / id;
    fs::create_directories(folder);
    for (const auto& entry : entries) file(folder / entry, entry);
    return folder;
  }
  std::string arrow(const std::string& label, const fs::path& dest) const {
    return label + " \u2192 " + dest.string();
  }
};

TEST(AppearanceIdCheckTest, TenLowerCaseHexDigits) {
  for (const char* id : {"0123456789", "abcdefabcd", "a9993e3647"}) EXPECT_TRUE(check_appearance_id(id)) << id;
  for (const char* id : {"A9993E3647", "a9993e364", "a9993e36470", "g9993e3647", "", "a9993e364 ",
                         "a9993e364\xC3\xA9"}) {
    const auto checked = check_appearance_id(id);
    ASSERT_FALSE(checked) << id;
    EXPECT_EQ(checked.error(), std::string("invalid appearance id: ") + id);
  }
}

TEST_F(FriendLooksTest, NoStoreGivesNothing) {
  tmodloader();
  const SkinApplyResult placed = place_friend_looks(app_, mods());
  EXPECT_EQ(placed.deployed, Lines{});
  EXPECT_EQ(placed.skipped, Lines{});
  EXPECT_TRUE(list_friend_look_files(app_, "minecraft", "companion.png").empty());
}

TEST_F(FriendLooksTest, OnlyFoldersNamedByAnAppearanceIdCount) {
  const fs::path tml = tmodloader();
  look("A9993E3647", {"terraria/companion.png", "minecraft/companion.png"});
  look("a9993e364", {"terraria/companion.png"});
  file(friend_looks() / "0123456789", "a file, not a look");
  const fs::path good = look("bbbbbbbbbb", {"terraria/companion.png"});
  look("aaaaaaaaaa", {"stardew/portrait.png"});
  const SkinApplyResult placed = place_friend_looks(app_, mods());
  EXPECT_EQ(placed.deployed, Lines{arrow("friends/bbbbbbbbbb terraria/companion.png",
                                         tml / "UBO" / "friends" / "bbbbbbbbbb.png")});
  EXPECT_EQ(placed.skipped, Lines{"friends/aaaaaaaaaa stardew/portrait.png (stardew dir not found)"});
  EXPECT_EQ(ubo::testing::file_tree(tml),
            (std::map<std::string, std::string>{{"UBO", "/"},
                                                {"UBO/friends", "/"},
                                                {"UBO/friends/bbbbbbbbbb.png", "terraria/companion.png"}}));

  const auto files = list_friend_look_files(app_, "terraria", "companion.png");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].appearance_id, "bbbbbbbbbb");
  EXPECT_EQ(files[0].path, good / "terraria" / "companion.png");
  EXPECT_TRUE(list_friend_look_files(app_, "minecraft", "companion.png").empty());
}

TEST_F(FriendLooksTest, StardewPlaceAndUnplaceRoundTrip) {
  const fs::path game = dir_ / "sv";
  save_game_dir("stardew", game);
  const fs::path folder = look("0123456789", {"stardew/character.png", "stardew/portrait.png"});
  fs::create_directories(game / "Mods" / "[CP] Ubo" / "assets" / "friends" / "other");
  FriendTargetCache cache(app_, mods());
  SkinApplyResult lines;
  const PlacementOutcome outcome = place_friend_look(cache, "0123456789", folder, lines);
  const fs::path friends = game / "Mods" / "[CP] Ubo" / "assets" / "friends";
  EXPECT_EQ(outcome.placed, Lines{"stardew"});
  EXPECT_EQ(outcome.missing, Lines{});
  EXPECT_EQ(lines.deployed,
            (Lines{arrow("friends/0123456789 stardew/character.png", friends / "0123456789" / "character.png"),
                   arrow("friends/0123456789 stardew/portrait.png", friends / "0123456789" / "portrait.png")}));
  EXPECT_EQ(slurp(friends / "0123456789" / "portrait.png"), "stardew/portrait.png");

  unplace_friend_look(cache, "0123456789");
  // The id's folder is gone; the friends folder that placing needed stays, and so does what
  // else lies in it.
  EXPECT_EQ(names(friends), Lines{"other"});
  // Unplacing again, or an id never placed, changes nothing.
  unplace_friend_look(cache, "0123456789");
  unplace_friend_look(cache, "ffffffffff");
  EXPECT_EQ(names(friends), Lines{"other"});
}

TEST_F(FriendLooksTest, MinecraftLookGoesIntoEveryQualifyingInstance) {
  const fs::path a = fitting_instance("A", "ubomc-1.3.jar");
  const fs::path b = unknown_instance("B");
  unfit_instance("C");
  const fs::path folder = look("cccccccccc", {"minecraft/companion.png", "terraria/companion.png"});
  FriendTargetCache cache(app_, mods());
  SkinApplyResult lines;
  const PlacementOutcome outcome = place_friend_look(cache, "cccccccccc", folder, lines);
  EXPECT_EQ(lines.deployed,
            (Lines{arrow("friends/cccccccccc minecraft/companion.png", a / "ubomc" / "friends" / "cccccccccc.png"),
                   arrow("friends/cccccccccc minecraft/companion.png", b / "ubomc" / "friends" / "cccccccccc.png")}));
  EXPECT_EQ(lines.skipped, Lines{"friends/cccccccccc terraria/companion.png (terraria dir not found)"});
  EXPECT_EQ(outcome.placed, Lines{"minecraft"});
  EXPECT_EQ(outcome.missing, Lines{"terraria"});
  EXPECT_FALSE(fs::exists(dir_ / "mc" / "C" / "ubomc"));
  // No Terraria folder was made.
  EXPECT_FALSE(fs::exists(documents() / "My Games"));

  unplace_friend_look(cache, "cccccccccc");
  EXPECT_EQ(names(a / "ubomc" / "friends"), Lines{});
  EXPECT_EQ(names(b / "ubomc" / "friends"), Lines{});
}

TEST_F(FriendLooksTest, AFolderThatCannotBeWrittenIsReportedAndTheOthersGoOn) {
  const fs::path tml = tmodloader();
  file(tml / "UBO" / "friends", "a file where the friends folder must go");
  const fs::path game = dir_ / "sv";
  save_game_dir("stardew", game);
  const fs::path folder = look("dddddddddd", {"terraria/companion.png", "stardew/portrait.png"});
  FriendTargetCache cache(app_, mods());
  SkinApplyResult lines;
  const PlacementOutcome outcome = place_friend_look(cache, "dddddddddd", folder, lines);
  const fs::path friends = game / "Mods" / "[CP] Ubo" / "assets" / "friends";
  EXPECT_EQ(lines.skipped, Lines{"friends/dddddddddd terraria/companion.png (cannot write " +
                                 (tml / "UBO" / "friends" / "dddddddddd.png").string() + ")"});
  EXPECT_EQ(lines.deployed, Lines{arrow("friends/dddddddddd stardew/portrait.png",
                                        friends / "dddddddddd" / "portrait.png")});
  // A game whose copies all failed is in neither list.
  EXPECT_EQ(outcome.placed, Lines{"stardew"});
  EXPECT_EQ(outcome.missing, Lines{});
}

}  // namespace
}  // namespace ubo::looks
