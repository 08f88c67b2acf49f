/*
 * Plants the settings files and folders of other Minecraft launchers in a temporary folder and
 * checks which game folders are found from them. The first test covers the text helpers for
 * setting lines and folder lists, which need no disk. The fixture redirects APPDATA and can supply
 * a fake registry as JSON, and the discovery tests then compare the complete list of roots in
 * order. The last test covers collecting profiles from already parsed documents.
 */
#include "games/minecraft/launcher_roots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "games/games_fixture.h"

namespace ubo::games::minecraft {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

TEST(LauncherSettingsTest, SettingValuesAndLaunchFolders) {
  const std::string text =
      "LaunchFolderSelectX: nope\n"
      "  LaunchFolderSelect :  'D:\\MC' \r\n"
      "LaunchFolderSelect: second\n"
      "Quoted: \"'both'\"\n"
      "Empty:\n"
      "launcharg: case matters\n";
  // The key must match as a whole, so LaunchFolderSelectX is passed over, and the first match wins
  // over "second". White space, the carriage return and the quotes are removed.
  EXPECT_EQ(find_setting_value(text, "LaunchFolderSelect"), "D:\\MC");
  // Nested quotes of both kinds are removed, not just the outer pair.
  EXPECT_EQ(find_setting_value(text, "Quoted"), "both");
  // A key without a value gives an empty string, which is distinct from the nullopt of a key that
  // is not found.
  EXPECT_EQ(find_setting_value(text, "Empty"), "");
  EXPECT_EQ(find_setting_value(text, "LaunchArg"), std::nullopt);

  // Entries are separated by "|" and may carry a label before ">". A leading "$" stands for the
  // installation folder, so without one that entry is dropped, as is a blank one.
  EXPECT_EQ(split_launch_folders("Main>/games/.minecraft|$.minecraft/|   |/mnt/MC", std::nullopt),
            (Paths{"/games/.minecraft", "/mnt/MC"}));
  // With an installation folder the "$" is resolved against it. Only the first ">" ends the label,
  // so " a>b>c " gives "b>c".
  EXPECT_EQ(split_launch_folders("$.minecraft/| a>b>c ", fs::path("/pcl")),
            (Paths{"/pcl/.minecraft/", "b>c"}));
}

class LauncherRootsTest : public ubo::games::testing::GamesTest {
 protected:
  void SetUp() override {
    GamesTest::SetUp();
    env_.set("APPDATA", appdata().string())
        .set("UBO_DRIVE_ROOTS", "")
        .unset("XDG_DESKTOP_DIR")
        .unset("XDG_DOWNLOAD_DIR")
        .unset("OneDrive");
  }
  fs::path appdata() const { return dir_ / "roaming"; }
  // The keys go inside a JSON array, so a caller with several of them has to put the commas
  // between them. A test that never calls this sets no registry file.
  void registry(const std::string& keys) {
    put(dir_ / "registry.json", R"({"keys":[)" + keys + "]}");
    env_.set("UBO_REGISTRY_FILE", (dir_ / "registry.json").string());
  }
  // Paths go through the JSON writer because their backslashes have to be escaped; the values are
  // JSON text already.
  static std::string key(const std::string& path, const std::string& values) {
    return R"({"root":"HKCU","path":)" + json::to_compact(json::Value(path)) + R"(,"values":[)" +
           values + "]}";
  }
  static std::string text_value(const std::string& name, const std::string& data) {
    return R"({"name":)" + json::to_compact(json::Value(name)) + R"(,"type":"REG_SZ","data":)" +
           json::to_compact(json::Value(data)) + "}";
  }
};

TEST_F(LauncherRootsTest, PclInstallationsAndTheirSettings) {
  const fs::path pcl = dir_ / "PCL2";
  // Both byte order marks are skipped and "+3" is read as 3. Setup.ini takes precedence: neither
  // "$ignored" nor the 1 from the yml file shows up in the settings.
  file(pcl / "PCL" / "Setup.ini",
       "\xEF\xBB\xBF\xEF\xBB\xBFLaunchFolderSelect: $.minecraft/\nLaunchArgumentIndieV2: +3\n");
  file(pcl / "PCL" / "config.v1.yml", "LaunchFolderSelect: $ignored\nLaunchArgumentIndieV2: 1\n");
  // The installation itself and its subfolder Games count because each holds a versions folder.
  fs::create_directories(pcl / "versions");
  fs::create_directories(pcl / "Games" / "versions");
  fs::create_directories(pcl / ".minecraft");  // no versions: not among the folders
  const fs::path yml_only = dir_ / "PCLCE";
  file(yml_only / "PCL" / "config.v1.yml", "LaunchArgumentIndieV2: 256\n");
  fs::create_directories(dir_ / "Other");
  // The programs' paths are the names of the values, and their data plays no part. Two programs in
  // one folder give that folder once; game.exe, a name without a folder and a text file give none.
  registry(key("Software\\Microsoft\\DirectX\\UserGpuPreferences",
               text_value((pcl / "PCL2.exe").string(), "GpuPreference=2;") + "," +
                   text_value((pcl / "Plain Craft Launcher.EXE").string(), "") + "," +
                   text_value((yml_only / "PCLCE.exe").string(), "") + "," +
                   text_value((dir_ / "Other" / "game.exe").string(), "") + "," +
                   text_value("NoFolder.exe", "") + "," +
                   text_value((pcl / "notes.txt").string(), "")));

  EXPECT_EQ(find_pcl_install_dirs(), (Paths{pcl, yml_only}));
  const PclSettings settings = read_pcl_settings(pcl);
  // The folders found on disk come first, then the one from the setting. That is how .minecraft
  // gets in after all, with the slash it was written with.
  EXPECT_EQ(settings.folders, (Paths{pcl, pcl / "Games", pcl / ".minecraft/"}));
  EXPECT_EQ(settings.version_isolation, 3);
  // The value has to fit in eight bits, so 256 gives none.
  EXPECT_EQ(read_pcl_settings(yml_only).version_isolation, std::nullopt);
  EXPECT_EQ(read_pcl_settings(yml_only).folders, Paths{});
  // A sign below zero, no digits or a trailing letter give no value; 255 is the largest that is
  // accepted.
  for (const char* value : {"-1", "", "3x", "255"}) {
    file(yml_only / "PCL" / "config.v1.yml", std::string("LaunchArgumentIndieV2: ") + value);
    SCOPED_TRACE(value);
    EXPECT_EQ(read_pcl_settings(yml_only).version_isolation,
              std::string(value) == "255" ? std::optional<std::uint8_t>(255) : std::nullopt);
  }
}

TEST_F(LauncherRootsTest, EveryLauncherInItsOrder) {
  // "$skipped" is dropped since a registry value has no installation folder to resolve it against.
  // The blanks around the CurseForge root are trimmed.
  registry(
      key("Software\\PCL", text_value("LaunchFolders", "Main>/pcl/.minecraft|$skipped|/pcl/two")) +
      "," +
      key("SOFTWARE\\Overwolf\\CurseForge",
          text_value("minecraft_root", "  " + (dir_ / "cf-reg").string() + " ")));
  // PCLCE, three files.
  file(appdata() / "PCLCE" / "config.v1.json", R"({"LaunchFolders":"/pclce/a"})");
  // A value of the wrong type adds nothing, and the other files are still read.
  file(appdata() / "PCLCE" / "config.json", R"({"LaunchFolders":5})");
  // Unlike in Setup.ini, a byte order mark makes this file unreadable.
  file(appdata() / ".PCLCE" / "Config.json",
       "\xEF\xBB\xBF{\"LaunchFolders\":\"/bom/is/unreadable\"}");
  // HMCL.
  file(appdata() / ".hmcl" / "config" / "user-game-directories.json",
       R"({"directories":[{"path":"/hmcl/abs"},{"path":"relative"},"x",{"path":3}]})");
  // Both HMCL files count, the one under config first. There the relative path, the bare string
  // and the number are skipped without spoiling the absolute path beside them.
  file(appdata() / ".hmcl" / "user-game-directories.json",
       R"({"directories":[{"path":"/hmcl/second"}]})");
  // Prism without InstanceDir, PolyMC with one.
  file(appdata() / "PrismLauncher" / "prismlauncher.cfg", "[General]\nLanguage=en\n");
  // A subfolder is an instance only if it holds mmc-pack.json, so "no pack" and the plain file
  // next to it are left out.
  file(appdata() / "PrismLauncher" / "instances" / "Pack A" / "mmc-pack.json", "{}");
  fs::create_directories(appdata() / "PrismLauncher" / "instances" / "no pack");
  file(appdata() / "PrismLauncher" / "instances" / "a-file", "x");
  const fs::path poly = dir_ / "poly" / "inst";
  // The folder expected below comes from the second line, with its quotes and carriage return
  // removed, not from the spaced first one.
  file(appdata() / "PolyMC" / "polymc.cfg",
       " InstanceDir = x\r\nInstanceDir=\"" + poly.string() + "\"\r\n");
  file(poly / "P1" / "mmc-pack.json", "{}");
  // CurseForge: the registry root, storage.json with its settings as a string, the fixed ones.
  file(dir_ / "cf-reg" / "Instances" / "R1" / "minecraftinstance.json", "{}");
  // The settings are a JSON string that itself holds JSON, so they are parsed twice. The blanks
  // around the path are trimmed here too.
  file(appdata() / "CurseForge" / "storage.json",
       R"({"minecraft-settings":"{\"minecraftRoot\":\" )" + (dir_ / "cf-store").string() +
           R"( \"}"})");
  file(dir_ / "cf-store" / "Instances" / "S1" / "minecraftinstance.json", "{}");
  file(dir_ / "home" / "curseforge" / "minecraft" / "Instances" / "H1" / "minecraftinstance.json",
       "{}");
  file(documents() / "Curse" / "Minecraft" / "Instances" / "D1" / "minecraftinstance.json", "{}");
  // The walk.
  fs::create_directories(documents() / "old" / ".minecraft");

  // The order is part of the check: it goes launcher by launcher and the folder walk comes last.
  // Paths such as /pcl/two are listed without existing on disk.
  const Paths expected{"/pcl/.minecraft",
                       "/pcl/two",
                       "/pclce/a",
                       "/hmcl/abs",
                       "/hmcl/second",
                       appdata() / "PrismLauncher" / "instances" / "Pack A",
                       poly / "P1",
                       dir_ / "cf-reg" / "Instances" / "R1",
                       dir_ / "cf-store" / "Instances" / "S1",
                       dir_ / "home" / "curseforge" / "minecraft" / "Instances" / "H1",
                       documents() / "Curse" / "Minecraft" / "Instances" / "D1",
                       documents() / "old" / ".minecraft"};
  EXPECT_EQ(discover_launcher_roots(true), expected);

  // A storage.json whose settings are no JSON gives nothing; the fixed folders still count.
  file(appdata() / "CurseForge" / "storage.json", R"({"minecraft-settings":"{not json"})");
  Paths without_store = expected;
  // Index 8 is the S1 instance, the only one that came from storage.json.
  without_store.erase(without_store.begin() + 8);
  EXPECT_EQ(discover_launcher_roots(true), without_store);

  // Without APPDATA: the PCL registry value, the installations and the walk.
  env_.unset("APPDATA");
  // The CurseForge folders vanish as well, although the registry root and the fixed ones do not
  // lie under APPDATA.
  EXPECT_EQ(discover_launcher_roots(true),
            (Paths{"/pcl/.minecraft", "/pcl/two", documents() / "old" / ".minecraft"}));
}

TEST_F(LauncherRootsTest, PrismInstanceDirForms) {
  const fs::path prism = appdata() / "PrismLauncher";
  // A relative folder is joined to the launcher's own, an empty one falls back to "instances" and
  // an absolute one is used as it is. In the quoted case the text sub\\dir\#1 is unescaped to
  // sub\dir#1, and the backslash then becomes a slash.
  const std::pair<std::string, fs::path> cases[] = {
      {"InstanceDir=inst", prism / "inst"},
      {"InstanceDir=", prism / "instances"},
      {"InstanceDir=\"sub\\\\dir\\#1\"", prism / "sub/dir#1"},
      {"InstanceDir=" + (dir_ / "abs").string(), dir_ / "abs"},
  };
  for (const auto& [line, folder] : cases) {
    SCOPED_TRACE(line);
    // Clears the previous case's instances, which would otherwise still be there to find.
    fs::remove_all(appdata());
    file(prism / "prismlauncher.cfg", line + "\n");
    file(folder / "I" / "mmc-pack.json", "{}");
    EXPECT_EQ(discover_launcher_roots(true), Paths{folder / "I"});
  }
  fs::remove_all(appdata());
  file(prism / "prismlauncher.cfg", "InstanceDir=\xff\n");  // no UTF-8: the launcher is skipped
  // The instance lies in the default folder, so the empty result shows that an unreadable config
  // does not fall back to it.
  file(prism / "instances" / "I" / "mmc-pack.json", "{}");
  EXPECT_EQ(discover_launcher_roots(true), Paths{});
}

TEST(LauncherProfilesTest, ProfilesInKeyOrder) {
  std::vector<json::Value> docs{*json::parse(R"({"profiles":{"b":1,"a":2}})"),
                                *json::parse(R"({"profiles":[3]})"),
                                *json::parse(R"({"profiles":{"c":3}})")};
  // Inside a document the profiles come by key, so a (2) precedes b (1) although b is written
  // first. The documents keep their own order, and only one 3 is expected though two of them hold
  // one.
  EXPECT_EQ(collect_launcher_profiles(docs), (std::vector<json::Value>{2, 1, 3}));
}

}  // namespace
}  // namespace ubo::games::minecraft
