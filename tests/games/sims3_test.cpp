/*
 * Exercises detection, installation and load checking of the Sims 3 mod on real folders that each
 * test builds for itself. The pure functions, glob matching and reading of Resource.cfg, are
 * tested first with tables of inputs. The fixture tests then plant a shipped package and a user
 * folder, run detect or install, and compare the whole JSON answer, and often the whole file tree,
 * so that an extra field or a leftover file fails too. Within a test the steps build on each
 * other: what one install or planted file leaves behind is the starting point of the next check.
 */
#include "games/sims3.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/tree_snapshot.h"
#include "games/games_fixture.h"
#include "games/install_crash.h"

namespace ubo::games {
namespace {

using testing::GamesTest;
namespace fs = std::filesystem;

TEST(Sims3GlobMatchTest, Patterns) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool expected;
  };
  // A star may stand for nothing, so "a*" takes "a" and "**" takes the empty text, while a
  // question mark needs exactly one byte: "a?c" refuses "ac" and "*?" refuses the empty text. The
  // whole text must be used up, which is why "a*b*c" fails on "axxbyy".
  const Case cases[] = {
      {"a*", "a", true},
      {"a*", "abc", true},
      {"*c", "abc", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"**", "", true},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"*", "anything at all", true},
      {"*.package", "UboSims3.package", true},
      {"*.PACKAGE", "ubosims3.package", true},  // A to Z fold
      {"Ä", "ä", false},                        // nothing else does
      {"Ä", "Ä", true},
      {"?", "ä", false},  // one byte of a two-byte character
      {"??", "ä", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
       false},
      {"*?", "", false},
      {"a**", "a", true},
  };
  for (const auto& c : cases) {
    // The trace names the pattern and the text, since a failed comparison of two bools would not
    // tell which row it came from.
    SCOPED_TRACE(std::string(c.pattern) + " / " + std::string(c.text));
    EXPECT_EQ(glob_match(c.pattern, c.text), c.expected);
  }
}

TEST(Sims3GlobMatchTest, ALongHostilePatternEndsInLinearTime) {
  // Recursion over stars would take exponential time here; the walk answers at once.
  std::string pattern, text(5000, 'a');
  // Builds 2000 pairs, 4000 bytes, each pair needing one "a" of the 5000 in the text. The "b"
  // added afterwards occurs nowhere in the text, so the match can fail only at the very end of the
  // pattern.
  for (int i = 0; i < 2000; ++i) pattern += "*a";
  pattern += "b";
  EXPECT_FALSE(glob_match(pattern, text));
  // Without the final "b" the same pattern matches: 2000 letters are needed, 5000 are there, and
  // the stars absorb the other 3000. This shows that the refusal above comes from the "b" and not
  // from the pattern's length.
  EXPECT_TRUE(glob_match(pattern.substr(0, pattern.size() - 1), text));
}

TEST(Sims3LoadCheckTest, ResourceCfgVariants) {
  struct Case {
    std::string_view name;
    std::string_view cfg;
    std::optional<std::string> expected;
  };
  // The keyword and the path are compared without regard to case, and either slash will do, but
  // the organiser's ModBuilds is recognised only in this spelling. A matching PackedFile line
  // outweighs that mark even when it comes later, and ill-formed bytes on one line do not spoil
  // the next.
  const Case cases[] = {
      {"the default", sims3_default_resource_cfg, std::nullopt},
      {"case and backslash", "packedfile packages\\*.PACKAGE\n", std::nullopt},
      {"quoted", "PackedFile \"Packages/*.package\"\n", std::nullopt},
      {"tab and spaces", "  PackedFile\t  Packages/Ubo*.package  \r\n", std::nullopt},
      {"no line break at the end", "Priority 1\nPackedFile Packages/UboSims3.package",
       std::nullopt},
      {"one piece", "PackedFile *.package\n", "no-packages"},
      {"three pieces", "PackedFile Packages/*/*.package\n", "no-packages"},
      {"a bare star", "PackedFile *\n", "no-packages"},
      {"trailing slash", "PackedFile Packages/*.package/\n", "no-packages"},
      {"keyword only", "PackedFile\n", "no-packages"},
      {"colon", "PackedFile:Packages/*.package\n", "no-packages"},
      {"another keyword", "PackedFiles Packages/*.package\n", "no-packages"},
      {"organiser", "Priority 500\nDirectoryFiles ModBuilds/* autoupdate\n", "s3mo"},
      {"organiser word in lower case", "Priority 500\nDirectoryFiles modbuilds/*\n", "no-packages"},
      {"empty", "", "no-packages"},
      {"ill-formed bytes", "\xff\xfe PackedFile\nPackedFile Packages/*.package\n", std::nullopt},
      {"a match after the organiser's mark", "ModBuilds\nPackedFile Packages/*.package\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sims3_cfg_load_check(c.cfg), c.expected);
  }
}

TEST(Sims3DefaultsTest, TheResourceCfgIsTheGameDefaultWithCrlfLines) {
  const std::string golden =
      "Priority 500\r\n"
      "PackedFile Packages/*.package\r\n"
      "PackedFile Packages/*/*.package\r\n"
      "PackedFile Packages/*/*/*.package\r\n"
      "PackedFile Packages/*/*/*/*.package\r\n"
      "PackedFile Packages/*/*/*/*/*.package\r\n";
  // Checks the expected text itself before it is used: 14 bytes for the Priority line, then 31,
  // 33, 35, 37 and 39 for the PackedFile lines, each with its CR and LF, make 189. A lost line
  // ending would show here.
  EXPECT_EQ(golden.size(), 189u);
  EXPECT_EQ(sims3_default_resource_cfg, golden);
}

// Supplies a shipped package of version 2.1.0 and a log that records its lines. No user folder
// exists until a test calls sims3_user, so tests can also cover the case of a missing game.
class Sims3Test : public GamesTest {
 protected:
  // The base class must be set up first, since the paths below are built from its dir_.
  void SetUp() override {
    GamesTest::SetUp();
    shipped_ = dir_ / "resources" / "mods" / "sims3";
    file(shipped_ / "UboSims3.package", "package-bytes");
    // Set after the file is written, because writing would replace the time. The fixed value lets
    // the tests see that an installed copy carries this time and not the moment of copying.
    set_mtime(shipped_ / "UboSims3.package", 1'650'000'000);
    file(shipped_ / "version.txt", "name = ubo\nversion = 2.1.0\n");
    mods_.resource_dir = dir_ / "resources";
    log_ = recording_log(lines_);
  }
  // Creates the user folder along with a log file inside it and returns its path. Mods is
  // deliberately not created, so that tests can see whether an install makes it.
  fs::path sims3_user(const std::string& name = "The Sims 3") {
    const fs::path user = documents() / "Electronic Arts" / name;
    file(user / "Sims3Logs.xml", "<logs/>");
    return user;
  }
  // Encoding the result as text makes the order of the fields, the explicit nulls and the absence
  // of loadCheck part of what is compared.
  std::string detect(std::optional<std::string> override_dir = std::nullopt) {
    return json::encode_compact(sims3_detect(override_dir));
  }
  std::string install(std::optional<std::string> path = std::nullopt) {
    return json::encode_compact(sims3_install_mod(mods_, log_, path));
  }
  // Gives only the beginning of the answer, without a closing brace; callers append the remaining
  // fields. The path goes through the JSON encoder so that it is escaped just as in the real
  // answer.
  static std::string head(const fs::path& user) {
    return R"({"gameDir":)" + json::to_compact(json::Value(user.string()));
  }

  fs::path shipped_;
  ShippedMods mods_;
  InstallLog log_;
  std::vector<std::string> lines_;
};

TEST_F(Sims3Test, DetectInstallDetect) {
  EXPECT_EQ(
      detect(),
      R"({"gameDir":null,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})");
  EXPECT_EQ(install(), R"({"kind":"gameNotFound"})");

  const fs::path user = sims3_user();
  // A leftover probe package does not count as an installed mod, and the install removes it: it is
  // absent from the tree expected below.
  file(user / "Mods" / "Packages" / "UboSims3Probe.package", "probe");
  EXPECT_EQ(
      detect(),
      head(user) +
          R"(,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})");

  EXPECT_EQ(install(), R"({"kind":"ok","installed":["UboSims3.package"]})");
  // Folders appear in the tree with "/" as their content. The version marker holds the bare
  // "2.1.0" taken from the line "version = 2.1.0" of the shipped version.txt.
  const std::map<std::string, std::string> expected{
      {"Sims3Logs.xml", "<logs/>"},
      {"Mods", "/"},
      {"Mods/Packages", "/"},
      {"Mods/Packages/UboSims3.package", "package-bytes"},
      {"Mods/Resource.cfg", std::string(sims3_default_resource_cfg)},
      {"Mods/UboSims3.version", "2.1.0"},
  };
  EXPECT_EQ(ubo::testing::file_tree(user), expected);
  const std::string packages = (user / "Mods" / "Packages").string();
  EXPECT_EQ(lines_, (std::vector<std::string>{"launcher [sims3] mod installed -> " + packages,
                                              "server mod installed -> " + packages}));

  // The copy keeps the shipped file's time.
  EXPECT_EQ(
      detect(),
      head(user) +
          R"(,"alreadyInstalled":true,"installedModVersion":"2.1.0","installedModSize":13,"installedModTime":1650000000})");
}

TEST_F(Sims3Test, AKillAtAnyStepLeavesTheOldPackageOrTheNewOneAndTheNextInstallCompletesIt) {
  const fs::path user = sims3_user();
  const fs::path mods = user / "Mods";
  // Clears Mods completely before planting, so that a Resource.cfg or a new marker left by the
  // previous round cannot pass for the result of the current one. No Resource.cfg is planted,
  // which makes its creation one of the steps that can be cut off.
  auto plant_old = [&] {
    fs::remove_all(mods);
    file(mods / "Packages" / "UboSims3.package", "old package");
    file(mods / "Packages" / "UboSims3Probe.package", "probe");
    file(mods / "Packages" / "other.package", "another mod");
    file(mods / "UboSims3.version", "2.0.0");
  };
  const std::map<std::string, std::string> installed{
      {"Packages", "/"},
      {"Packages/UboSims3.package", "package-bytes"},
      {"Packages/other.package", "another mod"},
      {"Resource.cfg", std::string(sims3_default_resource_cfg)},
      {"UboSims3.version", "2.1.0"}};
  // The helper is given four callbacks: one restores the old state, one installs with the given
  // faults, one judges what an interrupted install left, and one repeats the install without
  // faults.
  const auto runs = testing::cut_off_at_every_step({
      .plant_old = plant_old,
      .install =
          [&](const InstallFaults& faults) {
            return sims3_install_mod(mods_, log_, std::nullopt, faults).kind ==
                   InstallResult::Kind::ok;
          },
      .is_old =
          [&] {
            // Only whole contents are accepted, never a mixture or a partial file. The marker may
            // read 2.1.0 only when the new package is in place, so the version has to be written
            // after the package; an old marker beside a new package is allowed, as a cut between
            // the two steps leaves just that.
            const std::string package = slurp(mods / "Packages" / "UboSims3.package");
            EXPECT_TRUE(package == "old package" || package == "package-bytes") << package;
            const std::string marker = slurp(mods / "UboSims3.version");
            EXPECT_TRUE(marker == "2.0.0" || (marker == "2.1.0" && package == "package-bytes"))
                << marker;
            // The configuration may still be missing after a cut, but once it exists under its
            // name it must be complete.
            if (fs::exists(mods / "Resource.cfg")) {
              EXPECT_EQ(slurp(mods / "Resource.cfg"), sims3_default_resource_cfg);
            }
            return package == "old package";
          },
      .install_again =
          [&] {
            ASSERT_EQ(install(), R"({"kind":"ok","installed":["UboSims3.package"]})");
            EXPECT_EQ(ubo::testing::file_tree(mods), installed);
          },
  });
  EXPECT_EQ(ubo::testing::file_tree(mods), installed);
  // The package keeps the shipped file's time.
  EXPECT_EQ(sims3_detect(std::nullopt).installed_mod_time, 1'650'000'000u);
  // Guards against a run that proves nothing: interruptions must have been seen more than once on
  // both sides of the package's replacement.
  EXPECT_GT(runs.old_seen, 1);
  EXPECT_GT(runs.new_seen, 1);
}

TEST_F(Sims3Test, LoadChecksOfADeployedPackage) {
  const fs::path user = sims3_user();
  file(user / "Mods" / "Packages" / "UboSims3.package", "pkg");
  set_mtime(user / "Mods" / "Packages" / "UboSims3.package", 1'700'000'000);
  // Left without its closing brace, because the loadCheck field follows only when there is
  // something to report. The size 3 is that of the text "pkg".
  const std::string installed =
      head(user) +
      R"(,"alreadyInstalled":true,"installedModVersion":null,"installedModSize":3,"installedModTime":1700000000)";
  EXPECT_EQ(detect(), installed + R"(,"loadCheck":"no-cfg"})");
  // A folder in the configuration's place cannot be read either.
  fs::create_directories(user / "Mods" / "Resource.cfg");
  EXPECT_EQ(detect(), installed + R"(,"loadCheck":"no-cfg"})");
  // The folder has to go first, since a file of the same name cannot be written over it.
  fs::remove(user / "Mods" / "Resource.cfg");
  file(user / "Mods" / "Resource.cfg", "Priority 500\nDirectoryFiles ModBuilds/*\n");
  EXPECT_EQ(detect(), installed + R"(,"loadCheck":"s3mo"})");
  file(user / "Mods" / "Resource.cfg", "");
  EXPECT_EQ(detect(), installed + R"(,"loadCheck":"no-packages"})");
  file(user / "Mods" / "Resource.cfg", "PackedFile Packages/*.package\r\n");
  // With a line that loads the package the loadCheck field is left out altogether, not set to
  // null.
  EXPECT_EQ(detect(), installed + "}");
}

TEST_F(Sims3Test, VersionFileTexts) {
  const fs::path user = sims3_user();
  const fs::path version = user / "Mods" / "UboSims3.version";
  struct Case {
    std::string_view text;
    std::string expected;
  };
  // The text is trimmed at both ends. If nothing remains, or the bytes are not valid UTF-8, the
  // version is reported as null and detection still succeeds.
  const Case cases[] = {
      {"  2.0.1 \n", R"("2.0.1")"},
      {" \t\n", "null"},
      {"\xff\xfe", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    file(version, c.text);
    // Read also while the package is absent; nothing else is reported then.
    EXPECT_EQ(detect(), head(user) + R"(,"alreadyInstalled":false,"installedModVersion":)" +
                            c.expected + R"(,"installedModSize":null,"installedModTime":null})");
  }
}

// Detection and install treat a chosen path differently: both climb from it to a user folder, but
// only detection goes on to the automatic search when the climb finds none.
TEST_F(Sims3Test, OverridesWalkUpAndFallBackToTheSearch) {
  const fs::path user = sims3_user();
  const fs::path picked = dir_ / "picked" / "Sims 3";
  file(picked / "Sims3LauncherLogFile.log");
  fs::create_directories(picked / "Mods" / "Packages" / "deep");
  // Calling rfind with position 0 can match only at the very start, so a result of 0 means that
  // the answer begins with this folder. Packages lies two levels below the picked folder, which is
  // still within reach.
  EXPECT_EQ(detect((picked / "Mods" / "Packages").string()).rfind(head(picked), 0), 0u);
  // Three levels below, or an unrelated folder: the automatic search.
  EXPECT_EQ(detect((picked / "Mods" / "Packages" / "deep").string()).rfind(head(user), 0), 0u);
  EXPECT_EQ(detect((dir_ / "nowhere").string()).rfind(head(user), 0), 0u);

  // The install takes the walk alone.
  EXPECT_EQ(install((picked / "Mods" / "Packages").string()),
            R"({"kind":"ok","installed":["UboSims3.package"]})");
  EXPECT_EQ(slurp(picked / "Mods" / "Packages" / "UboSims3.package"), "package-bytes");
  EXPECT_EQ(install((dir_ / "nowhere").string()), R"({"kind":"gameNotFound"})");
  // Holds for both installs above: the one that succeeded wrote to the picked folder only, and the
  // one that failed did not turn to the user folder the search would have found.
  EXPECT_FALSE(fs::exists(user / "Mods"));
}

TEST_F(Sims3Test, AnExistingResourceCfgAndVersionFileStay) {
  const fs::path user = sims3_user();
  file(user / "Mods" / "Resource.cfg", "Priority 1\n");
  file(user / "Mods" / "UboSims3.version", "1.0.0");
  struct Case {
    std::string_view version_txt;  // empty: no version.txt at all
    std::string expected;
  };
  // The rows share one marker file, so their order matters: the first three must leave 1.0.0
  // untouched, and the last replaces it. There the empty "version =" is passed over, the next line
  // supplies 3.0.0, and its carriage return is trimmed. A capital letter or a colon in the key is
  // not accepted.
  const Case cases[] = {
      {"", "1.0.0"},
      {"Version=2.1.0\n", "1.0.0"},
      {"version: 2.1.0\n", "1.0.0"},
      {"version =\nversion = 3.0.0\r\n", "3.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version_txt));
    // Removes the previous row's file, which the row without a version.txt would otherwise still
    // find.
    fs::remove(shipped_ / "version.txt");
    if (!c.version_txt.empty()) file(shipped_ / "version.txt", c.version_txt);
    EXPECT_EQ(install(), R"({"kind":"ok","installed":["UboSims3.package"]})");
    EXPECT_EQ(slurp(user / "Mods" / "UboSims3.version"), c.expected);
  }
  EXPECT_EQ(slurp(user / "Mods" / "Resource.cfg"), "Priority 1\n");
  // The install succeeds although the kept configuration loads no packages; it is detection that
  // reports this.
  EXPECT_NE(detect().find(R"("loadCheck":"no-packages")"), std::string::npos);
}

TEST_F(Sims3Test, FailuresAreAnswersWithTheStepsText) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& user)> arrange;
    std::string reason;
  };
  // Each row blocks a different step by putting something unsuitable in its way, and expects that
  // step's own message with the system's error text.
  const std::vector<Case> cases = {
      {"a file where Mods must go", [](const fs::path& user) { file(user / "Mods", "x"); },
       "无法创建 Mods\\Packages 文件夹：Not a directory (os error 20)"},
      {"Resource.cfg a link into nowhere",
       [](const fs::path& user) {
         // The link points into a folder that does not exist, so writing through it fails with
         // error 2 instead of creating the target.
         fs::create_directories(user / "Mods");
         fs::create_symlink(user / "missing" / "Resource.cfg", user / "Mods" / "Resource.cfg");
       },
       "写入 Mods\\Resource.cfg 失败：No such file or directory (os error 2)"},
      {"a folder in the probe's place",
       [](const fs::path& user) {
         // The inner folder "x" makes the obstacle non-empty. The expected error shows that the
         // probe is removed as a plain file, never as a folder with its contents.
         fs::create_directories(user / "Mods" / "Packages" / "UboSims3Probe.package" / "x");
       },
       "无法删除旧的 UboSims3Probe.package：Is a directory (os error 21)"},
      {"a folder in the package's place",
       [](const fs::path& user) {
         fs::create_directories(user / "Mods" / "Packages" / "UboSims3.package");
       },
       "拷贝 UboSims3.package 失败：Is a directory (os error 21)。游戏开着的话，关掉游戏再试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row from an empty documents folder, so that one row's obstacle does not stop the
    // next at an earlier step.
    fs::remove_all(documents());
    const fs::path user = sims3_user();
    c.arrange(user);
    lines_.clear();
    EXPECT_EQ(install(),
              R"({"kind":"copyFailed","reason":)" + json::to_compact(json::Value(c.reason)) + "}");
    // A failed install logs no success line and leaves no version marker, which would otherwise
    // claim a version that was not installed.
    EXPECT_TRUE(lines_.empty());
    EXPECT_FALSE(fs::exists(user / "Mods" / "UboSims3.version"));
  }
}

// The package is written beside its place under a name of the launcher's own, which no text
// names: a Packages folder where it cannot be made is the package's copy failure.
TEST_F(Sims3Test, AFolderWhereNoFileCanBeMadeIsThePackagesCopyFailure) {
  const fs::path user = sims3_user();
  // With a configuration already present the install has none to write, so the first file it tries
  // to create is the package's.
  file(user / "Mods" / "Resource.cfg", "Priority 1\n");
  fs::create_directories(user / "Mods" / "Packages");
  const auto before = ubo::testing::file_tree(user);
  // The hook returns an error number to make a step fail and 0 to let it proceed. Here only
  // creating a file fails, with EROFS, whose text ends in "os error 30".
  const base::FileFaults read_only{
      [](base::FileStep step) { return step == base::FileStep::create ? EROFS : 0; }};
  EXPECT_EQ(
      json::encode_compact(sims3_install_mod(mods_, log_, std::nullopt, {.files = &read_only})),
      R"({"kind":"copyFailed","reason":"拷贝 UboSims3.package 失败：Read-only file system (os error 30)。游戏开着的话，关掉游戏再试"})");
  EXPECT_EQ(ubo::testing::file_tree(user), before);
}

TEST_F(Sims3Test, TheShippedPackageAndTheManualInstall) {
  const std::string missing = "找不到随包分发的 UboSims3.package（resources/mods/sims3/）";
  // Folds success and failure into one string; the "error " prefix keeps a failure from being
  // mistaken for an encoded answer.
  auto manual = [this] {
    auto info = sims3_manual_install(mods_);
    return info ? json::encode_compact(*info) : "error " + info.error();
  };
  const std::string package =
      json::to_compact(json::Value((shipped_ / "UboSims3.package").string()));
  EXPECT_EQ(manual(), R"({"package":)" + package + R"(,"packagesDir":null})");
  const fs::path user = sims3_user();
  EXPECT_EQ(manual(), R"({"package":)" + package + R"(,"packagesDir":)" +
                          json::to_compact(json::Value((user / "Mods" / "Packages").string())) +
                          "}");
  EXPECT_FALSE(fs::exists(user / "Mods"));  // neither made nor tested

  // The development folders, in order, when the resource folder has none.
  fs::remove_all(shipped_);
  mods_.development_dir = dir_ / "src" / "launcher";
  // The folder must really exist, because the system resolves the ".." parts of the prebuilt path
  // by walking through it.
  fs::create_directories(*mods_.development_dir);
  EXPECT_EQ(manual(), "error " + missing);
  EXPECT_EQ(install(),
            R"({"kind":"copyFailed","reason":)" + json::to_compact(json::Value(missing)) + "}");
  const fs::path prebuilt = dir_ / "UBO_SIMS3" / "prebuilt" / "UboSims3.package";
  file(prebuilt, "prebuilt");
  // Paths are compared by their parts and not by the file they lead to, so the expected value
  // keeps both ".." parts; comparing with prebuilt would fail although it is the same file.
  EXPECT_EQ(locate_sims3_package(mods_).value(), mods_.development_dir.value() / ".." / ".." /
                                                     "UBO_SIMS3" / "prebuilt" / "UboSims3.package");
  // The prebuilt package is still in place, so finding this one shows that pack-mods is preferred.
  const fs::path pack = *mods_.development_dir / "pack-mods" / "sims3" / "UboSims3.package";
  file(pack, "pack");
  EXPECT_EQ(locate_sims3_package(mods_).value(), pack);
  EXPECT_EQ(install(), R"({"kind":"ok","installed":["UboSims3.package"]})");
  EXPECT_EQ(slurp(user / "Mods" / "Packages" / "UboSims3.package"), "pack");
}

}  // namespace
}  // namespace ubo::games
