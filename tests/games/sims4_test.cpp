/*
 * Checks the Sims 4 part of the launcher on planted folders. The two text readers and the default
 * Resource.cfg are tested alone; detection and install run through Sims4Test, whose SetUp ships a
 * script, a package and a version.txt below dir_. A test plants a user folder, installs, and
 * compares the JSON answer, the files below Mods and the recorded log lines. Failures come from
 * real obstacles on disk or from hooks that return an errno. The cut-off test stops an install
 * part way, requires a whole old or whole new mod folder, and then expects the next install to
 * complete it.
 */
#include "games/sims4.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "base/tree_snapshot.h"
#include "games/games_fixture.h"
#include "games/install_crash.h"

namespace ubo::games {
namespace {

using testing::GamesTest;
using Tree = std::map<std::string, std::string>;
namespace fs = std::filesystem;

// The check takes the text of Options.ini and names the setting that keeps the mod from loading,
// or nothing. Keys match in any letter case and blanks around key and value are dropped. Mods
// switched off outranks script mods switched off, so a file with both answers mods-off.
TEST(Sims4LoadCheckTest, OptionsIniSettings) {
  struct Case {
    const char* ini;
    std::optional<std::string> expected;
  };
  // Values are compared as text, not as numbers: "01" is not "1" and gives nothing. The
  // SCRIPTMODSENABLED row has no final newline, so an unterminated last line must count too.
  const Case cases[] = {
      {"[options]\nModsDisabled = 1\n", "mods-off"},
      {"modsdisabled=0\nscriptmodsenabled=0\n", "script-mods-off"},
      {"modsdisabled=1\nscriptmodsenabled=0\n", "mods-off"},
      {"modsdisabled=0\nmodsdisabled=1\n", std::nullopt},  // only the first line counts
      {"modsdisabled =  1  \r\n", "mods-off"},
      {"modsdisabled=01\n", std::nullopt},
      {"scriptmodsenabled=1\nmodsdisabled\n", std::nullopt},
      {"[a]\nSCRIPTMODSENABLED=0", "script-mods-off"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    EXPECT_EQ(sims4_load_check(c.ini), c.expected);
  }
}

// The key must be exactly "version" and be followed by "=", with blanks allowed on both sides. The
// first line with a value wins, so the second row answers 2.0 and ignores the 3 below it; its
// blank and carriage return are trimmed off.
TEST(Sims4ShippedVersionTest, VersionTxtLines) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // In the third row "name=x" is another key, "version=" has no value, and "version = 5" gives "5"
  // although no newline ends it. The "versions" row shows that the key is not matched as a prefix.
  const Case cases[] = {
      {"version = 1.4.0\n", "1.4.0"},
      {"  version=2.0 \r\nversion=3\n", "2.0"},
      {"name=x\nversion=\nversion = 5", "5"},  // an empty value is passed over
      {"version=\n", std::nullopt},
      {"Version=1\n", std::nullopt},  // lower-case letters only
      {"versions=1\n", std::nullopt},
      {"version:1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shipped_version(c.text), c.expected);
  }
}

TEST(Sims4DefaultsTest, TheResourceCfgIsTheGameDefault) {
  // The text is spelled out again here, so a change to the constant alone fails. The game reads
  // one folder level per PackedFile line: the six lines reach from Mods itself to five folders
  // below it.
  const std::string golden =
      "Priority 500\n"
      "PackedFile *.package\n"
      "PackedFile */*.package\n"
      "PackedFile */*/*.package\n"
      "PackedFile */*/*/*.package\n"
      "PackedFile */*/*/*/*.package\n"
      "PackedFile */*/*/*/*/*.package\n";
  EXPECT_EQ(golden.size(), 169u);
  EXPECT_EQ(sims4_default_resource_cfg, golden);
}

// Gives each test a complete shipped mod and a recording log, but no user folder. A test that
// wants the game to be found plants one itself, which keeps the not-found answer testable.
class Sims4Test : public GamesTest {
 protected:
  // The base class is set up first, before anything is planted below dir_. Tests may then remove
  // or overwrite shipped files, since each test gets a fixture object of its own.
  void SetUp() override {
    GamesTest::SetUp();
    shipped_ = dir_ / "resources" / "mods" / "sims4";
    file(shipped_ / "UboSims4.ts4script", "script-bytes");
    file(shipped_ / "UboSims4.package", "package-bytes");
    // The name line stands before the version line, so an install has to look past it to find
    // 1.4.0 for the marker.
    file(shipped_ / "version.txt", "name = ubo\nversion = 1.4.0\n");
    mods_.resource_dir = dir_ / "resources";
    log_ = recording_log(lines_);
  }
  // Detection is compared as encoded JSON, so field order, nulls and left-out fields such as
  // loadCheck are part of what is checked.
  std::string detect(std::optional<std::string> override_dir = std::nullopt) {
    return json::encode_compact(sims4_detect(override_dir));
  }
  std::string install(std::optional<std::string> path = std::nullopt) {
    return json::encode_compact(sims4_install_mod(mods_, log_, path));
  }

  fs::path shipped_;
  ShippedMods mods_;
  InstallLog log_;
  // Receives what is written to log_. A test that installs several times clears it between runs.
  std::vector<std::string> lines_;
};

// Takes one user folder through its states: absent, present without the mod, and installed. The
// same install call is made before and after the folder exists, so nothing but the folder can
// explain the different answers.
TEST_F(Sims4Test, DetectInstallDetect) {
  const std::string not_found =
      R"({"gameDir":null,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})";
  EXPECT_EQ(detect(), not_found);
  EXPECT_EQ(install(), R"({"kind":"gameNotFound"})");

  const fs::path user = sims4_user("The Sims 4");
  // Script mods are off from the start, yet the next detect reports no loadCheck. It appears only
  // in the last answer, once the script is installed.
  file(user / "Options.ini", "[options]\nscriptmodsenabled = 0\n");
  EXPECT_EQ(
      detect(),
      R"({"gameDir":")" + user.string() +
          R"(","alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})");

  EXPECT_EQ(install(), R"({"kind":"ok","installed":["UboSims4.ts4script","UboSims4.package"]})");
  const fs::path mod = user / "Mods" / "UboSims4";
  EXPECT_EQ(slurp(mod / "UboSims4.ts4script"), "script-bytes");
  EXPECT_EQ(slurp(mod / "UboSims4.package"), "package-bytes");
  // No Resource.cfg was planted, so the install has to supply the default one.
  EXPECT_EQ(slurp(user / "Mods" / "Resource.cfg"), sims4_default_resource_cfg);
  EXPECT_EQ(slurp(user / "Mods" / "UboSims4.version"), "1.4.0");
  EXPECT_EQ(lines_, (std::vector<std::string>{"launcher [sims4] mod installed -> " + mod.string(),
                                              "server mod installed -> " + mod.string()}));

  // The install leaves a file time the test cannot predict, so a fixed one is set before the exact
  // comparison. The size of 12 is the length of "script-bytes": size and time are those of the
  // script, not of the package.
  set_mtime(mod / "UboSims4.ts4script", 1'700'000'123);
  EXPECT_EQ(
      detect(),
      R"({"gameDir":")" + user.string() +
          R"(","alreadyInstalled":true,"installedModVersion":"1.4.0","installedModSize":12,"installedModTime":1700000123,"loadCheck":"script-mods-off"})");
}

// Files that are already in Mods outlive both a detect and an install, even where the install
// would otherwise write them itself.
TEST_F(Sims4Test, AnExistingResourceCfgAndAMarkerAlone) {
  const fs::path user = sims4_user("The Sims 4");
  file(user / "Mods" / "Resource.cfg", "Priority 1\nPackedFile mine/*.package\n");
  // The blanks and the newline matter: detect reports the trimmed "0.9", while the file itself
  // must still hold these exact bytes after the install.
  file(user / "Mods" / "UboSims4.version", "  0.9\n");
  file(user / "Options.ini", "modsdisabled=1\n");
  // A marker without the script: a version, not installed, no load check.
  EXPECT_EQ(
      detect(),
      R"({"gameDir":")" + user.string() +
          R"(","alreadyInstalled":false,"installedModVersion":"0.9","installedModSize":null,"installedModTime":null})");
  // A version.txt without a usable line keeps the older marker.
  file(shipped_ / "version.txt", "version =\n");
  // The answer is ok although no version could be read: the marker is an extra, and lacking one
  // does not fail the install.
  EXPECT_EQ(install(), R"({"kind":"ok","installed":["UboSims4.ts4script","UboSims4.package"]})");
  EXPECT_EQ(slurp(user / "Mods" / "Resource.cfg"), "Priority 1\nPackedFile mine/*.package\n");
  EXPECT_EQ(slurp(user / "Mods" / "UboSims4.version"), "  0.9\n");
}

// An install with a given folder must end there or fail, because writing into some other folder
// that discovery finds would surprise the user. Detection only reads and may fall back.
TEST_F(Sims4Test, TheInstallPathIsWalkedWithoutFallingBackToDiscovery) {
  const fs::path user = sims4_user("The Sims 4");
  fs::create_directories(user / "Mods");
  // Four plain folders deep, so the walk upwards from "c" meets nothing that looks like a user
  // folder.
  const fs::path other = dir_ / "other" / "a" / "b" / "c";
  fs::create_directories(other);
  EXPECT_EQ(install(other.string()), R"({"kind":"gameNotFound"})");
  EXPECT_FALSE(fs::exists(user / "Mods" / "UboSims4"));
  // Detection with the same folder falls back to discovery.
  EXPECT_NE(detect(other.string()).find(user.string()), std::string::npos);

  // A user folder outside Documents, recognised by its two files. The install is given its Mods
  // folder, so the walk has to go up one level to reach it.
  const fs::path outside = dir_ / "picked" / "Sims";
  file(outside / "Options.ini");
  file(outside / "GameVersion.txt");
  fs::create_directories(outside / "Mods");
  EXPECT_EQ(install((outside / "Mods").string()),
            R"({"kind":"ok","installed":["UboSims4.ts4script","UboSims4.package"]})");
  EXPECT_TRUE(fs::exists(outside / "Mods" / "UboSims4" / "UboSims4.package"));
  EXPECT_NE(detect((outside / "Mods").string()).find(outside.string()), std::string::npos);
}

// Real obstacles on disk make one step fail at a time. The reason must name that step, and no log
// line or version marker may be left, since both belong to a finished install.
TEST_F(Sims4Test, FailuresNameTheirStepAndLeaveTheModFolderAsItWas) {
  const fs::path user = sims4_user("The Sims 4");
  const fs::path mods = user / "Mods";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  // The rows follow the order of the install: find the source, make the folder, write
  // Resource.cfg, copy the script, copy the package. Only the copy texts add the advice to close
  // the game, because a running game can hold those files.
  const std::vector<Case> cases = {
      {"nothing shipped", [&] { fs::remove(shipped_ / "UboSims4.package"); },
       "找不到随包分发的 UboSims4.ts4script 和 UboSims4.package（resources/mods/sims4/）"},
      {"a file where the mod folder goes", [&] { file(mods / "UboSims4"); },
       "无法创建 Mods\\UboSims4 文件夹：Not a directory (os error 20)"},
      {"Resource.cfg cannot be written",
       [&] {
         fs::create_directories(mods);
         // The link points into a folder that does not exist, so writing through it gives ENOENT.
         // Unlike a missing write permission, this also stops a test run as root.
         fs::create_symlink(dir_ / "no" / "such" / "folder" / "Resource.cfg",
                            mods / "Resource.cfg");
       },
       "写入 Mods\\Resource.cfg 失败：No such file or directory (os error 2)"},
      {"the script cannot be copied",
       [&] { fs::create_directories(mods / "UboSims4" / "UboSims4.ts4script"); },
       "拷贝 UboSims4.ts4script 失败：Is a directory (os error 21)。游戏开着的话，关掉游戏再试"},
      {"the package cannot be copied",
       [&] { fs::create_directories(mods / "UboSims4" / "UboSims4.package"); },
       "拷贝 UboSims4.package 失败：Is a directory (os error 21)。游戏开着的话，关掉游戏再试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the obstacle of one row would still stand in the next and fail it at the wrong
    // step. The package is written again because the first row removes it from the source.
    fs::remove_all(mods);
    file(shipped_ / "UboSims4.package", "package-bytes");
    lines_.clear();
    c.make();
    const auto result = sims4_install_mod(mods_, log_, std::nullopt);
    EXPECT_EQ(result.kind, InstallResult::Kind::copy_failed);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_TRUE(lines_.empty());
    EXPECT_FALSE(fs::exists(mods / "UboSims4.version"));
  }
  // The failed package copy left the mod folder as it was (the new script did not come in
  // alone) and nothing beside it; the default Resource.cfg written before stays.
  EXPECT_EQ(
      ubo::testing::file_tree(mods),
      (std::map<std::string, std::string>{{"Resource.cfg", std::string(sims4_default_resource_cfg)},
                                          {"UboSims4", "/"},
                                          {"UboSims4/UboSims4.package", "/"}}));
}

// The new mod folder is built beside the old one under a name of the launcher's own; no
// failure names it. Where there is no mod folder yet, the new one is the mod folder made, and
// before Resource.cfg is written; over an earlier install it is part of the copy, after it.
// One of the mod folder's own files that cannot be carried over is named as it stands there.
TEST_F(Sims4Test, FailuresOfTheNewFolderNameTheModsFilesNeverTheTemporary) {
  const fs::path mods = sims4_user("The Sims 4") / "Mods";
  struct Case {
    const char* name;
    bool old_mod;       // an earlier install with the mod's own files
    bool resource_cfg;  // the user's Resource.cfg is there
    // The hook fails this kind of step when the file name also matches "at". An empty name matches
    // any path, which is needed where the temporary folder's name is not known here.
    base::TreeStep step;
    std::string at;  // the file name the fault looks for; empty: any
    int error;
    // Folder steps and plain file writes report to different hooks. A read-only Mods must fail
    // both, or the default Resource.cfg could still be written.
    bool files_too;  // every file made fails with the same error (a read-only Mods)
    std::string reason;
  };
  const std::string close_game = "。游戏开着的话，关掉游戏再试";
  const std::string read_only = "Read-only file system (os error 30)";
  // The same EROFS gives three texts, depending on what comes first. Without an old mod it is the
  // making of the folder; with an old mod but no Resource.cfg it is the writing of that file; with
  // both in place it is the script copy.
  const Case cases[] = {
      {"a read-only Mods folder", false, true, base::TreeStep::create_folder, "", EROFS, true,
       "无法创建 Mods\\UboSims4 文件夹：" + read_only},
      {"a read-only Mods folder without Resource.cfg", false, false, base::TreeStep::create_folder,
       "", EROFS, true, "无法创建 Mods\\UboSims4 文件夹：" + read_only},
      {"a read-only Mods folder over an earlier install", true, true, base::TreeStep::create_folder,
       "", EROFS, true, "拷贝 UboSims4.ts4script 失败：" + read_only + close_game},
      {"a read-only Mods folder over an earlier install without Resource.cfg", true, false,
       base::TreeStep::create_folder, "", EROFS, true,
       "写入 Mods\\Resource.cfg 失败：" + read_only},
      {"the mod's own file cannot be written", true, true, base::TreeStep::write, "ubo.log", ENOSPC,
       false, "拷贝 ubo.log 失败：No space left on device (os error 28)" + close_game},
      {"a file below the mod's own folder cannot be read", true, true, base::TreeStep::copy_file,
       "a.log", EIO, false, "拷贝 logs\\a.log 失败：Input/output error (os error 5)" + close_game},
      {"a subfolder of the mod's own cannot be made", true, true, base::TreeStep::create_folder,
       "logs", ENOSPC, false, "拷贝 logs 失败：No space left on device (os error 28)" + close_game},
      {"the game holds the old folder", true, true, base::TreeStep::rename, "", EBUSY, false,
       "拷贝 UboSims4 失败：Device or resource busy (os error 16)" + close_game},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mods);
    fs::create_directories(mods);
    if (c.resource_cfg) file(mods / "Resource.cfg", "Priority 1\n");
    if (c.old_mod) {
      file(mods / "UboSims4" / "UboSims4.ts4script", "old script");
      file(mods / "UboSims4" / "ubo.log", "the mod's own log");
      file(mods / "UboSims4" / "logs" / "a.log", "an older log");
    }
    // Taken after planting and before the install, so the comparison at the end covers the user's
    // Resource.cfg, the mod's own log files and any left-over beside them.
    const Tree before = ubo::testing::file_tree(mods);
    // The hook returns the errno to fail with, and 0 lets the step go on. It reads the row by
    // reference and is built anew for each row.
    const base::TreeFaults faults{[&](base::TreeStep step, const fs::path& path) {
      return step == c.step && (c.at.empty() || path.filename() == c.at) ? c.error : 0;
    }};
    const base::FileFaults file_faults{[&](base::FileStep step) {
      return c.files_too && step == base::FileStep::create ? c.error : 0;
    }};
    // Both hooks are passed by address, so they have to live until the install returns.
    const auto result =
        sims4_install_mod(mods_, log_, std::nullopt, {.files = &file_faults, .folders = &faults});
    EXPECT_EQ(result.kind, InstallResult::Kind::copy_failed);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.reason.find(".tmp"), std::string::npos);
    EXPECT_EQ(ubo::testing::file_tree(mods), before);
  }
}

// Whatever the moment of the cut, the game must find a script and a package that belong together.
// The log file in the mod folder checks at the same time that the exchange does not lose files the
// mod wrote itself.
TEST_F(Sims4Test, AKillAtAnyStepLeavesTheOldModOrTheNewOneAndTheNextInstallCompletesIt) {
  const fs::path mods = sims4_user("The Sims 4") / "Mods";
  // The mod folder also holds a file of the mod's own, which every install keeps.
  const Tree old_mod{{"UboSims4.package", "old package"},
                     {"UboSims4.ts4script", "old script"},
                     {"ubo.log", "the mod's own log"}};
  const Tree new_mod{{"UboSims4.package", "package-bytes"},
                     {"UboSims4.ts4script", "script-bytes"},
                     {"ubo.log", "the mod's own log"}};
  // Resource.cfg is left out on purpose, so the install has to write it and its step is among
  // those cut off. The other mod's folder must come through untouched.
  auto plant_old = [&] {
    fs::remove_all(mods);
    for (const auto& [name, bytes] : old_mod) file(mods / "UboSims4" / name, bytes);
    file(mods / "UboSims4.version", "1.3.0");
    file(mods / "Other" / "other.package", "another mod");
  };
  // The tree after a finished install. It lists the whole of Mods, so a temporary folder left
  // behind makes the comparison fail.
  Tree installed{{"Other", "/"},
                 {"Other/other.package", "another mod"},
                 {"Resource.cfg", std::string(sims4_default_resource_cfg)},
                 {"UboSims4", "/"},
                 {"UboSims4.version", "1.4.0"}};
  for (const auto& [name, bytes] : new_mod) installed["UboSims4/" + name] = bytes;

  // The helper gets four callbacks: plant the old state, run one install with the given faults,
  // inspect what a cut left, and install again without faults. The inspection both checks the
  // state and tells the helper which side of the exchange it saw.
  const auto runs = testing::cut_off_at_every_step({
      .plant_old = plant_old,
      .install =
          [&](const InstallFaults& faults) {
            return sims4_install_mod(mods_, log_, std::nullopt, faults).kind ==
                   InstallResult::Kind::ok;
          },
      .is_old =
          [&] {
            // The script and the package are always of one version, and the marker never
            // runs ahead of them.
            const Tree mod = ubo::testing::file_tree(mods / "UboSims4");
            EXPECT_TRUE(mod == old_mod || mod == new_mod) << ::testing::PrintToString(mod);
            const std::string marker = slurp(mods / "UboSims4.version");
            // An old marker beside new files is allowed and only understates the version. A 1.4.0
            // marker beside old files would make the mod look up to date when it is not.
            EXPECT_TRUE(marker == "1.3.0" || (marker == "1.4.0" && mod == new_mod)) << marker;
            // The file may be absent if the cut came before it was written. If it is there it must
            // be complete, never half written.
            if (fs::exists(mods / "Resource.cfg")) {
              EXPECT_EQ(slurp(mods / "Resource.cfg"), sims4_default_resource_cfg);
            }
            return mod == old_mod;
          },
      .install_again =
          [&] {
            // It gives the new mod and clears away what the cut-off one left.
            ASSERT_EQ(install(),
                      R"({"kind":"ok","installed":["UboSims4.ts4script","UboSims4.package"]})");
            EXPECT_EQ(ubo::testing::file_tree(mods), installed);
          },
  });
  EXPECT_EQ(ubo::testing::file_tree(mods), installed);
  // Guards the test itself: cuts must have fallen on both sides of the exchange, or the checks
  // above would prove little.
  EXPECT_GT(runs.old_seen, 1);
  EXPECT_GT(runs.new_seen, 1);
}

// The development folder is a second source, used when the resource folder has no mod. Without
// one, the failure text names only the resource folder.
TEST_F(Sims4Test, TheDevelopmentFoldersServeWhenTheResourceFolderHasNoMod) {
  const fs::path user = sims4_user("The Sims 4");
  fs::remove_all(shipped_);
  const fs::path tree = dir_ / "src" / "launcher";
  // The two ".." steps lead from src/launcher back to dir_, so the build output lies in
  // dir_/UBO_SIMS4/build.
  file(tree / ".." / ".." / "UBO_SIMS4" / "build" / "UboSims4.ts4script", "dev-script");
  file(tree / ".." / ".." / "UBO_SIMS4" / "build" / "UboSims4.package", "dev-package");
  EXPECT_EQ(
      install(),
      R"({"kind":"copyFailed","reason":"找不到随包分发的 UboSims4.ts4script 和 UboSims4.package（resources/mods/sims4/）"})");
  mods_.development_dir = tree;
  EXPECT_EQ(install(), R"({"kind":"ok","installed":["UboSims4.ts4script","UboSims4.package"]})");
  EXPECT_EQ(slurp(user / "Mods" / "UboSims4" / "UboSims4.ts4script"), "dev-script");
}

TEST_F(Sims4Test, AFifoAsTheVersionMarkerNeverBlocksADetect) {
  const fs::path user = sims4_user("The Sims 4");
  file(user / "Mods" / "UboSims4" / "UboSims4.ts4script");
  // Opening a FIFO for reading waits until someone opens it for writing. A reader that does not
  // look at the file type first would hang here rather than fail.
  ASSERT_EQ(::mkfifo((user / "Mods" / "UboSims4.version").c_str(), 0600), 0);
  const auto result = sims4_detect(std::nullopt);
  EXPECT_EQ(result.game_dir, user.string());
  // The marker gives no version, but the script alone decides whether the mod counts as installed.
  EXPECT_TRUE(result.already_installed);
  EXPECT_FALSE(result.installed_mod_version);
}

}  // namespace
}  // namespace ubo::games
