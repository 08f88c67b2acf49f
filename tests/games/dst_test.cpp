/*
 * Checks how a version is read from a mod's modinfo text, how the game folder is found, and how an
 * install replaces the mod's folder as a whole. The fixture plants a shipped folder and, where a
 * test asks for it, a Steam copy of the game; answers are compared as compact JSON and folders as
 * maps from path to content. The rule behind most tests is that mods/UboDST holds either the
 * complete old folder or the complete new one, whichever step fails or is cut off, and that its
 * neighbours stay as they were.
 */
#include "games/dst.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/json_record.h"
#include "base/tree_snapshot.h"
#include "games/games_fixture.h"
#include "games/install_crash.h"

namespace ubo::games {
namespace {

using testing::GamesTest;
using Tree = std::map<std::string, std::string>;
namespace fs = std::filesystem;

// The first line that begins with a lower-case "version" after any blanks decides, and its value
// is what stands between its first two double quotes. If that line has no such pair, the result is
// nullopt and later lines are not tried.
TEST(DstModinfoTest, TheVersionLine) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // Just the beginning of the word is compared, which is why version_compatible gives "7". An
  // empty value is an empty string and not nullopt, and a quote left open is not closed by one on
  // the next line.
  const Case cases[] = {
      {"plain", "name = \"UBO\"\nversion = \"1.4.2\"\n", "1.4.2"},
      {"single quotes, even with a later double-quoted line",
       "version = '1.0'\nversion = \"2.0\"\n", std::nullopt},
      {"a comment with more quotes", "version = \"1.2.3\" -- was \"1.2.2\"\n", "1.2.3"},
      {"tabs and blanks around", "\t  version\t=\t\"2.0.1\"\t \n", "2.0.1"},
      {"CRLF", "name = \"x\"\r\nversion = \"3.1\"\r\nauthor = \"y\"\r\n", "3.1"},
      {"no line end after the last", "version = \"4\"", "4"},
      {"empty value", "version = \"\"\n", ""},
      {"one quote only", "version = \"5\nversion = \"6\"\n", std::nullopt},
      {"a longer word", "version_compatible = \"7\"\n", "7"},
      {"a capital V", "Version = \"8\"\n", std::nullopt},
      {"not at the start", "-- version = \"9\"\nlocal version = \"10\"\n", std::nullopt},
      {"no version line", "name = \"UBO\"\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dst_modinfo_version(c.text), c.expected);
  }
}

class DstTest : public GamesTest {
 protected:
  // No Steam is registered here, so a test has no game to find until it calls steam_game or passes
  // a path.
  void SetUp() override {
    GamesTest::SetUp();
    shipped_ = dir_ / "resources" / "mods" / "dst" / "UboDST";
    // These 31 bytes and the 8 of main.lua make up the size of 39 that detection reports after an
    // install.
    file(shipped_ / "modinfo.lua", "name = \"UBO\"\nversion = \"1.4.2\"\n");
    file(shipped_ / "scripts" / "main.lua", "print(1)");
    mods_.resource_dir = dir_ / "resources";
  }
  // The Steam copy, with the given marker of a game folder.
  fs::path steam_game(const std::string& marker = "bin64/dontstarve_steam_x64.exe") {
    register_steam(dir_ / "steam");
    const fs::path game = dir_ / "steam" / "steamapps" / "common" / "Don't Starve Together";
    file(game / marker);
    return game;
  }
  std::string detect(std::optional<std::string> override_dir = std::nullopt) {
    return json::encode_compact(dst_detect(override_dir));
  }
  // A null `faults` lets the folder steps run undisturbed; otherwise the hook may fail single
  // steps of the copy and the swap.
  std::string install(std::optional<std::string> path = std::nullopt,
                      const base::TreeFaults* faults = nullptr) {
    return json::encode_compact(dst_install_mod(mods_, path, {.folders = faults}));
  }
  // Builds a detection answer from the escaped folder and a tail. The tail has to begin with a
  // comma and close the object.
  static std::string found(const fs::path& game, const std::string& rest) {
    return R"({"gameDir":)" + json::to_compact(json::Value(game.string())) + rest;
  }

  fs::path shipped_;
  ShippedMods mods_;
};

constexpr const char* nothing_found =
    R"({"gameDir":null,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})";
// A tail for found(), not an answer of its own: it applies when the game is there but the mod is
// not.
constexpr const char* not_installed =
    R"(,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})";

// A given path that does not exist sends detection on to Steam, which is not there either.
TEST_F(DstTest, WithoutSteamNothingIsFound) {
  EXPECT_EQ(detect(), nothing_found);
  EXPECT_EQ(detect((dir_ / "missing").string()), nothing_found);
  EXPECT_EQ(install(), R"({"kind":"gameNotFound"})");
}

TEST_F(DstTest, DetectInstallDetect) {
  const fs::path game = steam_game("version.txt");  // version.txt alone makes a game folder
  EXPECT_EQ(detect(), found(game, not_installed));
  EXPECT_EQ(install(), R"({"kind":"ok","installed":["UboDST"]})");
  const fs::path mod = game / "mods" / "UboDST";
  EXPECT_EQ(ubo::testing::file_tree(mod),
            (Tree{{"modinfo.lua", "name = \"UBO\"\nversion = \"1.4.2\"\n"},
                  {"scripts", "/"},
                  {"scripts/main.lua", "print(1)"}}));
  // The two files get different times, so the expected 1700000000 shows that the newest file
  // counts, not modinfo.lua or the folder itself.
  set_mtime(mod / "scripts" / "main.lua", 1'700'000'000);
  set_mtime(mod / "modinfo.lua", 1'600'000'000);
  EXPECT_EQ(
      detect(),
      found(
          game,
          R"(,"alreadyInstalled":true,"installedModVersion":"1.4.2","installedModSize":39,"installedModTime":1700000000})"));
}

TEST_F(DstTest, AGivenFolderThatExistsIsTakenUncheckedByDetectButNotByInstall) {
  const fs::path steam = steam_game();
  const fs::path picked = dir_ / "picked";
  fs::create_directories(picked);
  // The folder is empty, yet detection reports it, since existing is enough for a given path.
  EXPECT_EQ(detect(picked.string()), found(picked, not_installed));
  EXPECT_EQ(install(picked.string()), R"({"kind":"gameNotFound"})");
  EXPECT_FALSE(fs::exists(picked / "mods"));
  EXPECT_FALSE(fs::exists(steam / "mods"));  // a given path is never replaced by Steam's
  // A path that does not exist falls back to Steam.
  EXPECT_EQ(detect((dir_ / "missing").string()), found(steam, not_installed));
  // With an executable in place the same path passes the install's check. This is a different
  // marker from the one steam_game uses, so either kind identifies the game.
  file(picked / "bin" / "dontstarve_steam.exe");
  EXPECT_EQ(install(picked.string()), R"({"kind":"ok","installed":["UboDST"]})");
  EXPECT_TRUE(fs::exists(picked / "mods" / "UboDST" / "modinfo.lua"));
}

TEST_F(DstTest, WhatStandsAtTheModsPlace) {
  const fs::path game = steam_game();
  const fs::path mod = game / "mods" / "UboDST";
  // An empty folder: no size to speak of, no file time, no version.
  fs::create_directories(mod / "empty");
  // The size is 0 because the folder could be summed up, while the time is null because there was
  // no file to take it from.
  EXPECT_EQ(
      detect(),
      found(
          game,
          R"(,"alreadyInstalled":true,"installedModVersion":null,"installedModSize":0,"installedModTime":null})"));
  // A file: present, nothing else; an install does not delete it.
  fs::remove_all(mod);
  file(mod, "mine");
  EXPECT_EQ(
      detect(),
      found(
          game,
          R"(,"alreadyInstalled":true,"installedModVersion":null,"installedModSize":null,"installedModTime":null})"));
  EXPECT_EQ(
      install(),
      R"j({"kind":"copyFailed","reason":"无法清理旧的 UboDST: Not a directory (os error 20)"})j");
  // A plain file at this place may be the user's own, so the install gives up with an error and
  // leaves it alone.
  EXPECT_EQ(slurp(mod), "mine");
  // A modinfo.lua that is not UTF-8 gives no version.
  fs::remove(mod);
  file(mod / "modinfo.lua", "version = \"\xff\"\n");
  // The unreadable version does not hide the file's 14 bytes. Only a part of the answer is
  // searched for, because the file's time is the moment of the test.
  EXPECT_NE(detect().find(R"("installedModVersion":null,"installedModSize":14,)"),
            std::string::npos)
      << detect();
}

// Plants a stale file, an additional folder and a changed modinfo.lua in the installed mod. All of
// them must go, which copying over the old folder would not achieve.
TEST_F(DstTest, ASecondInstallLeavesExactlyTheShippedFolder) {
  const fs::path game = steam_game();
  ASSERT_EQ(install(), R"({"kind":"ok","installed":["UboDST"]})");
  const fs::path mod = game / "mods" / "UboDST";
  const Tree first = ubo::testing::file_tree(mod);
  file(mod / "scripts" / "stale.lua", "old");
  file(mod / "extra" / "left.txt", "old");
  file(mod / "modinfo.lua", "version = \"0.1\"\n");
  ASSERT_EQ(install(), R"({"kind":"ok","installed":["UboDST"]})");
  EXPECT_EQ(ubo::testing::file_tree(mod), first);
  // The shipped folder is copied and not moved, so it must still be complete for the next install.
  EXPECT_EQ(ubo::testing::file_tree(shipped_), first);
}

TEST_F(DstTest, FailuresNameTheirStep) {
  const fs::path game = steam_game();
  const fs::path mods = game / "mods";
  struct Case {
    const char* name;
    std::function<void()> make;
    const base::TreeFaults* faults;
    std::string reason;
  };
  // The old folder cannot be replaced: the running game holds it.
  const base::TreeFaults swap_fails{[](base::TreeStep step, const fs::path&) {
    return step == base::TreeStep::rename ? EBUSY : 0;
  }};
  int files = 0;
  // Counts copied files and fails the second, so one file is already in the new folder and has to
  // be cleaned up. The counter is not reset between cases, so only one case can use this hook: a
  // later one would start beyond 2 and never fail.
  const base::TreeFaults second_file_fails{[&files](base::TreeStep step, const fs::path&) {
    return step == base::TreeStep::copy_file && ++files == 2 ? EIO : 0;
  }};
  // A mods folder on a read-only disk: the new folder cannot be made beside the old one.
  const base::TreeFaults read_only{[](base::TreeStep step, const fs::path&) {
    return step == base::TreeStep::create_folder ? EROFS : 0;
  }};
  // A write of the new folder fails: its place in the mod folder is named.
  const base::TreeFaults write_fails{[](base::TreeStep step, const fs::path& path) {
    return step == base::TreeStep::write && path.filename() == "main.lua" ? ENOSPC : 0;
  }};
  // The paths in the reasons differ by step. A file that cannot be copied is named by its shipped
  // path, one that cannot be written by its final place under mods, not by the temporary folder it
  // was being written to.
  const std::vector<Case> cases = {
      {"nothing shipped", [&] { fs::remove_all(dir_ / "resources"); }, nullptr,
       "找不到随包分发的 mod 源文件（resources/mods/dst）"},
      {"a file named mods", [&] { file(mods, "x"); }, nullptr,
       "无法创建 mods 目录: Not a directory (os error 20)"},
      {"the shipped folder lacks UboDST", [&] { fs::remove_all(shipped_); }, nullptr,
       "缺少 mod 源文件夹: UboDST"},
      {"the old folder cannot be replaced", [&] { file(mods / "UboDST" / "modinfo.lua", "old"); },
       &swap_fails, "无法清理旧的 UboDST: Device or resource busy (os error 16)"},
      {"the new folder cannot be made", [&] { file(mods / "UboDST" / "modinfo.lua", "old"); },
       &read_only,
       "拷贝 UboDST 失败: " + (mods / "UboDST").string() + ": Read-only file system (os error 30)"},
      {"the new folder cannot be made where there was none", [] {}, &read_only,
       "拷贝 UboDST 失败: " + (mods / "UboDST").string() + ": Read-only file system (os error 30)"},
      {"a file of the new folder cannot be written",
       [&] { file(mods / "UboDST" / "modinfo.lua", "old"); }, &write_fails,
       "拷贝 UboDST 失败: " + (mods / "UboDST" / "scripts" / "main.lua").string() +
           ": No space left on device (os error 28)"},
      {"the copy fails at its second file", [&] { file(mods / "UboDST" / "modinfo.lua", "old"); },
       &second_file_fails,
       "拷贝 UboDST 失败: " + (shipped_ / "scripts" / "main.lua").string() +
           ": Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case may have turned mods into a file or removed the shipped folder, so both are built
    // anew before the next one.
    fs::remove_all(mods);
    fs::remove_all(dir_ / "resources");
    file(shipped_ / "modinfo.lua", "version = \"1\"\n");
    file(shipped_ / "scripts" / "main.lua", "print(1)");
    c.make();
    // Makes the folder ahead of the snapshot, so that an install creating it does not count as a
    // change. In the case where mods is a file, that file exists and stays.
    if (!fs::exists(mods)) fs::create_directories(mods);
    const Tree before = ubo::testing::file_tree(game);
    EXPECT_EQ(install(std::nullopt, c.faults),
              R"({"kind":"copyFailed","reason":)" + json::to_compact(json::Value(c.reason)) + "}");
    // The old folder, if any, stays as it was, and nothing is left beside it.
    EXPECT_EQ(ubo::testing::file_tree(game), before);
  }
}

TEST_F(DstTest, AKillAtAnyStepLeavesTheOldFolderOrTheNewOneAndTheNextInstallCompletesIt) {
  const fs::path game = steam_game();
  const fs::path mods = game / "mods";
  // Has a file that the new folder lacks and different contents in the shared ones, so any mixture
  // of the two is equal to neither.
  const Tree old_mod{{"modinfo.lua", "version = \"0.9\"\n"},
                     {"old.lua", "only in the old release"},
                     {"scripts", "/"},
                     {"scripts/main.lua", "print(0)"}};
  const Tree new_mod = ubo::testing::file_tree(shipped_);
  auto plant_old = [&] {
    fs::remove_all(mods);
    // The map is sorted, so a folder comes before the files in it; "/" as content marks the
    // folder.
    for (const auto& [rel, bytes] : old_mod)
      if (bytes == "/")
        fs::create_directories(mods / "UboDST" / rel);
      else
        file(mods / "UboDST" / rel, bytes);
    file(mods / "workshop-1" / "modinfo.lua", "another mod");
  };
  // The expected content of the whole mods folder, not just of the mod, so a temporary folder left
  // behind by a cut-off install would be noticed.
  Tree installed{{"UboDST", "/"}, {"workshop-1", "/"}, {"workshop-1/modinfo.lua", "another mod"}};
  for (const auto& [rel, bytes] : new_mod) installed["UboDST/" + rel] = bytes;

  const auto runs = testing::cut_off_at_every_step({
      .plant_old = plant_old,
      .install =
          [&](const InstallFaults& faults) {
            return dst_install_mod(mods_, std::nullopt, faults).kind == InstallResult::Kind::ok;
          },
      .is_old =
          [&] {
            const Tree mod = ubo::testing::file_tree(mods / "UboDST");
            // Whole trees are compared because a half-copied or half-deleted folder is exactly
            // what must not appear.
            EXPECT_TRUE(mod == old_mod || mod == new_mod) << ::testing::PrintToString(mod);
            EXPECT_EQ(slurp(mods / "workshop-1" / "modinfo.lua"), "another mod");
            return mod == old_mod;
          },
      .install_again =
          [&] {
            ASSERT_EQ(install(), R"({"kind":"ok","installed":["UboDST"]})");
            // The next install must also clear away what the cut-off one left beside the mod.
            EXPECT_EQ(ubo::testing::file_tree(mods), installed);
          },
  });
  EXPECT_EQ(ubo::testing::file_tree(mods), installed);
  EXPECT_GT(runs.old_seen, 1);
  EXPECT_GT(runs.new_seen, 0);
}

// The resource folder is still configured but gone from the disk, so the search has to move on to
// the development tree.
TEST_F(DstTest, TheDevelopmentTreeServesWhenTheResourceFolderHasNoMod) {
  const fs::path game = steam_game();
  fs::remove_all(dir_ / "resources");
  const fs::path tree = dir_ / "tree";
  file(tree / "resources" / "mods" / "dst" / "UboDST" / "modinfo.lua", "version = \"dev\"\n");
  mods_.development_dir = tree;
  // The source is the folder that contains UboDST, not UboDST itself.
  EXPECT_EQ(locate_dst_mod_source(mods_).value(), tree / "resources" / "mods" / "dst");
  EXPECT_EQ(install(), R"({"kind":"ok","installed":["UboDST"]})");
  EXPECT_EQ(dst_detect(std::nullopt).installed_mod_version, "dev");
}

// Opening a FIFO for reading normally waits for a writer, and here none ever comes, so a careless
// read would hang the test. The mod still counts as installed, without a version, and the FIFO
// adds nothing to the size.
TEST_F(DstTest, AFifoAsModinfoNeverBlocksADetect) {
  const fs::path game = steam_game();
  fs::create_directories(game / "mods" / "UboDST");
  ASSERT_EQ(::mkfifo((game / "mods" / "UboDST" / "modinfo.lua").c_str(), 0600), 0);
  const auto result = dst_detect(std::nullopt);
  EXPECT_TRUE(result.already_installed);
  EXPECT_FALSE(result.installed_mod_version);
  EXPECT_EQ(result.installed_mod_size, 0u);
}

}  // namespace
}  // namespace ubo::games
