/*
 * Runs detection, installation, asset reading and the export helpers against a fake tModLoader
 * setup, comparing answers as exact JSON and results as whole file trees. The fixture plants the
 * shipped mod but neither the game nor the loader folder, so a test can check the absent state
 * before adding what it needs. An install writes the mod file, then enabled.json, then the version
 * file, and the failure tests rely on that order to tell how far it got. The last tests send the
 * same functions, and those of two other games, through the command table.
 */
#include "games/terraria.h"

#include <gtest/gtest.h>

#include <map>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/scoped_env.h"
#include "base/tree_snapshot.h"
#include "commands/game_rows.h"
#include "games/games_fixture.h"
#include "games/install_crash.h"
#include "stores/store_fixture.h"

namespace ubo::games {
namespace {

using testing::GamesTest;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Gives text as a JSON string with its quotes and escapes, so paths and messages can be spliced
// into an expected answer.
std::string quoted(const std::string& text) { return json::to_compact(json::Value(text)); }

TEST(TerrariaBuildTxtTest, TheVersionLine) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // A line counts by how it starts, so "versionx = 3" gives 3, while a capital V does not match. A
  // candidate without an equals sign, or whose value is empty once blanks and quotes are gone,
  // does not end the search: "version = \"\"" followed by "version = 2" gives 2.
  const Case cases[] = {
      {"plain", "displayName = UBO\nversion = 0.3.1\n", "0.3.1"},
      {"an empty value passes to a later line", "version =\nversion = 0.4\n", "0.4"},
      {"quotes dropped", "version = \"1.2\"\n", "1.2"},
      {"only quotes", "version = \"\"\nversion = 2\n", "2"},
      {"CRLF and tabs", "\tversion\t=\t1.5 \r\n", "1.5"},
      {"everything after the first equals sign", "version = a=b\n", "a=b"},
      {"a longer word", "versionx = 3\n", "3"},
      {"no equals sign", "version 1.0\nversion = 1.1\n", "1.1"},
      {"a capital V", "Version = 1\n", std::nullopt},
      {"no version line", "author = me\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tmod_build_version(c.text), c.expected);
  }
}

// An opener that records what it was asked to open, or fails.
struct Opener {
  std::vector<std::vector<std::string>> calls;
  // When set, launches fail with this text, but they are still recorded in calls.
  std::optional<std::string> failure;
  // The returned function keeps a pointer to this object, so the Opener must outlive it.
  platform::OpenLauncher launcher() {
    return [this](const std::vector<std::string>& argv) -> Status {
      calls.push_back(argv);
      if (failure) return Error{*failure};
      return {};
    };
  }
};

// Holds the paths of a shipped mod and of the loader folder, with helpers that turn results into
// JSON text for comparison.
class TerrariaTest : public GamesTest {
 protected:
  void SetUp() override {
    GamesTest::SetUp();
    shipped_ = dir_ / "resources" / "mods" / "terraria";
    file(shipped_ / "UboTR.tmod", "tmod-bytes");
    file(shipped_ / "build.txt", "displayName = UBO\nversion = 0.3.1\n");
    // The install looks for mods/terraria below this folder, which is where shipped_ points.
    mods_.resource_dir = dir_ / "resources";
    // Only the path is set. Tests create the folder when they want the loader to count as present.
    tml_ = documents() / "My Games" / "Terraria" / "tModLoader";
  }
  // Registers Steam and puts Terraria.exe in its root library, which is enough for the game to be
  // found without an override.
  fs::path steam_game() {
    register_steam(dir_ / "steam");
    const fs::path game = dir_ / "steam" / "steamapps" / "common" / "Terraria";
    file(game / "Terraria.exe");
    return game;
  }
  std::string detect(std::optional<std::string> override_dir = std::nullopt) {
    return json::encode_compact(terraria_detect(override_dir));
  }
  std::string install(std::optional<std::string> path = std::nullopt) {
    return json::encode_compact(terraria_install_mod(mods_, path));
  }
  // The whole answer of a successful install. The skin folder it names is UBO inside the loader
  // folder, beside Mods and not in it.
  std::string ok() const {
    return R"({"kind":"ok","installed":["UboTR.tmod"],"skinDir":)" +
           quoted((tml_ / "UBO").string()) + "}";
  }
  fs::path enabled() const { return tml_ / "Mods" / "enabled.json"; }

  fs::path shipped_;
  fs::path tml_;
  ShippedMods mods_;
};

TEST_F(TerrariaTest, DetectInstallDetect) {
  EXPECT_EQ(
      detect(),
      R"({"gameDir":null,"loaderPresent":false,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})");
  const fs::path game = steam_game();
  // With a game but no loader folder the install stops and names both, so a caller can tell this
  // from a missing game.
  EXPECT_EQ(install(), R"({"kind":"loaderMissing","gameDir":)" + quoted(game.string()) +
                           R"(,"loader":"tModLoader"})");
  // An empty folder is enough for the loader to count as present.
  fs::create_directories(tml_);
  EXPECT_EQ(
      detect(),
      R"({"gameDir":)" + quoted(game.string()) +
          R"(,"loaderPresent":true,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})");
  EXPECT_EQ(install(), ok());
  // Comparing the whole tree also catches leftovers, such as a temporary file from the copy.
  EXPECT_EQ(ubo::testing::file_tree(tml_),
            (std::map<std::string, std::string>{{"Mods", "/"},
                                                {"Mods/UboTR.tmod", "tmod-bytes"},
                                                {"Mods/UboTR.version", "0.3.1"},
                                                {"Mods/enabled.json", "[\n  \"UboTR\"\n]"},
                                                {"UBO", "/"}}));
  // A fixed time makes the next answer predictable. The size of 10 is the length of "tmod-bytes".
  set_mtime(tml_ / "Mods" / "UboTR.tmod", 1'700'000'001);
  EXPECT_EQ(
      detect(),
      R"({"gameDir":)" + quoted(game.string()) +
          R"(,"loaderPresent":true,"alreadyInstalled":true,"installedModVersion":"0.3.1","installedModSize":10,"installedModTime":1700000001})");
}

TEST_F(TerrariaTest, TheModIsReadFromTheLoaderFolderWithoutAGame) {
  file(tml_ / "Mods" / "UboTR.tmod", "abc");
  // The blanks around the version are trimmed when it is read back, giving "0.2".
  file(tml_ / "Mods" / "UboTR.version", " 0.2\n");
  set_mtime(tml_ / "Mods" / "UboTR.tmod", 1'600'000'000);
  EXPECT_EQ(
      detect(),
      R"({"gameDir":null,"loaderPresent":true,"alreadyInstalled":true,"installedModVersion":"0.2","installedModSize":3,"installedModTime":1600000000})");
  // A file of nothing but blanks counts as no version, not as an empty one.
  file(tml_ / "Mods" / "UboTR.version", " \n\t");
  EXPECT_EQ(terraria_detect(std::nullopt).installed_mod_version, std::nullopt);
  // A given folder that exists is taken unchecked; as an install path it is no game.
  const fs::path picked = dir_ / "picked";
  fs::create_directories(picked);
  EXPECT_EQ(terraria_detect(picked.string()).game_dir, picked.string());
  EXPECT_EQ(install(picked.string()), R"({"kind":"gameNotFound"})");
  // The refused install must leave the mod that was already there untouched.
  EXPECT_EQ(slurp(tml_ / "Mods" / "UboTR.tmod"), "abc");
}

TEST_F(TerrariaTest, TheLoaderFolderIsLookedForInEveryDocumentsFolder) {
  const fs::path profile = dir_ / "profile";
  // The folders are created from the lowest priority to the highest: profile Documents, then
  // OneDrive, then the known Documents folder. Each new one must therefore take over from the one
  // found before it.
  file(profile / "Documents" / "My Games" / "Terraria" / "tModLoader" / "Mods" / "UboTR.tmod");
  EXPECT_EQ(find_tmodloader_dir(), std::nullopt);  // USERPROFILE unset: Documents only
  env_.set("USERPROFILE", profile.string());
  EXPECT_EQ(find_tmodloader_dir(), profile / "Documents" / "My Games" / "Terraria" / "tModLoader");
  fs::create_directories(profile / "OneDrive" / "Documents" / "My Games" / "Terraria" /
                         "tModLoader");
  EXPECT_EQ(find_tmodloader_dir(),
            profile / "OneDrive" / "Documents" / "My Games" / "Terraria" / "tModLoader");
  fs::create_directories(tml_);
  EXPECT_EQ(find_tmodloader_dir(), tml_);
}

TEST_F(TerrariaTest, TheListOfEnabledMods) {
  const fs::path game = steam_game();
  fs::create_directories(tml_);
  const std::string refused =
      R"({"kind":"copyFailed","reason":"无法启用 mod：enabled.json 无法读取或格式不对"})";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string after;                  // the file's bytes afterwards
    bool enabled;                       // the answer is "ok"
  };
  // A list that already has the exact name keeps its bytes, odd spacing included. Otherwise the
  // name is added at the end and the list is written anew with two-space indents; "uboTR" differs
  // in case, so it does not count as present. Anything but a plain array of strings is refused and
  // left as it was, since rewriting it could lose the user's data.
  const Case cases[] = {
      {"missing", std::nullopt, "[\n  \"UboTR\"\n]", true},
      {"already listed", "[\"A\", \"UboTR\",\"B\"]\n", "[\"A\", \"UboTR\",\"B\"]\n", true},
      {"other names", "[\"CalamityMod\",\"名字\"]",
       "[\n  \"CalamityMod\",\n  \"名字\",\n  \"UboTR\"\n]", true},
      {"another letter case", "[\"uboTR\"]", "[\n  \"uboTR\",\n  \"UboTR\"\n]", true},
      {"empty", "[]", "[\n  \"UboTR\"\n]", true},
      {"an object", "{\"UboTR\":true}", "{\"UboTR\":true}", false},
      {"a number element", "[\"A\",1]", "[\"A\",1]", false},
      {"a byte-order mark", "\xEF\xBB\xBF[\"A\"]", "\xEF\xBB\xBF[\"A\"]", false},
      {"malformed", "[\"A\",", "[\"A\",", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the version file of the previous case, which would otherwise make the last check of a
    // refused case fail.
    fs::remove_all(tml_ / "Mods");
    if (c.before) file(enabled(), *c.before);
    EXPECT_EQ(install(), c.enabled ? ok() : refused);
    EXPECT_EQ(slurp(enabled()), c.after);
    // The mod file is in place either way; the later steps ran only when enabled.
    EXPECT_EQ(slurp(tml_ / "Mods" / "UboTR.tmod"), "tmod-bytes");
    EXPECT_EQ(fs::exists(tml_ / "Mods" / "UboTR.version"), c.enabled);
  }
  // A write that fails names its step and leaves the list as it was.
  fs::remove_all(tml_ / "Mods");
  file(enabled(), "[\"A\"]");
  // The second write of the install: after the mod file's, the list's.
  int writes = 0;
  // The step is tested before the counter is raised, so only writes are counted: the first passes
  // and the second reports a full disk.
  const base::FileFaults write_fails{[&writes](base::FileStep step) {
    return step == base::FileStep::write && ++writes == 2 ? ENOSPC : 0;
  }};
  EXPECT_EQ(
      json::encode_compact(terraria_install_mod(mods_, std::nullopt, {.files = &write_fails})),
      R"({"kind":"copyFailed","reason":)" +
          quoted("写入 enabled.json 失败: " + base::os_error_text(ENOSPC)) + "}");
  // The new mod file stays, but there is no version file, because the install ended at the list.
  EXPECT_EQ(ubo::testing::file_tree(tml_ / "Mods"),
            (std::map<std::string, std::string>{{"UboTR.tmod", "tmod-bytes"},
                                                {"enabled.json", "[\"A\"]"}}));
  // A folder where the list goes cannot be read: refused the same way.
  fs::remove_all(tml_ / "Mods");
  fs::create_directories(enabled());
  EXPECT_EQ(install(), refused);
}

TEST_F(TerrariaTest, FailuresNameTheirStep) {
  steam_game();
  const fs::path mods = tml_ / "Mods";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  // The cases follow the order of the install: find the source, make Mods, clear the old mod file,
  // copy. The folder in the third case is not empty and cannot be removed like a file. In the last
  // one the link's target lies in folders that do not exist, hence error 2.
  const std::vector<Case> cases = {
      {"nothing shipped", [&] { fs::remove(shipped_ / "UboTR.tmod"); },
       "找不到随包分发的 UboTR.tmod（resources/mods/terraria/）"},
      {"a file where Mods goes", [&] { file(mods, "x"); },
       "无法创建 Mods 目录: Not a directory (os error 20)"},
      {"a folder where the mod file goes",
       [&] { fs::create_directories(mods / "UboTR.tmod" / "x"); },
       "无法清理旧的 UboTR.tmod: Is a directory (os error 21)"},
      {"the copy cannot be written",
       [&] {
         fs::create_directories(mods);
         fs::create_symlink(dir_ / "no" / "such" / "UboTR.tmod", mods / "UboTR.tmod");
       },
       "拷贝 UboTR.tmod 失败: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty loader folder, since without one the answer would be
    // loaderMissing. The shipped file is put back because the first case deletes it.
    fs::remove_all(tml_);
    fs::create_directories(tml_);
    file(shipped_ / "UboTR.tmod", "tmod-bytes");
    c.make();
    EXPECT_EQ(install(), R"({"kind":"copyFailed","reason":)" + quoted(c.reason) + "}");
    // The list must not name a mod whose file never arrived.
    EXPECT_FALSE(fs::exists(mods / "enabled.json"));
  }
}

// The mod file is written beside its place under a name of the launcher's own, which no text
// names: a Mods folder where it cannot be made is the mod file's copy failure.
TEST_F(TerrariaTest, AFolderWhereNoFileCanBeMadeIsTheModFilesCopyFailure) {
  steam_game();
  file(tml_ / "Mods" / "UboTR.tmod", "old tmod");
  const auto before = ubo::testing::file_tree(tml_);
  // Only creating a file fails, as on a read-only disk; other steps go through.
  const base::FileFaults read_only{
      [](base::FileStep step) { return step == base::FileStep::create ? EROFS : 0; }};
  // The raw string needs the j delimiter because the message itself contains a closing parenthesis
  // followed by a quote.
  EXPECT_EQ(
      json::encode_compact(terraria_install_mod(mods_, std::nullopt, {.files = &read_only})),
      R"j({"kind":"copyFailed","reason":"拷贝 UboTR.tmod 失败: Read-only file system (os error 30)"})j");
  // The old mod must survive, so it may not be removed before the new file can be made.
  EXPECT_EQ(ubo::testing::file_tree(tml_), before);
}

TEST_F(TerrariaTest, AKillAtAnyStepLeavesEachFileOldOrNewAndTheNextInstallCompletesIt) {
  steam_game();
  const fs::path mods = tml_ / "Mods";
  // Restores a complete older install. Other.tmod and the entry "A" belong to the user and must
  // come through every run unchanged.
  auto plant_old = [&] {
    fs::remove_all(tml_);
    file(mods / "UboTR.tmod", "old tmod");
    file(mods / "UboTR.version", "0.2");
    file(mods / "enabled.json", "[\"A\"]");
    file(mods / "Other.tmod", "another mod");
  };
  const std::string enabled_new = "[\n  \"A\",\n  \"UboTR\"\n]";
  const std::map<std::string, std::string> installed{{"Mods", "/"},
                                                     {"Mods/Other.tmod", "another mod"},
                                                     {"Mods/UboTR.tmod", "tmod-bytes"},
                                                     {"Mods/UboTR.version", "0.3.1"},
                                                     {"Mods/enabled.json", enabled_new},
                                                     {"UBO", "/"}};
  // The helper gets the test's own steps as callbacks: plant the old state, install with faults,
  // judge what a cut-off left, and install again. is_old answers by the mod file alone, as that is
  // the first file to change.
  const auto runs = testing::cut_off_at_every_step({
      .plant_old = plant_old,
      .install =
          [&](const InstallFaults& faults) {
            return terraria_install_mod(mods_, std::nullopt, faults).kind ==
                   InstallResult::Kind::ok;
          },
      .is_old =
          [&] {
            const std::string tmod = slurp(mods / "UboTR.tmod");
            // These checks are EXPECT, not ASSERT, because a fatal assertion returns without a
            // value and this lambda must return a bool.
            EXPECT_TRUE(tmod == "old tmod" || tmod == "tmod-bytes") << tmod;
            const std::string list = slurp(enabled());
            // Besides being wholly old or wholly new, the files must change in order. A new list
            // needs the new mod file, so a cut-off never enables a mod that has not been copied.
            EXPECT_TRUE(list == "[\"A\"]" || (list == enabled_new && tmod == "tmod-bytes")) << list;
            const std::string marker = slurp(mods / "UboTR.version");
            // The version file comes last. After a cut-off it may still say 0.2 beside the new
            // mod, but it cannot claim 0.3.1 before the list is done.
            EXPECT_TRUE(marker == "0.2" || (marker == "0.3.1" && list == enabled_new)) << marker;
            return tmod == "old tmod";
          },
      .install_again =
          [&] {
            ASSERT_EQ(install(), ok());
            // Comparing the full tree shows that the repeated install also leaves no partial files
            // behind.
            EXPECT_EQ(ubo::testing::file_tree(tml_), installed);
          },
  });
  EXPECT_EQ(ubo::testing::file_tree(tml_), installed);
  // Without several cut-offs on both sides of the mod file's replacement, the checks above could
  // pass while proving little.
  EXPECT_GT(runs.old_seen, 1);
  EXPECT_GT(runs.new_seen, 1);
}

TEST_F(TerrariaTest, TheVersionFileAndTheShippedLocations) {
  steam_game();
  file(tml_ / "Mods" / "UboTR.version", "0.1");
  file(shipped_ / "build.txt", "author = me\n");
  EXPECT_EQ(install(), ok());
  EXPECT_EQ(slurp(tml_ / "Mods" / "UboTR.version"), "0.1");  // no version known: kept
  file(shipped_ / "build.txt", "version =\nversion = \"0.9.0\"\n");
  EXPECT_EQ(install(), ok());
  EXPECT_EQ(slurp(tml_ / "Mods" / "UboTR.version"), "0.9.0");

  // With the shipped folder gone, only places reached from development_dir are left.
  fs::remove_all(dir_ / "resources");
  const fs::path tree = dir_ / "a" / "b";
  fs::create_directories(tree);
  file(dir_ / "UBO_TR" / "TamselTR" / "prebuilt" / "UboTR.tmod", "prebuilt");
  mods_.development_dir = tree;
  // Paths compare by their text, so the expected value has to keep the ".." parts. They lead from
  // a/b back up to dir_, where UBO_TR was planted.
  EXPECT_EQ(locate_terraria_mod_source(mods_).value(),
            tree / ".." / ".." / "UBO_TR" / "TamselTR" / "prebuilt" / "UboTR.tmod");
  // Both development sources now exist; the one under resources is preferred to the prebuilt one.
  file(tree / "resources" / "mods" / "terraria" / "UboTR.tmod", "dev");
  EXPECT_EQ(install(), ok());
  EXPECT_EQ(slurp(tml_ / "Mods" / "UboTR.tmod"), "dev");
  // No build.txt lies beside this mod file, so there is no version to read.
  EXPECT_EQ(read_tmod_build_version(tree / "resources" / "mods" / "terraria" / "UboTR.tmod"),
            std::nullopt);
}

TEST_F(TerrariaTest, AssetsAreReadBelowContentWithTheXnbRule) {
  const fs::path game = dir_ / "g";
  file(game / "Content" / "a" / "b.xnb", "xnb");
  file(game / "Content" / "a" / "b.png", "png");
  file(game / "Content" / "a" / "b.", "dot");
  file(game / "Content" / "a" / ".hidden.xnb", "hidden");
  struct Case {
    const char* asset;
    std::string bytes;
  };
  // The ending .xnb is added only when the name has none. A final dot counts as an ending, so
  // "a/b." stays as it is; a leading dot does not, so "a/.hidden" becomes ".hidden.xnb".
  // Backslashes separate folders just as slashes do.
  const Case cases[] = {{"a/b", "xnb"},
                        {"a\\b", "xnb"},
                        {"a/b.png", "png"},
                        {"a/b.", "dot"},
                        {"a/.hidden", "hidden"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asset);
    auto read = terraria_read_asset(c.asset, game.string());
    // Must be fatal, since the next line reads the value, which a failed result does not have.
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, Bytes(c.bytes.begin(), c.bytes.end()));
  }
  EXPECT_EQ(terraria_read_asset("a/c.png", game.string()).error(),
            "读取资源失败 " + (game / "Content" / "a" / "c.png").string() + ": " +
                base::os_error_text(ENOENT));
  // Has to run before steam_game(), while no lookup can find a game.
  EXPECT_EQ(terraria_read_asset("a/b", std::nullopt).error(), "无法定位泰拉瑞亚安装目录");
  const fs::path steam = steam_game();
  // The explicit length keeps the data at two bytes; as a plain C string it would end at the
  // leading zero.
  file(steam / "Content" / "Images" / "Item_1.xnb", std::string("\x00\xff", 2));
  EXPECT_EQ(*terraria_read_asset("Images\\Item_1", std::nullopt), (Bytes{0, 255}));
}

TEST_F(TerrariaTest, AssetPathsThatLeaveContentAreRefusedWithoutReading) {
  const fs::path game = dir_ / "g";
  file(game / "Content" / "a.xnb", "in");
  // The file really exists, so a path that got out of Content would read it and the case would
  // fail.
  file(game / "secret.xnb", "outside");
  // The list covers climbing with either separator, climbing after first going down, drive and
  // root forms, a network share, and paths that name no file. The message repeats the path exactly
  // as given.
  for (const char* path :
       {"..\\secret", "../secret", "a\\..\\..\\secret", "a/../../secret", "C:\\secret", "C:secret",
        "\\secret", "/secret", "\\\\server\\share\\x", "", "."}) {
    SCOPED_TRACE(path);
    auto read = terraria_read_asset(path, game.string());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), std::string("invalid asset path: ") + path);
  }
}

TEST_F(TerrariaTest, TheSkinFolderOpener) {
  Opener opener;
  EXPECT_EQ(terraria_open_skin_dir(opener.launcher()), std::nullopt);  // no tModLoader folder
  fs::create_directories(tml_);
  const std::string skins = (tml_ / "UBO").string();
  // The folder is created on demand, and its path is the answer.
  EXPECT_EQ(terraria_open_skin_dir(opener.launcher()), skins);
  EXPECT_TRUE(fs::is_directory(tml_ / "UBO"));
  // One call proves that the attempt without a loader folder launched nothing. The path is an
  // argument of its own, so blanks in it need no quoting.
  EXPECT_EQ(opener.calls, (std::vector<std::vector<std::string>>{{"xdg-open", skins}}));

  opener.failure = "xdg-open: not found";
  ::testing::internal::CaptureStderr();
  // A failed launch is only logged. The folder exists, so its path is still returned.
  EXPECT_EQ(terraria_open_skin_dir(opener.launcher()), skins);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[terraria] cannot open skin dir " + skins + ": xdg-open: not found\n");

  fs::remove_all(tml_ / "UBO");
  // A plain file in the folder's place makes creation fail, and then nothing may be launched.
  file(tml_ / "UBO", "a file");
  opener.calls.clear();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(terraria_open_skin_dir(opener.launcher()), std::nullopt);
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "[terraria] cannot create skin dir " + skins + ": " + base::os_error_text(ENOTDIR) + "\n");
  EXPECT_TRUE(opener.calls.empty());
}

TEST_F(TerrariaTest, TheSpriteSheetGoesToItsDownloadsFolder) {
  const fs::path downloads = dir_ / "dl";
  const fs::path sheet = downloads / "UBO-Terraria" / "companion.png";
  EXPECT_EQ(*terraria_save_sprite_sheet(downloads, {0x89, 'P'}), sheet.string());
  // The second save replaces the first: appending would leave five bytes, and the tree below shows
  // three.
  EXPECT_EQ(*terraria_save_sprite_sheet(downloads, {1, 2, 3}), sheet.string());
  EXPECT_EQ(ubo::testing::file_tree(downloads),
            (std::map<std::string, std::string>{{"UBO-Terraria", "/"},
                                                {"UBO-Terraria/companion.png", "\x01\x02\x03"}}));
  // The folder argument can carry an error instead of a path, and its text is passed on with a
  // prefix.
  EXPECT_EQ(terraria_save_sprite_sheet(Error{"no folder"}, {1}).error(),
            "无法获取下载目录: no folder");
  file(dir_ / "blocked" / "UBO-Terraria", "a file");
  EXPECT_EQ(terraria_save_sprite_sheet(dir_ / "blocked", {1}).error(),
            "无法创建导出目录: " + base::os_error_text(ENOTDIR));
  fs::remove(sheet);
  // A folder that is not empty stands where the picture goes, so the write fails. Only the start
  // of the message is compared, leaving the system's part open.
  fs::create_directories(sheet / "x");
  EXPECT_TRUE(terraria_save_sprite_sheet(downloads, {1}).error().starts_with("写入失败: "));
}

TEST_F(TerrariaTest, TheLogsFolderOfTheSteamCopy) {
  EXPECT_EQ(find_tmodloader_logs_dir(), std::nullopt);
  register_steam(dir_ / "steam");
  const fs::path tml = dir_ / "steam" / "steamapps" / "common" / "tModLoader";
  // This is the loader's program folder in the Steam library, separate from the one under
  // Documents that tml_ points to.
  fs::create_directories(tml / "tModLoader-Logs");
  EXPECT_EQ(find_tmodloader_logs_dir(), tml / "tModLoader-Logs");
}

// ---------------------------------------------------------------------------------------
// The rows of the three games: arguments by key, bytes as JSON arrays both ways.

class GameRowsTest : public stores::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Points the lookups below root_ and unsets the rest, so the real user's folders, Steam or
    // games cannot change the answers.
    env_.set("XDG_DOWNLOAD_DIR", (root_ / "dl").string())
        .set("XDG_DOCUMENTS_DIR", (root_ / "docs").string())
        .set("HOME", (root_ / "home").string())
        .unset("USERPROFILE")
        .unset("LOCALAPPDATA")
        .unset("UBO_REGISTRY_FILE");
    commands::add_game_rows(table_);
  }
  ubo::testing::ScopedEnv env_;
  commands::CommandTable table_;
};

TEST_F(GameRowsTest, TheRowsOfDontStarveTerrariaAndBaldursGate) {
  // The answer shared by two of the games; Terraria's has loaderPresent as well, so it is written
  // out separately.
  const std::string none =
      R"(ok:{"gameDir":null,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})";
  EXPECT_EQ(call(table_, "dst_detect", R"({"overrideDir":null})"), none);
  // Leaving the argument out gives the same answer as passing null.
  EXPECT_EQ(call(table_, "bg3_detect"), none);
  EXPECT_EQ(
      call(table_, "terraria_detect"),
      R"(ok:{"gameDir":null,"loaderPresent":false,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})");
  for (const char* install : {"dst_install_mod", "terraria_install_mod", "bg3_install_mod"})
    EXPECT_EQ(call(table_, install, R"({"installPath":null})"), R"(ok:{"kind":"gameNotFound"})")
        << install;
  EXPECT_EQ(call(table_, "terraria_open_skin_dir"), "ok:null");
  // A value of the wrong type is an error naming the argument and the command; it is not treated
  // as missing.
  EXPECT_TRUE(call(table_, "bg3_detect", R"({"overrideDir":1})")
                  .starts_with("error:invalid args `overrideDir` for command `bg3_detect`: "));

  const fs::path game = root_ / "game";
  fs::create_directories(game / "Content");
  std::ofstream(game / "Content" / "a.xnb", std::ios::binary) << std::string("\x00\x7f\xff", 3);
  // Bytes travel as plain numbers: 00, 7f and ff come back as 0, 127 and 255.
  EXPECT_EQ(call(table_, "terraria_read_asset",
                 R"({"assetPath":"a","gameDir":)" + quoted(game.string()) + "}"),
            "ok:[0,127,255]");
  // gameDir may be left out, in which case the game is looked up and not found here. assetPath is
  // required, as the next check shows.
  EXPECT_EQ(call(table_, "terraria_read_asset", R"({"assetPath":"a"})"),
            "error:无法定位泰拉瑞亚安装目录");
  EXPECT_TRUE(
      call(table_, "terraria_read_asset", "{}").starts_with("error:invalid args `assetPath`"));
  // 256 and -1 lie just outside the range of a byte, and the third value is a string instead of an
  // array.
  for (const char* bad : {R"([256])", R"([-1])", R"("AAE=")"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(
        call(table_, "terraria_save_sprite_sheet", std::string(R"({"data":)") + bad + "}")
            .starts_with("error:invalid args `data` for command `terraria_save_sprite_sheet`: "));
    // Arguments are checked before the command does anything, so no folder may appear. This holds
    // only while the successful save comes last.
    EXPECT_FALSE(fs::exists(root_ / "dl"));
  }
  // An empty array is valid data and still gives the path of the saved file.
  EXPECT_EQ(call(table_, "terraria_save_sprite_sheet", R"({"data":[]})"),
            "ok:" + quoted((root_ / "dl" / "UBO-Terraria" / "companion.png").string()));
}

}  // namespace
}  // namespace ubo::games
