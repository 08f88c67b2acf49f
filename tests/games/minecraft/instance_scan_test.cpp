/*
 * Builds small fake Minecraft installations in a temporary folder, scans them and compares the
 * resulting records, mostly as lines of text. Most tests hand their own list of roots to
 * scan_minecraft_roots; the last one lets the launcher collect the roots from its default, saved
 * and remembered folders first. The fit in each row is judged against the version range inside a
 * companion jar, which SetUp writes before a test starts. Order matters in the comparisons: a
 * record's place follows from the order of the roots.
 */
#include "games/minecraft/instance_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "games/game_dirs.h"
#include "games/games_fixture.h"
#include "games/minecraft/discovery.h"
#include "games/minecraft/instance_store.h"
#include "games/minecraft/jar_fixture.h"
#include "platform/framework/app.h"

namespace ubo::games::minecraft {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::string>;

// The json names no Minecraft version. The 1.21.1 in the expected rows follows from the NeoForge
// number, where 21.1.x belongs to Minecraft 1.21.1.
constexpr const char* neoforge_1211 =
    R"({"arguments":{"game":["--fml.neoForgeVersion","21.1.77"]}})";

class InstanceScanTest : public ubo::games::testing::GamesTest {
 protected:
  void SetUp() override {
    GamesTest::SetUp();
    // Discovery reads these variables, so they are pointed into the test folder, emptied or unset
    // to keep the real folders of the machine out of the results.
    env_.set("APPDATA", (dir_ / "roaming").string())
        .set("UBO_DRIVE_ROOTS", "")
        .unset("XDG_DESKTOP_DIR")
        .unset("XDG_DOWNLOAD_DIR")
        .unset("OneDrive");
    // The range takes in 1.21.1 and leaves out 1.22, so a NeoForge setup for 1.21.1 is expected to
    // give "yes" and one for 1.20.1 "no".
    minecraft::testing::write_companion_jar(dir_ / "res" / "mods" / "minecraft" / "ubomc-1.4.2.jar",
                                            "[1.21.1,1.22)");
  }
  ShippedMods mods() const { return ShippedMods{dir_ / "res", std::nullopt}; }
  // Joins the fields with "|" and puts "-" for a value that is absent. The relative path is worked
  // out on the text alone, so a trailing slash of the record's folder survives ("Games/MC/") and
  // shows which spelling was kept.
  std::string row(const McInstance& i) const {
    return i.dir.lexically_relative(dir_).string() + "|" + i.name + "|" +
           std::string(fit_text(i.fit)) + "|" + i.loader.value_or("-") + "|" +
           i.mc_version.value_or("-") + "|" + i.ubo_version.value_or("-");
  }
  Rows rows(const McInstanceList& list) const {
    Rows out;
    for (const auto& i : list.instances) out.push_back(row(i));
    return out;
  }
  Rows scan(const std::vector<McRoot>& roots) { return rows(scan_minecraft_roots(mods(), roots)); }
  // The neo setup has no mods folder of its own, so it plays in the root and is reported as the
  // root, not as versions/neo.
  void official(const fs::path& root) {
    file(root / "versions" / "neo" / "neo.json", neoforge_1211);
  }
};

TEST_F(InstanceScanTest, MultiMcAndCurseForgeInstances) {
  const fs::path mmc = dir_ / "prism" / "Pack";
  // The Fabric component has no version and the NeoForge one has, and the row expects neoforge as
  // the loader.
  file(
      mmc / "mmc-pack.json",
      R"({"components":[{"uid":"net.minecraft","version":"1.21.1"},{"uid":"net.fabricmc.fabric-loader"},{"uid":"net.neoforged","version":"21.1.77"}]})");
  // The first name line counts even though it is empty: the row shows the folder name "Pack", not
  // "Later".
  file(mmc / "instance.cfg", "[General]\r\nname=\r\nname=Later\r\n");
  fs::create_directories(mmc / ".minecraft" / "mods");
  // The installed version 1.3 in the row is read from the file name, as the test gives the jar no
  // content.
  file(mmc / ".minecraft" / "mods" / "ubomc-1.3.jar");
  const fs::path named = dir_ / "prism" / "Named";
  file(named / "mmc-pack.json", R"({"components":[{"uid":"net.minecraft","version":"1.20.1"}]})");
  // White space around the name is cut off, giving "My World". This pack has no game folder on
  // disk, and its row then names "minecraft" without the dot.
  file(named / "instance.cfg", "InstanceType=OneSix\nname=  My World \n");
  const fs::path cf = dir_ / "cf" / "Instances" / "Craft";
  // An empty name falls back to the folder name, here "Craft".
  file(cf / "minecraftinstance.json",
       R"({"name":"","gameVersion":"1.21.1","baseModLoader":{"name":"neoforge-21.1.77"}})");
  const fs::path cf2 = dir_ / "cf" / "Instances" / "Other";
  // The loader prefix is matched by case: "Forge-47" counts as vanilla here, while "forge-47" in a
  // later test gives forge.
  file(cf2 / "minecraftinstance.json",
       R"({"name":"Other pack","gameVersion":"1.20.1","baseModLoader":{"name":"Forge-47"}})");

  // The pack reached through itself and through its .minecraft gives one record.
  EXPECT_EQ(
      scan({{mmc, false}, {mmc / ".minecraft", false}, {named, false}, {cf, false}, {cf2, false}}),
      (Rows{"prism/Pack/.minecraft|Pack|yes|neoforge|1.21.1|1.3",
            "prism/Named/minecraft|My World|no|vanilla|1.20.1|-",
            "cf/Instances/Craft|Craft|yes|neoforge|1.21.1|-",
            "cf/Instances/Other|Other pack|no|vanilla|1.20.1|-"}));
}

TEST_F(InstanceScanTest, RootsAreMergedAndSetupFoldersStandForTheirRoot) {
  const fs::path root = dir_ / "Games" / "MC";
  official(root);
  file(root / "versions" / "iso" / "iso.json", neoforge_1211);
  // Its own mods folder makes iso a separate record. Without one it would share the root's record,
  // as neo does.
  fs::create_directories(root / "versions" / "iso" / "mods");
  // Only the setup folder is handed in, yet the root above it is scanned too, which is why neo's
  // record for Games/MC appears second.
  EXPECT_EQ(scan({{root / "versions" / "iso", false}}),
            (Rows{"Games/MC/versions/iso|iso|yes|neoforge|1.21.1|-",
                  "Games/MC|MC|yes|neoforge|1.21.1|-"}));
  EXPECT_EQ(scan({{(root / "versions" / "iso").string() + "/", false}}),
            (Rows{"Games/MC/versions/iso|iso|yes|neoforge|1.21.1|-",
                  "Games/MC|MC|yes|neoforge|1.21.1|-"}));
  // One folder by several spellings, a mods folder standing for its parent.
  EXPECT_EQ(scan({{root, false}, {root.string() + "/", false}, {root / "mods", false}}).size(), 2u);
  fs::create_directories(root / "mods");
  // The folder name mods is matched in any case, so both spellings stand for the root. The two
  // records are iso and the root itself.
  EXPECT_EQ(scan({{root / "Mods", false}, {root / "MODS", false}}).size(), 2u);
  // Folders are compared without regard to case or trailing slashes, so both roots are one. The
  // first spelling is the one reported, and its doubled slash shows as a single one in the
  // relative path.
  EXPECT_EQ(scan({{root.string() + "//", false}, {(dir_ / "games" / "mc").string(), false}}),
            (Rows{"Games/MC/versions/iso|iso|yes|neoforge|1.21.1|-",
                  "Games/MC/|MC|yes|neoforge|1.21.1|-"}));

  // A user-chosen folder with nothing in it: one record of its own; one that does not exist:
  // nothing.
  const fs::path empty = dir_ / "Chosen";
  // There is no version json here, so the fit, loader and game version stay unknown. The installed
  // mod jar alone is enough for a record, even when the folder was not chosen by the user.
  file(empty / ".minecraft" / "mods" / "ubomc-2.0.jar");
  EXPECT_EQ(scan({{empty, false}}), Rows{"Chosen/.minecraft|.minecraft|unknown|-|-|2.0"});
  EXPECT_EQ(scan({{empty, false}, {empty.string() + "/", true}}),
            Rows{"Chosen/.minecraft|.minecraft|unknown|-|-|2.0"});
  // Now only a bare .minecraft is left, and the user_chosen flag decides: false gives no row, true
  // gives one with nothing known.
  fs::remove_all(empty / ".minecraft" / "mods");
  EXPECT_EQ(scan({{empty, false}}), Rows{});
  EXPECT_EQ(scan({{empty, true}}), Rows{"Chosen/.minecraft|.minecraft|unknown|-|-|-"});
  EXPECT_EQ(scan({{dir_ / "gone", true}}), Rows{});
}

TEST_F(InstanceScanTest, RecordsOfOneFolderKeepTheBetterFit) {
  // A CurseForge instance that does not fit, then a profile of another root that plays in the
  // same folder and fits: the fitting record takes the first one's place.
  const fs::path both = dir_ / "both";
  file(both / "minecraftinstance.json",
       R"({"gameVersion":"1.20.1","baseModLoader":{"name":"forge-47"}})");
  const fs::path other = dir_ / "other";
  // This root stands between the two records of the shared folder, so the rows show that the
  // replacement takes the first place and is not appended.
  official(other);
  const fs::path launcher = dir_ / "launcher";
  official(launcher);
  file(launcher / "launcher_accounts.json", "{}");
  // The game folder is written with a trailing slash on purpose of telling the records apart:
  // "both/" comes from this profile, "both" from the CurseForge file.
  file(launcher / "launcher_profiles.json",
       R"({"profiles":{"p":{"lastVersionId":"neo","name":"Prof","gameDir":)" +
           json::to_compact(json::Value(both.string() + "/")) + "}}}");
  EXPECT_EQ(scan({{both, false}, {other, false}}),
            (Rows{"both|both|no|forge|1.20.1|-", "other|other|yes|neoforge|1.21.1|-"}));
  EXPECT_EQ(scan({{both, false}, {other, false}, {launcher, false}}),
            (Rows{"both/|Prof|yes|neoforge|1.21.1|-", "other|other|yes|neoforge|1.21.1|-",
                  "launcher|launcher|yes|neoforge|1.21.1|-"}));
  // The other way round the earlier "yes" stays.
  EXPECT_EQ(scan({{launcher, false}, {both, false}}),
            (Rows{"both/|Prof|yes|neoforge|1.21.1|-", "launcher|launcher|yes|neoforge|1.21.1|-"}));
  // Two records of the folder that fit alike: the earlier one stays, with its own name.
  file(
      both / "minecraftinstance.json",
      R"({"name":"Curse pack","gameVersion":"1.21.1","baseModLoader":{"name":"neoforge-21.1.77"}})");
  EXPECT_EQ(scan({{launcher, false}, {both, false}}),
            (Rows{"both/|Prof|yes|neoforge|1.21.1|-", "launcher|launcher|yes|neoforge|1.21.1|-"}));
  EXPECT_EQ(
      scan({{both, false}, {launcher, false}}),
      (Rows{"both|Curse pack|yes|neoforge|1.21.1|-", "launcher|launcher|yes|neoforge|1.21.1|-"}));
}

TEST_F(InstanceScanTest, TheNeedsOfTheShippedJar) {
  // A range holding one exact version is shortened to that version, and an interval with a comma
  // stays whole. White space is cut outside the brackets only, so "[ 1.21 ]" gives " 1.21 " with
  // its blanks.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"[1.21.1]", "1.21.1"},
      {" [1.21.1] ", "1.21.1"},
      {"[1.21,1.21.2)", "[1.21,1.21.2)"},
      {"[ 1.21 ]", " 1.21 "},
  };
  for (const auto& [range, needs] : cases) {
    SCOPED_TRACE(range);
    minecraft::testing::write_companion_jar(dir_ / "res" / "mods" / "minecraft" / "ubomc-1.4.2.jar",
                                            range);
    EXPECT_EQ(scan_minecraft_roots(mods(), {}).needs, needs);
  }
  const fs::path root = dir_ / "MC";
  official(root);
  // With no shipped jar there is no range to compare with, so the row has neither fit nor loader
  // nor version. The record is still listed.
  const auto without = scan_minecraft_roots(ShippedMods{}, {{root, true}});
  EXPECT_EQ(without.needs, std::nullopt);
  EXPECT_EQ(rows(without), Rows{"MC|MC|unknown|-|-|-"});  // the neoforge setup cannot be judged
}

TEST_F(InstanceScanTest, DiscoveryCollectsTheRootsInOrder) {
  platform::App app("com.ubo.launcher");
  const fs::path def = dir_ / "roaming" / ".minecraft";
  official(def);
  file(def / "launcher_profiles.json", "{}");
  // Saved with a trailing slash, so that this root can be told from the default one below.
  ASSERT_TRUE(game_dir_save(app, "minecraft", def.string() + "/", "mod_install"));
  // A remembered folder that does not exist stays among the collected roots and drops out only in
  // the scan.
  remember_minecraft_dir(mc_instances_path(app), "/gone/mc");
  remember_minecraft_dir(mc_instances_path(app), def);
  const auto roots = collect_minecraft_roots(app, true);
  // The order is the default folder, the saved game folder, then the remembered ones as they were
  // added. Duplicates are kept at this stage; merging them is the scan's work.
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[0].path, def);
  EXPECT_FALSE(roots[0].user_chosen);
  EXPECT_EQ(roots[1].path, def.string() + "/");
  EXPECT_TRUE(roots[1].user_chosen);
  EXPECT_EQ(roots[2].path, "/gone/mc");
  EXPECT_EQ(roots[3].path, def);
  // The default folder three times over is listed once.
  EXPECT_EQ(rows(minecraft_instances(app, mods())),
            Rows{"roaming/.minecraft|.minecraft|yes|neoforge|1.21.1|-"});
  EXPECT_EQ(discover_minecraft_instances(app, mods(), false).size(), 1u);
  EXPECT_EQ(rows(minecraft_instances_at(mods(), (dir_ / "elsewhere").string())), Rows{});
}

}  // namespace
}  // namespace ubo::games::minecraft
