/*
 * Runs the friends' look store against real folders: looks are laid under friend_looks(), then
 * listed, copied into the game folders and taken out again. A placement reports twice:
 * SkinApplyResult gathers a line per copy made or skipped, PlacementOutcome sums the same up per
 * game. The helper look() fills each picture with its own entry name, so the bytes of a copy tell
 * which source it came from. Refusals and removals are judged by what is left on disk as well as
 * by the returned text.
 */
#include "looks/friend_looks.h"

#include <gtest/gtest.h>

#include <fstream>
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
    // Made separately, so the look's folder exists even for an empty list of entries.
    fs::create_directories(folder);
    for (const auto& entry : entries) file(folder / entry, entry);
    return folder;
  }
  // Gives the line expected for a successful copy. The label is the look's folder followed by the
  // entry, as in "friends/bbbbbbbbbb terraria/companion.png", and dest is the full path of the
  // copy.
  std::string arrow(const std::string& label, const fs::path& dest) const {
    return label + " \u2192 " + dest.string();
  }
};

// An id is exactly ten characters out of 0-9 and a-f. The refused values cover upper case, nine
// and eleven digits, a letter past f, the empty string, a space in tenth place, and a two-byte
// letter that makes ten characters but eleven bytes.
TEST(AppearanceIdCheckTest, TenLowerCaseHexDigits) {
  for (const char* id : {"0123456789", "abcdefabcd", "a9993e3647"})
    EXPECT_TRUE(check_appearance_id(id)) << id;
  for (const char* id : {"A9993E3647", "a9993e364", "a9993e36470", "g9993e3647", "", "a9993e364 ",
                         "a9993e364\xC3\xA9"}) {
    const auto checked = check_appearance_id(id);
    ASSERT_FALSE(checked) << id;
    // The refused text is echoed unchanged, so for the empty id the message ends right after the
    // colon and its space.
    EXPECT_EQ(checked.error(), std::string("invalid appearance id: ") + id);
  }
}

// A game folder exists but no look was stored: a missing store reads as an empty one, with no line
// in either list.
TEST_F(FriendLooksTest, NoStoreGivesNothing) {
  tmodloader();
  const SkinApplyResult placed = place_friend_looks(app_, mods());
  EXPECT_EQ(placed.deployed, Lines{});
  EXPECT_EQ(placed.skipped, Lines{});
  EXPECT_TRUE(list_friend_look_files(app_, "minecraft", "companion.png").empty());
}

TEST_F(FriendLooksTest, OnlyFoldersNamedByAnAppearanceIdCount) {
  const fs::path tml = tmodloader();
  // This folder holds the one minecraft picture of the test, so the empty minecraft listing at the
  // end shows that listing applies the same name rule as placing.
  look("A9993E3647", {"terraria/companion.png", "minecraft/companion.png"});
  look("a9993e364", {"terraria/companion.png"});
  file(friend_looks() / "0123456789", "a file, not a look");
  const fs::path good = look("bbbbbbbbbb", {"terraria/companion.png"});
  look("aaaaaaaaaa", {"stardew/portrait.png"});
  const SkinApplyResult placed = place_friend_looks(app_, mods());
  EXPECT_EQ(placed.deployed, Lines{arrow("friends/bbbbbbbbbb terraria/companion.png",
                                         tml / "UBO" / "friends" / "bbbbbbbbbb.png")});
  // A well-named look whose game has no folder is reported as skipped, while the misnamed folders
  // above leave no line at all.
  EXPECT_EQ(placed.skipped,
            Lines{"friends/aaaaaaaaaa stardew/portrait.png (stardew dir not found)"});
  // The whole tree is compared, so a copy under a wrong name would fail here. A folder has "/" as
  // its value, a file has its bytes.
  EXPECT_EQ(ubo::testing::file_tree(tml),
            (std::map<std::string, std::string>{
                {"UBO", "/"},
                {"UBO/friends", "/"},
                {"UBO/friends/bbbbbbbbbb.png", "terraria/companion.png"}}));

  // The listing answers from the store, not from the games: the path is that of the source
  // picture.
  const auto files = list_friend_look_files(app_, "terraria", "companion.png");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].appearance_id, "bbbbbbbbbb");
  EXPECT_EQ(files[0].path, good / "terraria" / "companion.png");
  EXPECT_TRUE(list_friend_look_files(app_, "minecraft", "companion.png").empty());
}

// Stardew takes a folder per look with the file names kept, where Terraria and Minecraft take a
// single picture named by the id. Unplacing therefore has a whole folder to delete here.
TEST_F(FriendLooksTest, StardewPlaceAndUnplaceRoundTrip) {
  const fs::path game = dir_ / "sv";
  save_game_dir("stardew", game);
  const fs::path folder = look("0123456789", {"stardew/character.png", "stardew/portrait.png"});
  // A neighbour of the look's folder, there to show that unplacing deletes no more than the id it
  // is given.
  fs::create_directories(game / "Mods" / "[CP] Ubo" / "assets" / "friends" / "other");
  const fs::path friends = game / "Mods" / "[CP] Ubo" / "assets" / "friends";
  // A link left where a portrait goes is replaced, not written through.
  fs::create_directories(friends / "0123456789");
  { std::ofstream(dir_ / "outside.png") << "not the game's"; }
  fs::create_symlink(dir_ / "outside.png", friends / "0123456789" / "portrait.png");
  FriendTargetCache cache(app_, mods());
  SkinApplyResult lines;
  const PlacementOutcome outcome = place_friend_look(cache, "0123456789", folder, lines);
  EXPECT_EQ(outcome.placed, Lines{"stardew"});
  EXPECT_EQ(outcome.missing, Lines{});
  EXPECT_EQ(lines.deployed, (Lines{arrow("friends/0123456789 stardew/character.png",
                                         friends / "0123456789" / "character.png"),
                                   arrow("friends/0123456789 stardew/portrait.png",
                                         friends / "0123456789" / "portrait.png")}));
  EXPECT_EQ(slurp(friends / "0123456789" / "portrait.png"), "stardew/portrait.png");
  // symlink_status does not follow links, so this holds only when the entry itself has become a
  // regular file. Writing through the link would have left the link in place and changed
  // outside.png.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(friends / "0123456789" / "portrait.png")));
  EXPECT_EQ(slurp(dir_ / "outside.png"), "not the game's");

  unplace_friend_look(cache, "0123456789");
  // The id's folder is gone; the friends folder that placing needed stays, and so does what
  // else lies in it.
  EXPECT_EQ(names(friends), Lines{"other"});
  // Unplacing again, or an id never placed, changes nothing.
  unplace_friend_look(cache, "0123456789");
  unplace_friend_look(cache, "ffffffffff");
  EXPECT_EQ(names(friends), Lines{"other"});
}

// One stored picture gives two deployed lines, for A and B, yet the outcome names minecraft once.
// Terraria has no folder here, which makes it both a skipped line and an entry in missing.
TEST_F(FriendLooksTest, MinecraftLookGoesIntoEveryQualifyingInstance) {
  const fs::path a = fitting_instance("A", "ubomc-1.3.jar");
  const fs::path b = unknown_instance("B");
  unfit_instance("C");
  const fs::path folder = look("cccccccccc", {"minecraft/companion.png", "terraria/companion.png"});
  FriendTargetCache cache(app_, mods());
  SkinApplyResult lines;
  const PlacementOutcome outcome = place_friend_look(cache, "cccccccccc", folder, lines);
  EXPECT_EQ(lines.deployed, (Lines{arrow("friends/cccccccccc minecraft/companion.png",
                                         a / "ubomc" / "friends" / "cccccccccc.png"),
                                   arrow("friends/cccccccccc minecraft/companion.png",
                                         b / "ubomc" / "friends" / "cccccccccc.png")}));
  EXPECT_EQ(lines.skipped,
            Lines{"friends/cccccccccc terraria/companion.png (terraria dir not found)"});
  EXPECT_EQ(outcome.placed, Lines{"minecraft"});
  EXPECT_EQ(outcome.missing, Lines{"terraria"});
  // The instance that does not qualify is not given an empty folder either.
  EXPECT_FALSE(fs::exists(dir_ / "mc" / "C" / "ubomc"));
  // No Terraria folder was made.
  EXPECT_FALSE(fs::exists(documents() / "My Games"));

  unplace_friend_look(cache, "cccccccccc");
  EXPECT_EQ(names(a / "ubomc" / "friends"), Lines{});
  EXPECT_EQ(names(b / "ubomc" / "friends"), Lines{});
}

TEST_F(FriendLooksTest, AFolderThatCannotBeWrittenIsReportedAndTheOthersGoOn) {
  const fs::path tml = tmodloader();
  // A plain file at this path blocks the folder that the Terraria copy needs, so that copy fails
  // although the game itself was found.
  file(tml / "UBO" / "friends", "a file where the friends folder must go");
  const fs::path game = dir_ / "sv";
  save_game_dir("stardew", game);
  const fs::path folder = look("dddddddddd", {"terraria/companion.png", "stardew/portrait.png"});
  FriendTargetCache cache(app_, mods());
  SkinApplyResult lines;
  const PlacementOutcome outcome = place_friend_look(cache, "dddddddddd", folder, lines);
  const fs::path friends = game / "Mods" / "[CP] Ubo" / "assets" / "friends";
  // The message names the picture that could not be written, not the file that stands in the way.
  EXPECT_EQ(lines.skipped, Lines{"friends/dddddddddd terraria/companion.png (cannot write " +
                                 (tml / "UBO" / "friends" / "dddddddddd.png").string() + ")"});
  EXPECT_EQ(lines.deployed, Lines{arrow("friends/dddddddddd stardew/portrait.png",
                                        friends / "dddddddddd" / "portrait.png")});
  // A game whose copies all failed is in neither list.
  EXPECT_EQ(outcome.placed, Lines{"stardew"});
  EXPECT_EQ(outcome.missing, Lines{});
}

TEST_F(FriendLooksTest, TheListIsNewestImportFirstWithTiesInListingOrder) {
  // With nothing stored the call succeeds with an empty list; it is not an error.
  EXPECT_EQ(json::encode_compact(*list_friend_looks(app_)), "[]");
  // Each manifest written here claims the id ffffffffff, so a listing that went by the manifest
  // would show at once. The extra text goes in right after the name and has to be empty or begin
  // with a comma.
  const auto manifest = [&](const std::string& id, const std::string& extra) {
    file(friend_looks() / id / "manifest.json",
         R"({"format":1,"appearanceId":"ffffffffff","displayName":")" + id + "\"" + extra + "}");
  };
  manifest("0000000001", "");
  manifest("0000000002", R"(,"importedAt":"2026-01-01T00:00:00Z","games":["stardew"])");
  manifest("0000000003", R"(,"importedAt":"2026-03-01T00:00:00Z")");
  // The format plays no part.
  file(friend_looks() / "0000000004" / "manifest.json",
       R"({"format":7,"appearanceId":"x","importedAt":"2026-01-01T00:00:00Z"})");
  manifest("0000000005", R"(,"importedAt":null)");
  // Never listed: a name that is no appearance id, a manifest that does not read, a file.
  manifest("notanid0000", "");
  // Eleven digits: each character is allowed, and the length alone keeps it out.
  manifest("00000000000", "");
  file(friend_looks() / "0000000006" / "manifest.json", "{broken");
  // These bytes are not valid UTF-8. The next case has a folder in place of the manifest file.
  file(friend_looks() / "0000000007" / "manifest.json", "\xFF\xFE");
  fs::create_directories(friend_looks() / "0000000008" / "manifest.json");
  file(friend_looks() / "0000000009", "a file");
  auto looks = list_friend_looks(app_);
  ASSERT_TRUE(looks) << looks.error();
  Lines order;
  for (const auto& look : *looks) order.push_back(look.appearance_id);
  // March comes first, then 2 and 4 with the same January date, then 1 without a date and 5 with a
  // null one. Within each tie the lower folder name leads.
  EXPECT_EQ(order, (Lines{"0000000003", "0000000002", "0000000004", "0000000001", "0000000005"}));
  // The folder's name, not the id inside.
  EXPECT_EQ(
      json::encode_compact((*looks)[1]),
      R"({"appearanceId":"0000000002","displayName":"0000000002","games":["stardew"],"importedAt":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ((*looks)[4].imported_at, "");
}

// Three states are walked through: a deletion that fails, one that works, and a removal after the
// store folder has already gone.
TEST_F(FriendLooksTest, RemovalDeletesTheFolderAndUnplacesEvenWhenTheFolderIsGone) {
  const fs::path tml = tmodloader();
  const fs::path folder = look("a9993e3647", {"terraria/companion.png"});
  file(folder / "manifest.json", R"({"format":1,"appearanceId":"a9993e3647"})");
  ASSERT_EQ(place_friend_looks(app_, mods()).deployed.size(), 1u);
  const fs::path copy = tml / "UBO" / "friends" / "a9993e3647.png";
  ASSERT_TRUE(fs::exists(copy));

  // A deletion that fails leaves the copies in the games.
  const base::TreeFaults refuse{[](base::TreeStep, const fs::path&) { return EBUSY; }};
  auto removed = remove_friend_look(app_, mods(), "a9993e3647", &refuse);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "cannot remove the pack: " + base::os_error_text(EBUSY));
  EXPECT_TRUE(fs::exists(copy));

  ASSERT_TRUE(remove_friend_look(app_, mods(), "a9993e3647"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(copy));

  // Deleted by hand: the copies still leave the games; a file of that name stays.
  ASSERT_EQ(place_friend_looks(app_, mods()).deployed.size(), 0u);
  file(copy, "placed before the folder went");
  file(friend_looks() / "bbbbbbbbbb", "a file");
  file(tml / "UBO" / "friends" / "bbbbbbbbbb.png", "placed");
  // No pictures are left to tell what was placed, so the copy has to be found from the id alone.
  EXPECT_TRUE(remove_friend_look(app_, mods(), "a9993e3647"));
  EXPECT_TRUE(remove_friend_look(app_, mods(), "bbbbbbbbbb"));
  EXPECT_EQ(names(tml / "UBO" / "friends"), Lines{});
  EXPECT_EQ(slurp(friend_looks() / "bbbbbbbbbb"), "a file");

  // The id is checked before anything is touched: the tree must be the same after the refusal.
  const auto before = ubo::testing::file_tree(dir_);
  removed = remove_friend_look(app_, mods(), "abc");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "invalid appearance id: abc");
  EXPECT_EQ(ubo::testing::file_tree(dir_), before);
}

}  // namespace
}  // namespace ubo::looks
