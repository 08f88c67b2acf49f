/*
 * Builds small .minecraft trees in a temporary folder and checks which game folders the version
 * scan derives from them, and with what fit, loader and versions. The fixture writes a setup with
 * version(), scans with resolve() and turns each record into one line of text, so a whole result
 * compares as a list. Several tests go on changing the same tree between scans, so their steps
 * depend on the order in which they stand. The last test calls the small text and profile readers
 * directly.
 */
#include "games/minecraft/version_folders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "games/games_fixture.h"

namespace ubo::games::minecraft {
namespace {

namespace fs = std::filesystem;

// Read as game version 1.21.1, the lower end of the default range, so this setup fits; the Forge
// one below names 1.20.1 and does not.
constexpr const char* neoforge_1211 =
    R"({"arguments":{"game":["--fml.neoForgeVersion","21.1.77"]}})";
constexpr const char* forge_1201 =
    R"({"arguments":{"game":["--fml.forgeVersion","47.2.0","--fml.mcVersion","1.20.1"]}})";
constexpr const char* vanilla_snapshot =
    R"({"mainClass":"net.minecraft.client.main.Main","id":"24w14a","type":"snapshot"})";
constexpr const char* vanilla_release =
    R"({"mainClass":"net.minecraft.client.main.Main","id":"1.21.1","type":"release"})";

// One record as "dir|name|fit|loader|version|ubo", the dir relative to the test folder.
std::string row(const fs::path& base, const McInstance& i) {
  // The relative path is computed from the text alone, and a dash marks an absent optional, which
  // keeps it apart from an empty string.
  return i.dir.lexically_relative(base).string() + "|" + i.name + "|" +
         std::string(fit_text(i.fit)) + "|" + i.loader.value_or("-") + "|" +
         i.mc_version.value_or("-") + "|" + i.ubo_version.value_or("-");
}

class VersionFoldersTest : public ubo::games::testing::GamesTest {
 protected:
  // The JSON must bear the name of its folder to count as a setup. The folder is returned so that
  // a caller can hang launcher settings below it in the same expression.
  fs::path version(const std::string& id, const char* json) {
    const fs::path v = root() / "versions" / id;
    file(v / (id + ".json"), json);
    return v;
  }
  fs::path root() const { return dir_ / ".minecraft"; }
  std::vector<std::string> resolve(const ScanContext& context = {"[1.21.1,1.22)", 4}) {
    std::vector<McInstance> out;
    resolve_version_game_dirs(root(), context, out);
    std::vector<std::string> rows;
    for (const auto& i : out) rows.push_back(row(dir_, i));
    return rows;
  }
  using Rows = std::vector<std::string>;
};

// The leading letters fix the order of the rows. A setup that does not fit and has no mods folder
// leaves no row wherever it plays, as with e-global, g-custom-relative and h-pcl-true.
TEST_F(VersionFoldersTest, WhereEachSetupPlays) {
  // modpack.cfg wins over an HMCL setting for the root.
  file(version("a-modpack", neoforge_1211) / "modpack.cfg", "");
  // The modpack.cfg is empty, so its presence alone keeps this setup in its own folder.
  file(root() / "versions" / "a-modpack" / "hmclversion.cfg", R"({"gameDirType":"ROOT_FOLDER"})");
  // HMCL instance settings.
  file(version("b-running-empty", neoforge_1211) / ".hmcl" / "config" /
           "instance-game-settings.json",
       R"({"overrideProperties":["runningDirectory"],"runningDirectory":" "})");
  file(version("c-running-relative", neoforge_1211) / ".hmcl" / "config" /
           "instance-game-settings.json",
       R"({"overrideProperties":["runningDirectory"],"runningDirectory":"rel"})");
  file(root() / "versions" / "c-running-relative" / "hmclversion.cfg", R"({"gameDirType":1})");
  // An instance settings file that overrides nothing sends the setup to the shared root, even
  // though its hmclversion.cfg holds the value 1.
  file(
      version("d-no-overrides", neoforge_1211) / ".hmcl" / "config" / "instance-game-settings.json",
      R"({"overrideProperties":[]})");
  file(root() / "versions" / "d-no-overrides" / "hmclversion.cfg", R"({"gameDirType":1})");
  // HMCL version settings.
  file(version("e-global", forge_1201) / "hmclversion.cfg",
       R"({"usesGlobal":true,"gameDirType":1})");
  const fs::path custom = dir_ / "custom game";
  // The blanks around the path must be trimmed. The path is pasted into the JSON unescaped, so the
  // test folder may not contain a quote or a backslash.
  file(version("f-custom", neoforge_1211) / "hmclversion.cfg",
       R"({"gameDirType":"CUSTOM","gameDir":"  )" + custom.string() + R"(  "})");
  file(version("g-custom-relative", forge_1201) / "hmclversion.cfg",
       R"({"gameDirType":2,"gameDir":"relative"})");
  // PCL.
  file(version("h-pcl-true", vanilla_release) / "PCL" / "Setup.ini",
       "VersionArgumentIndieV2: TRUE\n");
  // A PCL folder without a Setup.ini leaves the choice to the default in the scan context, here 4.
  // The empty mods folder is what lets the record show despite its "no".
  fs::create_directories(version("i-pcl-default", vanilla_release) / "PCL");
  fs::create_directories(root() / "versions" / "i-pcl-default" / "mods");
  file(root() / "versions" / "i-pcl-default" / "saves" / "only-a-file");
  // No launcher settings: what the setup made.
  version("j-bare", forge_1201);
  fs::create_directories(version("k-logs", forge_1201) / "logs");
  // A "no" fit without mods gives nothing; with mods, a record.
  version("l-bare-neo", neoforge_1211);
  fs::create_directories(version("m-forge-isolated", forge_1201) / "saves");
  fs::create_directories(version("n-forge-modded", forge_1201) / "mods");
  // Not setups.
  fs::create_directories(root() / "versions" / "o-no-json");
  file(root() / "versions" / "p-file");

  EXPECT_EQ(resolve(),
            (Rows{
                ".minecraft/versions/a-modpack|a-modpack|yes|neoforge|1.21.1|-",
                ".minecraft/versions/b-running-empty|b-running-empty|yes|neoforge|1.21.1|-",
                ".minecraft/versions/c-running-relative|c-running-relative|yes|neoforge|1.21.1|-",
                "custom game|f-custom|yes|neoforge|1.21.1|-",
                ".minecraft/versions/i-pcl-default|i-pcl-default|no|vanilla|1.21.1|-",
                ".minecraft/versions/n-forge-modded|n-forge-modded|no|forge|1.20.1|-",
                // the shared folder, with the last of its best fitting setups
                ".minecraft|.minecraft|yes|neoforge|1.21.1|-",
            }));
  // PCL's own default: 0 plays every setup in the root.
  fs::create_directories(root() / "versions" / "n-forge-modded" / "PCL");
  // The default 0 now applies to i-pcl-default and n-forge-modded, so the seven rows above shrink
  // to a, b, c, f and the root.
  const Rows pcl0 = resolve({"[1.21.1,1.22)", 0});
  EXPECT_EQ(pcl0.size(), 5u);
  EXPECT_EQ(std::count(pcl0.begin(), pcl0.end(),
                       ".minecraft/versions/i-pcl-default|i-pcl-default|no|vanilla|1.21.1|-"),
            0);
  // n keeps its folder: its mods folder is empty, but 0 is no per-version key.
  EXPECT_EQ(std::count(pcl0.begin(), pcl0.end(),
                       ".minecraft/versions/n-forge-modded|n-forge-modded|no|forge|1.20.1|-"),
            0);
}

TEST_F(VersionFoldersTest, PclDefaultsByKindOfSetup) {
  struct Case {
    std::uint8_t isolation;
    const char* json;
    bool own_folder;
  };
  // With 1 the Forge setup gets its own folder and the vanilla snapshot does not; with 2 it is the
  // reverse. 3 isolates the snapshot but not the vanilla release, 4 isolates that release too, and
  // 200 shows that a larger number does the same.
  const Case cases[] = {
      {0, forge_1201, false},      {1, forge_1201, true},      {1, vanilla_snapshot, false},
      {2, vanilla_snapshot, true}, {2, forge_1201, false},     {3, vanilla_snapshot, true},
      {3, vanilla_release, false}, {4, vanilla_release, true}, {200, vanilla_release, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.isolation) + " " + c.json);
    fs::remove_all(root());
    const fs::path v = version("v", c.json);
    fs::create_directories(v / "PCL");
    fs::create_directories(v / "mods");  // so that a "no" fit still shows its record
    const Rows rows = resolve({std::nullopt, c.isolation});
    // The emptiness check comes first because front() on an empty vector is undefined. The bar at
    // the end of the prefix rules out a longer folder name.
    EXPECT_EQ(!rows.empty() && rows.front().starts_with(".minecraft/versions/v|"), c.own_folder);
  }
}

TEST_F(VersionFoldersTest, ProfilesAndTheRootsOwnRecord) {
  version("1.21.1-neo", neoforge_1211);
  version("1.20.1-forge", forge_1201);
  const std::string own = (dir_ / "own").string();
  // Profile b has an empty name, so its version id stands in, and the blanks around its gameDir
  // are trimmed. Profile a names a missing version and no folder, so it counts as an unknown setup
  // of the root. Profile c has no id and is skipped. The id of d leads out of versions, which
  // costs it the loader but not its own2 folder.
  file(root() / "launcher_profiles.json",
       R"({"profiles":{"b":{"lastVersionId":"1.20.1-forge","name":"","gameDir":" )" + own +
           R"( "},"a":{"lastVersionId":"missing-version","name":"Gone"},"c":{"name":"no id"},
           "d":{"lastVersionId":"../../escape","gameDir":")" +
           own + R"(2"}}})");
  file(dir_ / "escape.json", neoforge_1211);  // never read: the id leads out of versions
  // Without the official launcher's files the profiles are not read.
  EXPECT_EQ(resolve(), Rows{".minecraft|.minecraft|yes|neoforge|1.21.1|-"});

  file(root() / "launcher_accounts.json", "{}");
  fs::create_directories(dir_ / "own" / "mods");
  // A jar without a version gives an empty version text, not an absent one, so the row ends in
  // nothing where a dash would stand.
  file(dir_ / "own2" / "mods" / "ubomc-.jar");
  EXPECT_EQ(resolve(), (Rows{"own|1.20.1-forge|no|forge|1.20.1|-", "own2|../../escape|unknown|-|-|",
                             ".minecraft|.minecraft|yes|neoforge|1.21.1|-"}));

  // A jar in the root's mods: always a record, a "no" shown as "unknown".
  fs::remove_all(root() / "versions" / "1.21.1-neo");
  file(root() / "mods" / "ubomc-1.2.0.jar");
  EXPECT_EQ(resolve().back(),
            ".minecraft|.minecraft|unknown|-|-|1.2.0");  // profile "a": unknown beats no
  // With the profiles off again, the Forge setup is the one left to describe the root, so its
  // loader and version appear.
  fs::remove(root() / "launcher_accounts.json");
  EXPECT_EQ(resolve(), Rows{".minecraft|.minecraft|unknown|forge|1.20.1|1.2.0"});
  fs::remove_all(root() / "versions");
  EXPECT_EQ(resolve(), Rows{".minecraft|.minecraft|unknown|-|-|1.2.0"});
  fs::remove_all(root() / "mods");
  EXPECT_EQ(resolve(), Rows{});
}

// Among shared setups of equal fit the root's record takes the one listed last, whichever
// loader that is.
TEST_F(VersionFoldersTest, TheLastOfTheEquallyFittingSharedSetupsDescribesTheRoot) {
  constexpr const char* fabric_121 =
      R"({"inheritsFrom":"1.21","mainClass":"net.fabricmc.loader.impl.launch.knot.KnotClient"})";
  struct Case {
    const char* forge_id;
    const char* fabric_id;
    const char* row;
  };
  // The names decide the order: 1.20.1-forge sorts before 1.21-fabric, but z-1.20.1-forge sorts
  // after it, so the loader in the root's row changes.
  const Case cases[] = {
      {"1.20.1-forge", "1.21-fabric", ".minecraft|.minecraft|unknown|fabric|1.21|1.4.0"},
      {"z-1.20.1-forge", "1.21-fabric", ".minecraft|.minecraft|unknown|forge|1.20.1|1.4.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forge_id);
    fs::remove_all(root());
    version(c.forge_id, forge_1201);
    version(c.fabric_id, fabric_121);
    file(root() / "mods" / "ubomc-1.4.0.jar");
    EXPECT_EQ(resolve(), Rows{c.row});
  }
}

TEST(VersionFolderReadersTest, ProfilesAbsoluteTextsAndEntries) {
  auto profile =
      read_launcher_profile(*json::parse(R"({"lastVersionId":"1.21.1","name":"","gameDir":"  "})"));
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->name, "1.21.1");
  EXPECT_EQ(profile->game_dir, std::nullopt);
  // The profile reader trims the folder text but keeps a relative path; absolute_dir_from_text is
  // the one that turns relative paths down.
  profile = read_launcher_profile(
      *json::parse(R"({"lastVersionId":"x","name":"N","gameDir":" rel/dir "})"));
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->name, "N");
  EXPECT_EQ(profile->game_dir, fs::path("rel/dir"));
  EXPECT_FALSE(read_launcher_profile(*json::parse(R"({"lastVersionId":5})")));
  EXPECT_FALSE(read_launcher_profile(*json::parse(R"([])")));

  EXPECT_EQ(absolute_dir_from_text(" /games/mc 	"), fs::path("/games/mc"));
  EXPECT_EQ(absolute_dir_from_text("games/mc"), std::nullopt);
  EXPECT_EQ(absolute_dir_from_text("   "), std::nullopt);
  EXPECT_EQ(absolute_dir_from_text(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace ubo::games::minecraft
