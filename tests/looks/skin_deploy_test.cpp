/*
 * Runs a persona's stored skins through deployment into faked game folders and compares the report
 * with what is on disk. Each test fills the store, sets up the games it needs, then applies the
 * persona. The report holds "label → path" lines for copies made and "label (reason)" lines for
 * slots left out. A bad slot does not fail the call; an invalid persona id does.
 */
#include "looks/skin_deploy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_record.h"
#include "looks/looks_fixture.h"
#include "looks_base/skin_files.h"
#include "platform/framework/image_files.h"

namespace ubo::looks {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class SkinDeployTest : public testing::LooksTest {
 protected:
  // Writes the bytes straight into the store with no picture check, so tests can plant JPEGs,
  // oversized PNGs or plain garbage under a .png name.
  fs::path stored(const std::string& persona, const std::string& game, const std::string& file_name,
                  const std::string& bytes) {
    const fs::path path = skins() / persona / game / file_name;
    file(path, bytes);
    return path;
  }
  static std::string arrow(const std::string& label, const fs::path& dest) {
    return label + " \u2192 " + dest.string();
  }
  const std::string png_ = test::png_file(1, 1, std::string("\x01\x02\x03\x04", 4));
};

// A friend's look is waiting and the game is present, yet the game's UBO folder is not even
// created: without a skin folder for the persona, the run ends before the friend looks. The dot in
// "p.1" makes the id invalid, which is an error and not an empty result.
TEST_F(SkinDeployTest, PersonaWithoutSkinFolderGetsNothingAndNoFriendLookIsPlaced) {
  const fs::path tml = tmodloader();
  file(friend_looks() / "aaaaaaaaaa" / "terraria" / "companion.png", "friend");
  auto result = apply_persona_skins(app_, mods(), "p1");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(json::encode_compact(*result), R"({"deployed":[],"skipped":[]})");
  EXPECT_FALSE(fs::exists(tml / "UBO"));
  EXPECT_EQ(apply_persona_skins(app_, mods(), "p.1").error(), "invalid persona id: p.1");
}

TEST_F(SkinDeployTest, OnlyTheStoredSlotsThenTheFriendLooks) {
  const fs::path tml = tmodloader();
  stored("p1", "terraria", "companion.png", png_);
  file(friend_looks() / "aaaaaaaaaa" / "terraria" / "companion.png", "friend");
  auto result = apply_persona_skins(app_, mods(), "p1");
  ASSERT_TRUE(result) << result.error();
  // The persona's own slot comes first and the friend's look after it, renamed from its folder:
  // aaaaaaaaaa/terraria/companion.png becomes friends/aaaaaaaaaa.png.
  EXPECT_EQ(result->deployed, (Lines{arrow("terraria/companion.png", tml / "UBO" / "companion.png"),
                                     arrow("friends/aaaaaaaaaa terraria/companion.png",
                                           tml / "UBO" / "friends" / "aaaaaaaaaa.png")}));
  EXPECT_EQ(result->skipped, Lines{});
  EXPECT_EQ(slurp(tml / "UBO" / "companion.png"), png_);
}

TEST_F(SkinDeployTest, DeployOrderUnresolvedTargetsAndConversions) {
  // Stardew neither saved nor found: its two slots are skipped as unresolved; the portrait is
  // a JPEG, which is made a PNG in the store first. The Minecraft companion is no picture.
  stored("p1", "stardew", "portrait.png", test::jpeg_file(2, 2, test::solid(2, 2, 9, 9, 9)));
  stored("p1", "stardew", "character.png", png_);
  const fs::path bad = stored("p1", "minecraft", "companion.png", "GIF89a");
  const fs::path tml = tmodloader();
  // With a file at this path the UBO folder cannot be made, so the terraria slot is skipped with
  // the path it was meant for, unlike stardew, which has no path to name.
  file(tml / "UBO", "a file where the skin folder must go");
  stored("p1", "terraria", "companion.png", png_);
  auto result = apply_persona_skins(app_, mods(), "p1");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->deployed, Lines{});
  // The order is by game and then by file, not by when the slots were stored: character.png
  // precedes portrait.png although it was written later. Minecraft has no folder here either, but
  // its line names the bad picture, so the picture is checked before the target is looked up.
  EXPECT_EQ(result->skipped,
            (Lines{"minecraft/companion.png (" + bad.string() + ": not a PNG, JPEG or WebP image)",
                   "stardew/character.png (target dir: unresolved)",
                   "stardew/portrait.png (target dir: unresolved)",
                   "terraria/companion.png (target dir: " + (tml / "UBO").string() + ")"}));
  EXPECT_TRUE(has_png_signature(slurp(skins() / "p1" / "stardew" / "portrait.png")));
  EXPECT_EQ(slurp(bad), "GIF89a");
}

// A PNG stored before the store held PNGs to their declared size goes into no game.
TEST_F(SkinDeployTest, AStoredPngDeclaringTooMuchIsSkippedNotCopied) {
  const fs::path tml = tmodloader();
  const fs::path huge = stored("p1", "terraria", "companion.png", test::png_claiming(11000, 11000));
  stored("p1", "stardew", "portrait.png", png_);
  save_game_dir("stardew", dir_ / "sv");
  auto result = apply_persona_skins(app_, mods(), "p1");
  ASSERT_TRUE(result) << result.error();
  // The refused terraria slot does not stop the stardew one: the call succeeds and reports both.
  EXPECT_EQ(result->deployed,
            Lines{arrow("stardew/portrait.png",
                        dir_ / "sv" / "Mods" / "[CP] Ubo" / "assets" / "portrait.png")});
  EXPECT_EQ(result->skipped,
            Lines{"terraria/companion.png (" + huge.string() + ": image too large (11000x11000))"});
  // The size check comes before the target folder is made, so a refused picture leaves no empty
  // UBO folder behind.
  EXPECT_FALSE(fs::exists(tml / "UBO"));
}

TEST_F(SkinDeployTest, SavedStardewFolderThatIsGoneIsMadeAndMinecraftInstancesEachGetOne) {
  const fs::path game = dir_ / "gone" / "Stardew Valley";
  save_game_dir("stardew", game);
  // Four instances cover the choice: A fits and has the jar, B has an unknown fit, C does not fit,
  // and D fits but has no jar. Only A and B receive the skin.
  const fs::path a = fitting_instance("A", "ubomc-1.3.jar");
  const fs::path b = unknown_instance("B");
  unfit_instance("C");
  fitting_instance("D", "");
  stored("p1", "stardew", "portrait.png", png_);
  stored("p1", "minecraft", "companion.png", png_);
  auto result = apply_persona_skins(app_, mods(), "p1");
  ASSERT_TRUE(result) << result.error();
  const fs::path assets = game / "Mods" / "[CP] Ubo" / "assets";
  // One stored Minecraft slot gives one line per instance that took it, so two stored files make
  // three lines here.
  EXPECT_EQ(result->deployed,
            (Lines{arrow("minecraft/companion.png", a / "ubomc" / "companion.png"),
                   arrow("minecraft/companion.png", b / "ubomc" / "companion.png"),
                   arrow("stardew/portrait.png", assets / "portrait.png")}));
  EXPECT_EQ(result->skipped, Lines{});
  EXPECT_EQ(slurp(assets / "portrait.png"), png_);
  EXPECT_FALSE(fs::exists(dir_ / "mc" / "C" / "ubomc"));
  EXPECT_FALSE(fs::exists(dir_ / "mc" / "D" / "ubomc"));
}

TEST_F(SkinDeployTest, MinecraftFailureNamesTheFallbackFolder) {
  // The instance's folder cannot take the skin; the skipped line names the game's own folder.
  const fs::path a = fitting_instance("A", "ubomc-1.3.jar");
  // A file named ubomc blocks the skin folder in the only instance that qualifies, so the slot
  // reaches no target at all.
  file(a / "ubomc", "a file");
  const fs::path root = dir_ / "saved";
  fs::create_directories(root);
  save_game_dir("minecraft", root);
  stored("p1", "minecraft", "companion.png", png_);
  auto result = apply_persona_skins(app_, mods(), "p1");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->skipped,
            Lines{"minecraft/companion.png (target dir: " + (root / "ubomc").string() + ")"});
}

}  // namespace
}  // namespace ubo::looks
