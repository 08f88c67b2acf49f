#include "games/minecraft/folder_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "games/games_fixture.h"

namespace ubo::games::minecraft {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

class FolderWalkTest : public ubo::games::testing::GamesTest {
 protected:
  fs::path folder(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }
  Paths walk(const fs::path& root, unsigned levels, std::size_t& budget) {
    Paths found;
    walk_for_minecraft_dirs(root, levels, budget, found);
    return found;
  }
};

TEST_F(FolderWalkTest, LevelsNamesLinksAndPacks) {
  const fs::path r = dir_ / "r";
  folder(r / "a" / "b" / "c" / ".minecraft");
  folder(r / "a" / "b" / "c" / "d" / ".minecraft");  // one level too deep
  folder(r / "a" / ".Minecraft");                    // any letter case
  folder(r / "pack" / ".minecraft");                 // beside mmc-pack.json: the pack
  file(r / "pack" / "mmc-pack.json", "{}");
  folder(r / "pack" / "sub" / ".minecraft");               // .minecraft is not entered, pack is
  folder(r / "pack" / ".minecraft" / "x" / ".minecraft");  // inside a .minecraft: not seen
  for (const char* skipped :
       {"$Recycle.Bin", ".git", "Node_Modules", "Program Files (x86)", "AppData", "steamapps"})
    folder(r / skipped / ".minecraft");
  file(r / "plain" / ".minecraft", "a file is no folder");
  folder(dir_ / "elsewhere" / ".minecraft");
  fs::create_directory_symlink(dir_ / "elsewhere", r / "link");  // not entered
  folder(r / "l2");
  fs::create_directory_symlink(dir_ / "elsewhere" / ".minecraft",
                               r / "l2" / ".minecraft");  // not found
  fs::create_directory_symlink(r, r / "a" / "loop");      // back to an ancestor

  std::size_t budget = walk_budget;
  const Paths found = walk(r, user_folder_levels, budget);
  EXPECT_EQ(found, (Paths{r / "a" / ".Minecraft", r / "a" / "b" / "c" / ".minecraft", r / "pack",
                          r / "pack" / "sub" / ".minecraft"}));
  // r, a, a/b, a/b/c, l2, pack, pack/sub, plain
  EXPECT_EQ(budget, walk_budget - 8);

  budget = walk_budget;
  EXPECT_EQ(walk(r, 3, budget),
            (Paths{r / "a" / ".Minecraft", r / "pack", r / "pack" / "sub" / ".minecraft"}));
}

TEST_F(FolderWalkTest, TheBudgetEndsTheWalk) {
  const fs::path r = dir_ / "r";
  for (const char* name : {"a", "b", "c"}) folder(r / name / ".minecraft");
  std::size_t budget = 3;  // r, a, b
  EXPECT_EQ(walk(r, 4, budget), (Paths{r / "a" / ".minecraft", r / "b" / ".minecraft"}));
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(walk(r, 4, budget), Paths{});

  budget = 10;
  EXPECT_EQ(walk(dir_ / "missing", 4, budget), Paths{});
  EXPECT_EQ(budget, 9u);  // a folder that cannot be listed costs one listing
  EXPECT_EQ(walk(r, 0, budget), Paths{});
  EXPECT_EQ(budget, 9u);
}

TEST_F(FolderWalkTest, RootsUserFoldersAndTheKeptResult) {
  const fs::path docs = folder(documents() / "Games" / ".minecraft").parent_path().parent_path();
  const fs::path drive = dir_ / "drive";
  folder(drive / "a" / "b" / ".minecraft");
  folder(drive / "a" / "b" / "c" / ".minecraft");  // three levels for a drive
  // Roots that are no folder cost nothing; one walked already is not walked again.
  EXPECT_EQ(walk_minecraft_roots({dir_ / "none", docs, docs.string() + "/"}, {drive, drive}),
            (Paths{docs / "Games" / ".minecraft", drive / "a" / "b" / ".minecraft"}));

  // The user folders: known folders, the profile's, OneDrive's.
  env_.set("XDG_DESKTOP_DIR", (dir_ / "desk").string())
      .set("XDG_DOWNLOAD_DIR", (dir_ / "down").string())
      .set("OneDrive", (dir_ / "od").string());
  const fs::path home = dir_ / "home";
  EXPECT_EQ(walk_user_folders(),
            (Paths{dir_ / "desk", dir_ / "down", documents(), home / "Desktop", home / "Downloads",
                   home / "Documents", dir_ / "od" / "Desktop", dir_ / "od" / "Documents",
                   dir_ / "od" / "桌面", dir_ / "od" / "文档"}));

  env_.set("UBO_DRIVE_ROOTS", drive.string());
  const Paths first = walked_minecraft_dirs(true);
  EXPECT_EQ(first, (Paths{docs / "Games" / ".minecraft", drive / "a" / "b" / ".minecraft"}));
  folder(dir_ / "od" / "桌面" / ".minecraft");
  EXPECT_EQ(walked_minecraft_dirs(false), first);  // a quick run reuses the last walk
  const Paths second = walked_minecraft_dirs(true);
  EXPECT_EQ(second.size(), 3u);
  EXPECT_EQ(second.back(), drive / "a" / "b" / ".minecraft");
  EXPECT_EQ(walked_minecraft_dirs(false), second);
}

TEST_F(FolderWalkTest, AFolderWhoseNameIsNotUtf8IsPassedOver) {
  const fs::path r = dir_ / "r";
  folder(r / "\xff\xfe" / ".minecraft");           // not entered, and no listing spent on it
  folder(r / "games\xff" / ".minecraft");          // the same for a name with one bad byte
  folder(r / "\xc3\xa9t\xc3\xa9" / ".minecraft");  // "été" is UTF-8: walked
  folder(r / "a" / "\xff.minecraft");              // not a ".minecraft", and not entered
  folder(r / "b" / ".minecraft");
  std::size_t budget = walk_budget;
  EXPECT_EQ(walk(r, user_folder_levels, budget),
            (Paths{r / "b" / ".minecraft", r / "\xc3\xa9t\xc3\xa9" / ".minecraft"}));
  EXPECT_EQ(budget, walk_budget - 4);  // r, a, b, été

  // Neither a file nor a folder, whatever its kind.
  file(r / "c" / "\xfe-file");
  int odd = 0;
  for (const fs::path& listed : {r, r / "c"}) {
    auto entries = base::list_folder(listed);
    ASSERT_TRUE(entries);
    for (const auto& entry : *entries) {
      if (base::is_valid_utf8(entry.name)) continue;
      SCOPED_TRACE(entry.name);
      ++odd;
      EXPECT_FALSE(is_entry_of_kind(entry, true));
      EXPECT_FALSE(is_entry_of_kind(entry, false));
    }
  }
  EXPECT_EQ(odd, 3);
}

TEST_F(FolderWalkTest, EntryKindsAndListings) {
  folder(dir_ / "l" / "b-folder");
  file(dir_ / "l" / "a-file");
  fs::create_directory_symlink(dir_ / "l" / "b-folder", dir_ / "l" / "c-link");
  ASSERT_EQ(::mkfifo((dir_ / "l" / "d-fifo").c_str(), 0600), 0);
  auto entries = base::list_folder(dir_ / "l");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 4u);
  const std::pair<bool, bool> kinds[] = {
      {true, false}, {false, true}, {false, false}, {true, false}};
  for (std::size_t i = 0; i < entries->size(); ++i) {
    SCOPED_TRACE((*entries)[i].name);
    EXPECT_EQ(is_entry_of_kind((*entries)[i], true), kinds[i].first);
    EXPECT_EQ(is_entry_of_kind((*entries)[i], false), kinds[i].second);
  }
  EXPECT_EQ((*entries)[0].name, "a-file");
  EXPECT_EQ((*entries)[2].name, "c-link");
  EXPECT_FALSE(base::list_folder(dir_ / "l" / "a-file"));
}

}  // namespace
}  // namespace ubo::games::minecraft
