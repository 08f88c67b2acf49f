// The game commands through the page bridge of the built launcher, on a machine described by
// a registry file, a Documents folder and a resource folder of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/scoped_env.h"
#include "base/tree_snapshot.h"
#include "e2e/game_machine.h"
#include "e2e/launcher_process.h"
#include "games/minecraft/jar_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ubo::json::Value;

// Runs the game commands of the launcher on small made-up installs and checks both the JSON
// replies and the files left on disk. SetUp writes the registry file and a Sims 4 setup before the
// launcher starts; the tests then add their own games while it runs, so they rely on the commands
// reading the disk when called. The usual path is detect, install, detect again, where sizes and
// versions follow from the short contents written here. A test that needs another environment ends
// the first launcher and starts its own. Each test closes the launcher's input and expects exit
// code 0.
class GamesE2E : public GameMachineTest {
 protected:
  GamesE2E() : GameMachineTest("ubo-e2e-games-") {}
  void SetUp() override {
    GameMachineTest::SetUp();
    write_steam_registry();
    user_ = data_ / "home" / "Documents" / "Electronic Arts" / "The Sims 4";
    // The switched-off mods are what the detection after the install reports as "mods-off".
    write(user_ / "Options.ini", "[options]\nmodsdisabled = 1\n");
    write(user_ / "GameVersion.txt", "1.105");
    const fs::path shipped = data_ / "resources" / "mods" / "sims4";
    // Its 6 bytes are the installedModSize expected later; the package beside it has 7, so a
    // mix-up of the two would show.
    write(shipped / "UboSims4.ts4script", "script");
    write(shipped / "UboSims4.package", "package");
    write(shipped / "version.txt", "version = 2.3.1\n");
    start_launcher(UBO_BINARY);
  }
  // The stand-in game as The Sims 3's install folder, named by the registry file's HKLM key.
  void install_sims3_stand_in() {
    const fs::path game = data_ / "games" / "The Sims 3";
    fs::create_directories(game / "Game" / "Bin");
    fs::create_symlink(UBO_SIMS3_STUB, game / "Game" / "Bin" / "TS3W.exe");
    // Writes the whole registry file anew, so the Steam key from SetUp is gone for a test that
    // calls this.
    write(
        data_ / "registry.json",
        R"({"keys":[{"root":"HKLM","path":"SOFTWARE\\Sims\\The Sims 3","view":32,"values":[{"name":"Install Dir","type":"REG_SZ","data":)" +
            ubo::json::to_compact(Value(game.string())) + "}]}]}");
  }
  // The shipped companion jar and three Minecraft instances: Prism Launcher's below APPDATA
  // (NeoForge for 1.21.1, with an older companion jar), a CurseForge one on Forge below the
  // profile folder, and an official root with NeoForge on the drive that is walked.
  struct McMachine {
    // The first path is the instance folder, whose game folder is "minecraft" below it; the other
    // two are game folders themselves.
    fs::path prism, curse, walked;
  };
  McMachine write_minecraft_machine() {
    ubo::games::minecraft::testing::write_companion_jar(data_ / "resources" / "mods" / "minecraft" /
                                                        "ubomc-1.4.2.jar");
    McMachine m{data_ / "PrismLauncher" / "instances" / "Pack",
                data_ / "home" / "curseforge" / "minecraft" / "Instances" / "CF",
                data_ / "drives" / "Games" / ".minecraft"};
    // The component list is where the expected loader and Minecraft version of this instance come
    // from.
    write(
        m.prism / "mmc-pack.json",
        R"({"components":[{"uid":"net.minecraft","version":"1.21.1"},{"uid":"net.neoforged","version":"21.1.77"}]})");
    write(m.prism / "instance.cfg", "name=Prism Pack\n");
    // The content is no real jar, so the version 1.3.0 can come from the file name alone.
    write(m.prism / "minecraft" / "mods" / "ubomc-1.3.0.jar", "old");
    write(data_ / "PrismLauncher" / "prismlauncher.cfg", "[General]\n");
    // Forge with 1.20.1 misses the needed range [1.21.1,1.22), which makes this the instance that
    // does not fit.
    write(m.curse / "minecraftinstance.json",
          R"({"name":"CF Pack","gameVersion":"1.20.1","baseModLoader":{"name":"forge-47.2.0"}})");
    // No Minecraft version is written here: the expected 1.21.1 has to be derived from the
    // NeoForge version 21.1.77.
    write(m.walked / "versions" / "neo" / "neo.json",
          R"({"arguments":{"game":["--fml.neoForgeVersion","21.1.77"]}})");
    return m;
  }
  std::string value_of(std::int64_t id, const std::string& cmd, const std::string& args) {
    return ubo_->call_value(id, cmd, args);
  }

  fs::path user_;
};

TEST_F(GamesE2E, Sims4DetectInstallDetectAndTheSavedFolder) {
  // Already quoted and escaped as JSON, so it can be put into both arguments and expected replies.
  const std::string dir = ubo::json::to_compact(Value(user_.string()));
  EXPECT_EQ(
      value_of(1, "sims4_detect", "{}"),
      R"({"gameDir":)" + dir +
          R"(,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})");
  // A null path leaves the choice to the launcher, which installs into the folder it detected.
  EXPECT_EQ(value_of(2, "sims4_install_mod", R"({"installPath":null})"),
            R"({"kind":"ok","installed":["UboSims4.ts4script","UboSims4.package"]})");
  const std::string after = value_of(3, "sims4_detect", R"({"overrideDir":)" + dir + "}");
  // rfind from position 0 matches at the start or not at all, so 0 means "starts with". The text
  // stops before the install time, which differs from run to run.
  EXPECT_EQ(
      after.rfind(
          R"({"gameDir":)" + dir +
              R"(,"alreadyInstalled":true,"installedModVersion":"2.3.1","installedModSize":6,"installedModTime":)",
          0),
      0u)
      << after;
  EXPECT_TRUE(after.ends_with(R"(,"loadCheck":"mods-off"})")) << after;
  std::ifstream cfg(user_ / "Mods" / "Resource.cfg", std::ios::binary);
  // Compares the length of the written file, not its text; the Sims 3 test expects 189 bytes for
  // its own.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cfg), {}).size(), 169u);

  EXPECT_EQ(value_of(4, "game_dir_save",
                     R"({"game":"sims4","gameDir":)" + dir + R"(,"source":"mod_install"})"),
            "null");
  const std::string all = value_of(5, "game_dir_get_all", "{}");
  // Again a prefix, since updatedAt holds the time of the save.
  EXPECT_EQ(
      all.rfind(R"({"sims4":{"gameDir":)" + dir + R"(,"source":"mod_install","updatedAt":)", 0), 0u)
      << all;

  // The reply names what is absent. Nothing is listed for sims4, whose files SetUp put in the
  // resource folder, while bg3 has none there.
  EXPECT_EQ(value_of(6, "verify_install_files", R"({"games":["sims4","bg3"]})"),
            R"(["sidecar:core","sidecar:bg3","mods:bg3"])");
  // The end of input makes the launcher exit. Its error output is read after that, so it is
  // complete when searched.
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
  const std::string err = ubo_->read_stderr();
  EXPECT_EQ(err.find("[registry]"), std::string::npos) << err;
}

TEST_F(GamesE2E, MinecraftDetectAGivenFolderInstallAndDetectAgain) {
  // A launcher's instance folder that the page names: NeoForge, an old companion jar and a
  // jar of another mod in its mods folder.
  const fs::path game = data_ / "Launcher" / "instances" / "Pack";
  // The JSON is empty, so the loader is recognised by the name of the version folder.
  write(game / "versions" / "1.21.1-NeoForge" / "1.21.1-NeoForge.json", "{}");
  write(game / "mods" / "ubomc-1.0.jar", "old");
  write(game / "mods" / "jei-19.jar", "other");
  const struct utimbuf old_time { 1'650'000'000, 1'650'000'000 };
  // A known time lets the first detection be compared in full, installedModTime included.
  ASSERT_EQ(::utime((game / "mods" / "ubomc-1.0.jar").c_str(), &old_time), 0);
  ubo::games::minecraft::testing::write_companion_jar(data_ / "resources" / "mods" / "minecraft" /
                                                      "ubomc-1.4.2.jar");
  const std::string dir = ubo::json::to_compact(Value(game.string()));
  // Spelled with a capital, unlike the folder on disk. The last detection passes it and still has
  // to answer the game folder above, so the name is matched without regard to case.
  const std::string mods = ubo::json::to_compact(Value((game / "Mods").string()));

  // The folder lies where the launcher does not look by itself: detection finds nothing, and an
  // install without a path answers gameNotFound.
  EXPECT_EQ(
      value_of(1, "minecraft_detect", "{}"),
      R"({"gameDir":null,"loaderPresent":false,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})");
  EXPECT_EQ(value_of(2, "minecraft_install_mod", "{}"), R"({"kind":"gameNotFound"})");
  // The version comes from the name ubomc-1.0.jar and the size 3 from its content "old".
  EXPECT_EQ(
      value_of(3, "minecraft_detect", R"({"overrideDir":)" + dir + "}"),
      R"({"gameDir":)" + dir +
          R"(,"loaderPresent":true,"alreadyInstalled":true,"installedModVersion":"1.0","installedModSize":3,"installedModTime":1650000000})");
  const std::string skins = ubo::json::to_compact(Value((game / "ubomc").string()));
  EXPECT_EQ(value_of(4, "minecraft_install_mod", R"({"installPath":)" + dir + "}"),
            R"({"kind":"ok","installed":["ubomc-1.4.2.jar"],"skinDir":)" + skins + "}");
  const std::string after = value_of(5, "minecraft_detect", R"({"overrideDir":)" + mods + "}");
  EXPECT_TRUE(after.starts_with(
      R"({"gameDir":)" + dir +
      R"(,"loaderPresent":true,"alreadyInstalled":true,"installedModVersion":"1.4.2","installedModSize":)" +
      std::to_string(fs::file_size(game / "mods" / "ubomc-1.4.2.jar")) + ","))
      << after;
  // The install clears out the older companion jar but must leave jars of other mods alone.
  EXPECT_FALSE(fs::exists(game / "mods" / "ubomc-1.0.jar"));
  EXPECT_TRUE(fs::exists(game / "mods" / "jei-19.jar"));
  std::ifstream store(data_ / "com.ubo.launcher" / "mc_instances.json", std::ios::binary);
  // Installing into a named folder also remembers it in this file. The text is compared byte for
  // byte: two-space indent, no newline at the end.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(store), {}),
            "{\n  \"added\": [\n    " + dir + "\n  ]\n}");
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

TEST_F(GamesE2E, MinecraftInstancesOfTwoLaunchersAndTheWalkedDrive) {
  // The three instances, and a link back to the drive's root next to the walked one.
  const auto [prism, curse, walked] = write_minecraft_machine();
  // A walk that followed this link would go round in circles or report the walked instance twice;
  // the reply below allows it once.
  fs::create_directory_symlink(data_ / "drives", data_ / "drives" / "Games" / "loop");

  const auto text = [](const fs::path& p) { return ubo::json::to_compact(Value(p.string())); };
  // The folder reported is the game folder below the instance, while the name comes from
  // instance.cfg rather than from the folder "Pack".
  const std::string pack =
      R"({"dir":)" + text(prism / "minecraft") +
      R"(,"name":"Prism Pack","fit":"yes","loader":"neoforge","mcVersion":"1.21.1","uboVersion":"1.3.0"})";
  // The order is part of the check: Prism, CurseForge, then the drive. The walked instance has no
  // name of its own and takes that of its folder.
  EXPECT_EQ(
      value_of(1, "minecraft_instances", "{}"),
      R"({"instances":[)" + pack + R"(,{"dir":)" + text(curse) +
          R"(,"name":"CF Pack","fit":"no","loader":"forge","mcVersion":"1.20.1","uboVersion":null},{"dir":)" +
          text(walked) +
          R"j(,"name":".minecraft","fit":"yes","loader":"neoforge","mcVersion":"1.21.1","uboVersion":null}],"needs":"[1.21.1,1.22)"})j");
  // The path given is the instance folder, yet the answer is the same entry as in the full list,
  // with the game folder below it.
  EXPECT_EQ(value_of(2, "minecraft_instances_at", R"({"path":)" + text(prism) + "}"),
            R"({"instances":[)" + pack + R"j(],"needs":"[1.21.1,1.22)"})j");
  // A missing folder gives an empty list; a null path, in the next call, is an error.
  EXPECT_EQ(value_of(3, "minecraft_instances_at", R"({"path":)" + text(data_ / "nothing") + "}"),
            R"j({"instances":[],"needs":"[1.21.1,1.22)"})j");
  ASSERT_TRUE(ubo_->call(4, "minecraft_instances_at", R"({"path":null})"));
  EXPECT_TRUE(ubo_->last_reply.starts_with(R"({"id":4,"ok":false,"error":)")) << ubo_->last_reply;
  // A setup folder whose name is not UTF-8 cannot be shown as it is: it is passed over, and
  // the folder the user chose, with nothing else in it, stands for itself.
  const fs::path odd = data_ / "odd" / "versions" / "bad\xff";
  write(odd / "bad\xff.json", R"({"arguments":{"game":["--fml.neoForgeVersion","21.1.77"]}})");
  fs::create_directories(odd / "mods");
  // With no readable version folder there is no loader and no Minecraft version, so the fit is
  // "unknown" rather than "no".
  EXPECT_EQ(
      value_of(5, "minecraft_instances_at", R"({"path":)" + text(data_ / "odd") + "}"),
      R"({"instances":[{"dir":)" + text(data_ / "odd") +
          R"j(,"name":"odd","fit":"unknown","loader":null,"mcVersion":null,"uboVersion":null}],"needs":"[1.21.1,1.22)"})j");
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

TEST_F(GamesE2E, MinecraftSyncKeepsTheJarAndTheSkinsOfEveryInstanceThatCarriesIt) {
  // The three instances; the CurseForge one on Forge carries the jar too, and the walked one
  // a newer jar and a gone friend's skin.
  const auto [prism, curse, walked] = write_minecraft_machine();
  // This instance does not fit the companion mod, so the sync has to pass it over: jar kept, no
  // skin folder made, no entry in the reply.
  write(curse / "mods" / "ubomc-1.0.0.jar", "forge keeps this");
  // Newer than the shipped 1.4.2, so the sync must not replace it, though it still brings the
  // skins up to date.
  write(walked / "mods" / "ubomc-1.5.0.jar", "newer");
  // No look in the launcher's data matches this name, which is why the sync prunes it.
  write(walked / "ubomc" / "friends" / "ffffffffff.png", "a friend who is gone");
  // The persona's skin and one friend look in the launcher's data.
  const fs::path app_data = data_ / "com.ubo.launcher";
  // The eight bytes of the PNG signature and then plain text. The same bytes are expected in the
  // instances, so the skin has to be copied unchanged.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "skin";
  write(app_data / "persona_skins" / "p1" / "minecraft" / "companion.png", png);
  // The folder name 0123456789 becomes the file name 0123456789.png in the friends folder of an
  // instance.
  write(app_data / "friend_looks" / "0123456789" / "minecraft" / "companion.png",
        png + " of a friend");

  const auto text = [](const fs::path& p) { return ubo::json::to_compact(Value(p.string())); };
  // Two skins are the persona's and the friend's. The first instance goes from 1.3.0 to 1.4.2; the
  // walked one keeps its jar, so updatedFrom is left out, and it loses one old skin.
  EXPECT_EQ(
      value_of(1, "minecraft_sync", R"({"personaId":"p1"})"),
      "[{\"dir\":" + text(prism / "minecraft") +
          R"(,"name":"Prism Pack","uboVersion":"1.4.2","updatedFrom":"1.3.0","skins":2,"pruned":0},{"dir":)" +
          text(walked) + R"(,"name":".minecraft","uboVersion":"1.5.0","skins":2,"pruned":1}])");
  // The whole tree is compared, with "/" standing for a folder, so a leftover 1.3.0 jar or a stray
  // temporary file fails the test.
  EXPECT_EQ(
      ubo::testing::file_tree(prism / "minecraft"),
      (std::map<std::string, std::string>{
          {"mods", "/"},
          {"mods/ubomc-1.4.2.jar",
           ubo::testing::file_tree(data_ / "resources" / "mods")["minecraft/ubomc-1.4.2.jar"]},
          {"ubomc", "/"},
          {"ubomc/companion.png", png},
          {"ubomc/friends", "/"},
          {"ubomc/friends/0123456789.png", png + " of a friend"}}));
  EXPECT_EQ(ubo::testing::file_tree(walked / "mods"),
            (std::map<std::string, std::string>{{"ubomc-1.5.0.jar", "newer"}}));
  EXPECT_EQ(ubo::testing::file_tree(walked / "ubomc" / "friends"),
            (std::map<std::string, std::string>{{"0123456789.png", png + " of a friend"}}));
  EXPECT_EQ(ubo::testing::file_tree(curse / "mods"),
            (std::map<std::string, std::string>{{"ubomc-1.0.0.jar", "forge keeps this"}}));
  EXPECT_FALSE(fs::exists(curse / "ubomc"));

  // Again without a persona: the jars are current, the friend's skin is written again.
  EXPECT_EQ(value_of(2, "minecraft_sync", "{}"),
            "[{\"dir\":" + text(prism / "minecraft") +
                R"(,"name":"Prism Pack","uboVersion":"1.4.2","skins":1,"pruned":0},{"dir":)" +
                text(walked) +
                R"(,"name":".minecraft","uboVersion":"1.5.0","skins":1,"pruned":0}])");
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

TEST_F(GamesE2E, StardewDetectInstallDetectAndTheSpriteTools) {
  // Lies below the Steam folder that SetUp named in the registry file, which is how detection
  // finds the game without an override.
  const fs::path game = data_ / "steam" / "steamapps" / "common" / "Stardew Valley";
  write(game / "Stardew Valley.exe", "exe");
  write(game / "StardewModdingAPI.exe", "smapi");
  // An asset under an older mod folder name. The install has to carry it over into the new pack,
  // as checked further down.
  write(game / "Mods" / "TamselSV" / "assets" / "old.png", "legacy");
  // This installed mod meets the need of the shipped pack, so missingDeps stays empty. The two
  // write the id in different case, so the comparison must ignore case.
  write(game / "Mods" / "CP" / "manifest.json", R"({"UniqueID":"Pathoschild.ContentPatcher"})");
  // The length is given because the first byte is zero: without it the string would end there and
  // be empty.
  write(game / "Content" / "Characters" / "Abigail.xnb", std::string("\x00\xff", 2));
  const fs::path shipped = data_ / "resources" / "mods" / "stardew";
  // The byte order mark in front must not stop the manifest from being read; version 3.1.0 is
  // expected after the install.
  write(shipped / "UboMod" / "manifest.json",
        "\xEF\xBB\xBF{\"UniqueID\":\"ubo.mod\",\"Version\":\"3.1.0\"}");
  // These 9 bytes are the installedModSize expected after the install.
  write(shipped / "UboMod" / "UboMod.dll", "dll-bytes");
  // Holds a comment, which strict JSON does not allow, so the reader of manifests has to accept
  // it.
  write(shipped / "[CP] Ubo" / "manifest.json",
        "{\n  // the pack\n  \"ContentPackFor\": {\"UniqueID\": "
        "\"pathoschild.contentpatcher\"}\n}\n");
  write(shipped / "[CP] Ubo" / "assets" / "base.png", "base");

  const std::string dir = ubo::json::to_compact(Value(game.string()));
  EXPECT_EQ(
      value_of(1, "stardew_detect", R"({"overrideDir":null})"),
      R"({"gameDir":)" + dir +
          R"(,"smapiPresent":true,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null,"missingDeps":[]})");
  // Null as long as the pack is not installed.
  EXPECT_EQ(value_of(2, "stardew_cp_path", "{}"), "null");
  const std::string skins =
      ubo::json::to_compact(Value((game / "Mods" / "[CP] Ubo" / "assets").string()));
  EXPECT_EQ(value_of(3, "stardew_install_mod", "{}"),
            R"({"kind":"ok","installed":["UboMod","[CP] Ubo"],"skinDir":)" + skins + "}");
  const std::string after = value_of(4, "stardew_detect", "{}");
  EXPECT_EQ(
      after.rfind(
          R"({"gameDir":)" + dir +
              R"(,"smapiPresent":true,"alreadyInstalled":true,"installedModVersion":"3.1.0","installedModSize":9,"installedModTime":)",
          0),
      0u)
      << after;
  EXPECT_TRUE(after.ends_with(R"(,"missingDeps":[]})")) << after;
  std::ifstream legacy(game / "Mods" / "[CP] Ubo" / "assets" / "old.png", std::ios::binary);
  // The player's older asset survived the install with its content.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(legacy), {}), "legacy");
  // Neither the backup of the assets nor the old copy of the mod may remain once the install is
  // done.
  EXPECT_FALSE(fs::exists(game / "Mods" / "__ubo_assets_backup__"));
  EXPECT_FALSE(fs::exists(game / ".ubo-mod-old"));

  EXPECT_EQ(value_of(5, "stardew_get_skin_dir", "{}"), skins);
  // The path uses a backslash, starts below Content and leaves out .xnb. The bytes come back as a
  // list of numbers.
  EXPECT_EQ(value_of(6, "stardew_read_asset", R"({"assetPath":"Characters\\Abigail"})"), "[0,255]");
  // A path that climbs out of the content folder is refused, and the error repeats it as given.
  ASSERT_TRUE(ubo_->call(7, "stardew_read_asset", R"({"assetPath":"..\\x","gameDir":null})"));
  EXPECT_EQ(ubo_->last_reply, R"({"id":7,"ok":false,"error":"invalid asset path: ..\\x"})");
  const fs::path downloads = data_ / "home" / "Downloads";
  // Comes before the sheet is saved: Downloads does not exist yet and this command does not create
  // it, so the write fails.
  ASSERT_TRUE(ubo_->call(8, "stardew_save_sprite_ext", R"({"json":"{}"})"));
  EXPECT_TRUE(ubo_->last_reply.starts_with(R"({"id":8,"ok":false,"error":"Write failed: )"))
      << ubo_->last_reply;
  // 256 does not fit into a byte, so the arguments are refused before a file is written.
  ASSERT_TRUE(ubo_->call(9, "stardew_save_sprite_sheet", R"({"data":[256]})"));
  EXPECT_TRUE(ubo_->last_reply.starts_with(
      R"({"id":9,"ok":false,"error":"invalid args `data` for command `stardew_save_sprite_sheet`)"))
      << ubo_->last_reply;
  EXPECT_FALSE(fs::exists(downloads));
  // Saving the sheet creates Downloads, which is why saving the extension file now works in the
  // next call.
  EXPECT_EQ(value_of(10, "stardew_save_sprite_sheet", R"({"data":[137,80]})"),
            ubo::json::to_compact(Value((downloads / "character.png").string())));
  EXPECT_EQ(fs::file_size(downloads / "character.png"), 2u);
  EXPECT_EQ(value_of(11, "stardew_save_sprite_ext", R"({"json":"{\"a\":1}"})"),
            ubo::json::to_compact(Value((downloads / "sprite_ext.json").string())));
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

TEST_F(GamesE2E, Sims3DetectInstallManualInstallAndLaunch) {
  const fs::path user = data_ / "home" / "Documents" / "Electronic Arts" / "The Sims 3";
  write(user / "Sims3Logs.xml", "<logs/>");
  const fs::path shipped = data_ / "resources" / "mods" / "sims3";
  write(shipped / "UboSims3.package", "sims3-package");
  write(shipped / "version.txt", "version = 1.2.3\n");
  // The launcher is already running, so it has to read the changed registry file when a command
  // needs it.
  install_sims3_stand_in();

  const std::string dir = ubo::json::to_compact(Value(user.string()));
  EXPECT_EQ(
      value_of(1, "sims3_detect", R"({"overrideDir":null})"),
      R"({"gameDir":)" + dir +
          R"(,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})");
  EXPECT_EQ(value_of(2, "sims3_install_mod", "{}"),
            R"({"kind":"ok","installed":["UboSims3.package"]})");
  const std::string after = value_of(3, "sims3_detect", "{}");
  // The size 13 is the length of "sims3-package".
  EXPECT_EQ(
      after.rfind(
          R"({"gameDir":)" + dir +
              R"(,"alreadyInstalled":true,"installedModVersion":"1.2.3","installedModSize":13,"installedModTime":)",
          0),
      0u)
      << after;
  // Unlike the Sims 4 reply, this one has no loadCheck field at all.
  EXPECT_EQ(after.find("loadCheck"), std::string::npos) << after;
  std::ifstream cfg(user / "Mods" / "Resource.cfg", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cfg), {}).size(), 189u);
  // Copies nothing: it answers where the shipped package lies and which folder it belongs in, for
  // a user who does it by hand.
  EXPECT_EQ(value_of(4, "sims3_manual_install", "{}"),
            R"({"package":)" +
                ubo::json::to_compact(Value((shipped / "UboSims3.package").string())) +
                R"(,"packagesDir":)" +
                ubo::json::to_compact(Value((user / "Mods" / "Packages").string())) + "}");

  EXPECT_EQ(value_of(5, "sims3_launch", R"({"exePath":null})"), R"({"kind":"launched"})");
  const std::string logs = value_of(6, "server_logs_get", "{}");
  EXPECT_TRUE(logs.find("mod installed -> " + (user / "Mods" / "Packages").string()) !=
              std::string::npos)
      << logs;
  // The line is looked for without waiting out the five seconds, so it must be in the log once the
  // launch has been answered.
  EXPECT_TRUE(logs.find("), held on one core for 5s") != std::string::npos) << logs;
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

TEST_F(GamesE2E, DontStarveTogetherDetectAndInstall) {
  const fs::path game = data_ / "steam" / "steamapps" / "common" / "Don't Starve Together";
  write(game / "bin64" / "dontstarve_steam_x64.exe", "exe");
  // The mod folder has no modinfo.lua. It still counts as installed, with a null version and the 3
  // bytes of this file as its size.
  write(game / "mods" / "UboDST" / "stale.lua", "old");
  struct utimbuf stale_time {
    1'600'000'000, 1'600'000'000
  };
  ASSERT_EQ(::utime((game / "mods" / "UboDST" / "stale.lua").c_str(), &stale_time), 0);
  const fs::path shipped = data_ / "resources" / "mods" / "dst" / "UboDST";
  // The quoted "x" in the Lua comment must not end up in the version: the value stops at the first
  // closing quote, giving 1.4.2.
  write(shipped / "modinfo.lua", "name = \"UBO\"\nversion = \"1.4.2\" -- \"x\"\n");
  write(shipped / "scripts" / "main.lua", "print(1)");

  const std::string dir = ubo::json::to_compact(Value(game.string()));
  EXPECT_EQ(
      value_of(1, "dst_detect", R"({"overrideDir":null})"),
      R"({"gameDir":)" + dir +
          R"(,"alreadyInstalled":true,"installedModVersion":null,"installedModSize":3,"installedModTime":1600000000})");
  EXPECT_EQ(value_of(2, "dst_install_mod", "{}"), R"({"kind":"ok","installed":["UboDST"]})");
  // The install replaces the mod folder rather than copying over it, so files of the former
  // version disappear.
  EXPECT_FALSE(fs::exists(game / "mods" / "UboDST" / "stale.lua"));
  const std::string after = value_of(3, "dst_detect", R"({"overrideDir":)" + dir + "}");
  // The size adds up the folder: 38 bytes of modinfo.lua and 8 of main.lua make 46.
  EXPECT_EQ(
      after.rfind(
          R"({"gameDir":)" + dir +
              R"(,"alreadyInstalled":true,"installedModVersion":"1.4.2","installedModSize":46,"installedModTime":)",
          0),
      0u)
      << after;
  // A named path that is no game folder is refused, with no fallback to the game that detection
  // would find.
  EXPECT_EQ(value_of(4, "dst_install_mod",
                     R"({"installPath":)" + ubo::json::to_compact(Value(data_.string())) + "}"),
            R"({"kind":"gameNotFound"})");
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

TEST_F(GamesE2E, TerrariaDetectInstallAndTheSpriteTools) {
  const fs::path game = data_ / "steam" / "steamapps" / "common" / "Terraria";
  write(game / "Terraria.exe", "exe");
  write(game / "Content" / "Images" / "Item_1.xnb", std::string("\x00\xff", 2));
  const fs::path shipped = data_ / "resources" / "mods" / "terraria";
  write(shipped / "UboTR.tmod", "tmod-bytes");
  write(shipped / "build.txt", "version = 0.3.1\n");
  const std::string dir = ubo::json::to_compact(Value(game.string()));

  // The game is there but tModLoader's folder is not, so the install stops and names both the game
  // folder and the loader it needs.
  EXPECT_EQ(value_of(1, "terraria_install_mod", "{}"),
            R"({"kind":"loaderMissing","gameDir":)" + dir + R"(,"loader":"tModLoader"})");
  const fs::path tml = data_ / "home" / "Documents" / "My Games" / "Terraria" / "tModLoader";
  // Creates the tModLoader folder, which turns loaderPresent to true, with a mod already enabled
  // that the install must keep.
  write(tml / "Mods" / "enabled.json", R"(["Other"])");
  EXPECT_EQ(
      value_of(2, "terraria_detect", "{}"),
      R"({"gameDir":)" + dir +
          R"(,"loaderPresent":true,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})");
  const std::string skins = ubo::json::to_compact(Value((tml / "UBO").string()));
  // The path names the game, but mod and skins go to the tModLoader folder under Documents.
  EXPECT_EQ(value_of(3, "terraria_install_mod", R"({"installPath":)" + dir + "}"),
            R"({"kind":"ok","installed":["UboTR.tmod"],"skinDir":)" + skins + "}");
  std::ifstream enabled(tml / "Mods" / "enabled.json", std::ios::binary);
  // The new mod is added behind the existing one, and the file is written in indented form.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(enabled), {}),
            "[\n  \"Other\",\n  \"UboTR\"\n]");
  const std::string after = value_of(4, "terraria_detect", "{}");
  EXPECT_EQ(
      after.rfind(
          R"({"gameDir":)" + dir +
              R"(,"loaderPresent":true,"alreadyInstalled":true,"installedModVersion":"0.3.1","installedModSize":10,"installedModTime":)",
          0),
      0u)
      << after;

  EXPECT_EQ(value_of(5, "terraria_read_asset", R"({"assetPath":"Images\\Item_1"})"), "[0,255]");
  // Refused for the forward slash too, and also when the game folder is given.
  ASSERT_TRUE(
      ubo_->call(6, "terraria_read_asset", R"({"assetPath":"../x","gameDir":)" + dir + "}"));
  EXPECT_EQ(ubo_->last_reply, R"({"id":6,"ok":false,"error":"invalid asset path: ../x"})");
  const fs::path sheet = data_ / "home" / "Downloads" / "UBO-Terraria" / "companion.png";
  // The folders down to UBO-Terraria do not have to exist: the command creates them and answers
  // the full path.
  EXPECT_EQ(value_of(7, "terraria_save_sprite_sheet", R"({"data":[137,80,78]})"),
            ubo::json::to_compact(Value(sheet.string())));
  EXPECT_EQ(fs::file_size(sheet), 3u);
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

TEST_F(GamesE2E, BaldursGate3DetectAndInstall) {
  // The launcher from SetUp has its environment already, so it is ended and another one started
  // after LOCALAPPDATA is set.
  ubo_.reset();
  env_.set("LOCALAPPDATA", (data_ / "local").string());
  ubo_ = std::make_unique<LauncherProcess>(UBO_BINARY, std::vector<std::string>{"--pages", "stdio"},
                                           data_);
  const fs::path user = data_ / "local" / "Larian Studios" / "Baldur's Gate 3";
  // Written with carriage returns, so the comparison of the backup below also shows that line
  // endings are kept.
  const std::string list =
      "<node id=\"Mods\">\r\n    <children>\r\n        <node id=\"ModuleShortDesc\">\r\n        "
      "</node>\r\n    </children>\r\n</node>\r\n";
  write(user / "PlayerProfiles" / "Public" / "modsettings.lsx", list);
  const fs::path shipped = data_ / "resources" / "mods" / "bg3";
  write(shipped / "UboBG3.pak", "pak-bytes");
  // Lies one level above the bg3 folder, and the expected version 2.0.1 is read from there.
  write(data_ / "resources" / "mods" / "version.txt", "version = 2.0.1\n");
  const std::string dir = ubo::json::to_compact(Value(user.string()));
  // Expected as long as the Script Extender's folder is absent. It is a notice and not an
  // obstacle: the install still answers ok.
  const std::string se =
      R"("missingDeps":[{"uniqueId":"bg3se","name":"Script Extender","url":"https://github.com/Norbyte/bg3se/releases/latest"}])";

  EXPECT_EQ(
      value_of(1, "bg3_detect", "{}"),
      R"({"gameDir":)" + dir +
          R"(,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null,)" +
          se + "}");
  EXPECT_EQ(value_of(2, "bg3_install_mod", R"({"installPath":null})"),
            R"({"kind":"ok","installed":["UboBG3.pak"],)" + se + "}");
  std::ifstream backup(user / "PlayerProfiles" / "Public" / "modsettings.lsx.ubo-backup",
                       std::ios::binary);
  // The install changes the list of mods, so the user's former one has to be kept next to it, byte
  // for byte.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(backup), {}), list);
  // An empty folder is enough for the dependency to count as present.
  fs::create_directories(data_ / "local" / "BG3ScriptExtender");
  const std::string after = value_of(3, "bg3_detect", R"({"overrideDir":)" + dir + "}");
  EXPECT_EQ(
      after.rfind(
          R"({"gameDir":)" + dir +
              R"(,"alreadyInstalled":true,"installedModVersion":"2.0.1","installedModSize":9,"installedModTime":)",
          0),
      0u)
      << after;
  // With nothing missing the field is left out, where the Stardew reply has an empty list.
  EXPECT_TRUE(after.ends_with("}") && after.find("missingDeps") == std::string::npos) << after;
  const std::string logs = value_of(4, "server_logs_get", "{}");
  EXPECT_NE(logs.find("mod installed -> " + (user / "Mods" / "UboBG3.pak").string()),
            std::string::npos)
      << logs;
  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);
}

// The allowed processors of every thread of a process, as the system lists them.
std::vector<std::string> allowed_cpus(const std::string& pid) {
  std::vector<std::string> out;
  for (const auto& task : fs::directory_iterator("/proc/" + pid + "/task")) {
    std::ifstream status(task.path() / "status");
    // What follows the colon is kept with its leading white space. Both helpers cut it the same
    // way, so their results can be compared as text.
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Cpus_allowed_list:", 0) == 0) out.push_back(line.substr(line.find(':') + 1));
  }
  return out;
}

// The allowed processors of the threads of `pid` whose ids the stand-in game wrote to `ready`.
std::vector<std::string> game_threads_cpus(const std::string& pid, const fs::path& ready) {
  std::vector<std::string> out;
  std::ifstream ids(ready);
  // Follows the order of the ids in the file. A thread that has ended has no status file and adds
  // nothing, so callers check the count.
  for (std::string tid; ids >> tid;) {
    std::ifstream status("/proc/" + pid + "/task/" + tid + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Cpus_allowed_list:", 0) == 0) out.push_back(line.substr(line.find(':') + 1));
  }
  return out;
}

// A launcher that ends during the five seconds of the hold gives the game all its processors
// back on the way out, rather than leave it on one for the rest of its run.
TEST_F(GamesE2E, AnExitDuringTheSims3HoldGivesTheGameItsProcessorsBack) {
  // The test's own processors stand for those the game should have, since a child process inherits
  // them from its parent.
  const std::string all = allowed_cpus("self").front();
  // A list such as "0-7" or "0,2" names several processors; one without comma or dash, such as
  // "3", names a single one.
  if (all.find_first_of(",-") == std::string::npos)
    GTEST_SKIP() << "one processor: nothing to hold";
  // The game outlives the launcher; as its subreaper this test can end and reap it, so that no
  // TS3W.exe (not even a zombie) is left for the next test's running check.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ubo_.reset();
  const fs::path ready = data_ / "stub-ready";
  env_.set("UBO_SIMS3_STUB", "threads:" + ready.string());
  install_sims3_stand_in();
  ubo_ = std::make_unique<LauncherProcess>(UBO_BINARY, std::vector<std::string>{"--pages", "stdio"},
                                           data_);

  EXPECT_EQ(value_of(1, "sims3_launch", "{}"), R"({"kind":"launched"})");
  const std::string logs = value_of(2, "server_logs_get", "{}");
  const std::string mark = "Sims 3 started (pid ";
  const std::size_t at = logs.find(mark);
  ASSERT_NE(at, std::string::npos) << logs;
  // Cuts the digits between the mark and the closing bracket. With the mark at 100, its 20
  // characters and pid 4242, they start at 120, the bracket is at 124 and the length is 124 - 100
  // - 20 = 4.
  const std::string pid = logs.substr(at + mark.size(), logs.find(')', at) - at - mark.size());
  // A destructor does this so that the game is also ended when an assertion below leaves the test
  // early. The kill comes first, as waitpid would otherwise block until the game ends by itself.
  struct EndGame {
    pid_t pid;
    ~EndGame() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } end_game{static_cast<pid_t>(std::stoi(pid))};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(ready));
  // The game's own two threads, as the stand-in names them (a sanitized build has one more).
  const auto held = game_threads_cpus(pid, ready);
  // Fatal, because front() on an empty list is undefined and the comparison at the end needs
  // exactly two threads.
  ASSERT_EQ(held.size(), 2u);
  // Shows that the hold is in force; without this the check after the exit could pass with no hold
  // at all.
  EXPECT_NE(held.front(), all);

  ubo_->close_input();
  EXPECT_EQ(ubo_->wait_exit(), 0);  // well within the five seconds
  // Read after the launcher has gone, so the processors must have been given back before it ended.
  // Both threads are compared, not just the first.
  EXPECT_EQ(game_threads_cpus(pid, ready), (std::vector<std::string>{all, all}));
}

}  // namespace
}  // namespace e2e
