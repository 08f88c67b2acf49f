/*
 * Checks which folders a game's skins go to, before anything is copied. One lookup gives a game's
 * own skin folder or nothing; the other gives the list of deploy targets. That list is the own
 * folder alone, except for Minecraft, where qualifying instances take its place. The lookups only
 * work out paths, so a returned folder may not exist yet.
 */
#include "looks/skin_targets.h"

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "games/minecraft/discovery.h"
#include "looks/looks_fixture.h"

namespace ubo::looks {
namespace {

namespace fs = std::filesystem;
using Folders = std::vector<fs::path>;

class SkinTargetsTest : public testing::LooksTest {};

TEST_F(SkinTargetsTest, NothingFoundGivesNoFolder) {
  for (const char* game : {"stardew", "terraria", "minecraft", "sims4", "Stardew", ""}) {
    SCOPED_TRACE(game);
    EXPECT_EQ(game_skin_dir(app_, game), std::nullopt);
    EXPECT_EQ(skin_deploy_targets(app_, mods(), game), Folders{});
  }
  // A game without a skin folder has none even when every other game is there.
  tmodloader();
  steam_stardew();
  EXPECT_EQ(game_skin_dir(app_, "sims3"), std::nullopt);
  EXPECT_EQ(skin_deploy_targets(app_, mods(), "bg3"), Folders{});
}

// Steam's folder is used only until a folder is saved. The saved one then wins even though it is
// not on disk, and looking it up does not create it.
TEST_F(SkinTargetsTest, StardewSavedFolderWinsOverSteamAndNeedNotExist) {
  const fs::path steam = steam_stardew();
  EXPECT_EQ(game_skin_dir(app_, "stardew"), steam / "Mods" / "[CP] Ubo" / "assets");
  const fs::path gone = dir_ / "gone" / "Stardew";
  save_game_dir("stardew", gone);
  EXPECT_EQ(game_skin_dir(app_, "stardew"), gone / "Mods" / "[CP] Ubo" / "assets");
  EXPECT_EQ(skin_deploy_targets(app_, mods(), "stardew"),
            Folders{gone / "Mods" / "[CP] Ubo" / "assets"});
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(SkinTargetsTest, TerrariaIsTheTModLoaderFolder) {
  const fs::path tml = tmodloader();
  EXPECT_EQ(game_skin_dir(app_, "terraria"), tml / "UBO");
  EXPECT_EQ(skin_deploy_targets(app_, mods(), "terraria"), Folders{tml / "UBO"});
  EXPECT_FALSE(fs::exists(tml / "UBO"));
}

TEST_F(SkinTargetsTest, MinecraftRootWithOrWithoutDotMinecraft) {
  // The default folder when nothing is saved.
  const fs::path def = dir_ / "roaming" / ".minecraft";
  file(def / "launcher_profiles.json", "{}");
  // This folder is itself .minecraft, so ubomc goes directly under it.
  EXPECT_EQ(game_skin_dir(app_, "minecraft"), def / "ubomc");

  const fs::path root = dir_ / "saved";
  fs::create_directories(root);
  save_game_dir("minecraft", root);
  // The default folder still exists, but the saved root now takes precedence. It has no .minecraft
  // inside, so the root itself is used.
  EXPECT_EQ(game_skin_dir(app_, "minecraft"), root / "ubomc");
  // A file named .minecraft does not count; a folder does.
  file(root / ".minecraft", "not a folder");
  EXPECT_EQ(game_skin_dir(app_, "minecraft"), root / "ubomc");
  fs::remove(root / ".minecraft");
  fs::create_directories(root / ".minecraft");
  EXPECT_EQ(game_skin_dir(app_, "minecraft"), root / ".minecraft" / "ubomc");
  // The root has no mod jar and so does not qualify as an instance, which leaves the game's own
  // folder as the single target.
  EXPECT_EQ(skin_deploy_targets(app_, mods(), "minecraft"), Folders{root / ".minecraft" / "ubomc"});
}

TEST_F(SkinTargetsTest, MinecraftInstancesWithTheJarThatMayRunItAreTheTargets) {
  const fs::path root = dir_ / "saved";
  fs::create_directories(root);
  save_game_dir("minecraft", root);
  // Each of these lacks one condition: NoJar fits but has no jar, while Forge has a jar but does
  // not fit.
  fitting_instance("NoJar", "");
  unfit_instance("Forge");
  // No instance qualifies: the one folder.
  EXPECT_EQ(skin_deploy_targets(app_, mods(), "minecraft"), Folders{root / "ubomc"});

  const fs::path yes = fitting_instance("Neo", "ubomc-1.3.jar");
  const fs::path unknown = unknown_instance("Plain");
  // All five are found (the saved root too); two of them qualify.
  std::vector<std::string> found;
  for (const auto& i : games::minecraft::discover_minecraft_instances(app_, mods(), false))
    found.push_back(i.dir.lexically_relative(dir_).string() + "|" +
                    std::string(games::minecraft::fit_text(i.fit)) + "|" +
                    i.ubo_version.value_or("-"));
  // Each entry reads folder|fit|mod version, with "-" for no jar. A target needs a version and a
  // fit other than "no": saved and NoJar fail on the version, Forge on the fit, leaving Neo (1.3)
  // and Plain (2.0). An unknown fit is enough.
  EXPECT_EQ(found, (std::vector<std::string>{"saved|unknown|-", "mc/NoJar|yes|-", "mc/Forge|no|1.0",
                                             "mc/Neo|yes|1.3", "mc/Plain/.minecraft|unknown|2.0"}));
  // The targets keep the order in which the instances were found, and the saved root drops out
  // once any instance qualifies.
  EXPECT_EQ(skin_deploy_targets(app_, mods(), "minecraft"),
            (Folders{yes / "ubomc", unknown / "ubomc"}));
  // The fallback folder stays the game's own skin folder.
  EXPECT_EQ(game_skin_dir(app_, "minecraft"), root / "ubomc");
}

TEST_F(SkinTargetsTest, ApplyResultKeysInOrder) {
  // "deployed" comes before "skipped", and the arrow is written as the character itself, not as a
  // JSON escape.
  EXPECT_EQ(json::encode_compact(SkinApplyResult{{"a \u2192 b"}, {"c"}}),
            "{\"deployed\":[\"a \u2192 b\"],\"skipped\":[\"c\"]}");
}

}  // namespace
}  // namespace ubo::looks
