/*
 * Builds Steam folders under dir_ and checks how they are found and read. The registry's SteamPath
 * gives the root, the root's libraryfolders.vdf adds further libraries, and the game lookups try
 * those libraries in order, accepting a game folder by a file or folder inside it. The Documents
 * lookup depends on environment variables alone, so its test sets or unsets all of them for each
 * case.
 */
#include "games/steam.h"

#include <gtest/gtest.h>

#include "games/games_fixture.h"

namespace ubo::games {
namespace {

using testing::GamesTest;
namespace fs = std::filesystem;

class SteamTest : public GamesTest {};

TEST_F(SteamTest, LibraryFoldersFileLines) {
  const fs::path root = dir_ / "steam";
  struct Case {
    const char* name;
    std::string vdf;
    std::vector<fs::path> libraries;  // after the root
  };
  // The C++ literal's four backslashes are two in the file and one in the expected path. Blank
  // quoted pieces are passed over from the end, so "/lib one" wins over "  " and keeps its inner
  // space.
  const Case cases[] = {
      {"tabs and doubled backslashes",
       "\"libraryfolders\"\r\n{\r\n\t\"0\"\r\n\t{\r\n\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\r\n",
       {"D:\\SteamLibrary"}},
      {"key case matters", "\t\t\"Path\"\t\t\"/x\"\n", {}},
      {"a longer key does not count", "\t\t\"pathx\"\t\t\"/x\"\n", {}},
      {"other keys are ignored", "\t\t\"label\"\t\t\"/x\"\n\t\"contentid\"\t\"/y\"\n", {}},
      {"file order, duplicates kept",
       "\"path\" \"/a\"\n  \"path\" \"/b\"\n\"path\" \"/a\"\n",
       {"/a", "/b", "/a"}},
      {"the last quoted piece that is not blank",
       "\"path\"  \"/lib one\"  \"  \" \n",
       {"/lib one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file(root / "steamapps" / "libraryfolders.vdf", c.vdf);
    // The root is a library itself and comes first, even when the file names none.
    std::vector<fs::path> expected{root};
    expected.insert(expected.end(), c.libraries.begin(), c.libraries.end());
    EXPECT_EQ(steam_library_dirs(root), expected);
  }
  // Unreadable forms: missing, a folder, not UTF-8.
  fs::remove(root / "steamapps" / "libraryfolders.vdf");
  EXPECT_EQ(steam_library_dirs(root), std::vector<fs::path>{root});
  fs::create_directories(root / "steamapps" / "libraryfolders.vdf");
  EXPECT_EQ(steam_library_dirs(root), std::vector<fs::path>{root});
  fs::remove(root / "steamapps" / "libraryfolders.vdf");
  // The line is well formed except for byte 0xFF, which UTF-8 never contains, so the encoding
  // alone costs the entry.
  file(root / "steamapps" / "libraryfolders.vdf", "\"path\" \"/a\xff\"\n");
  EXPECT_EQ(steam_library_dirs(root), std::vector<fs::path>{root});
}

TEST_F(SteamTest, GameLookupsSearchTheLibrariesInOrder) {
  EXPECT_FALSE(steam_root_from_registry());
  EXPECT_FALSE(find_terraria_game_dir());  // no Steam key: nothing is read

  const fs::path root = dir_ / "steam", second = dir_ / "lib2", third = dir_ / "lib3";
  // Must come after the two checks above, which need a registry without Steam.
  register_steam(root);
  EXPECT_EQ(steam_root_from_registry(), root);
  file(root / "steamapps" / "libraryfolders.vdf",
       "\"path\" \"" + second.string() + "\"\n\"path\" \"" + third.string() + "\"\n");
  const fs::path common2 = second / "steamapps" / "common",
                 common3 = third / "steamapps" / "common";
  file(common2 / "Terraria" / "Terraria.exe");
  file(common3 / "Terraria" / "Terraria.exe");
  // Both libraries hold the game; lib2 wins because the file lists it first.
  EXPECT_EQ(find_terraria_game_dir(), common2 / "Terraria");

  // bg3.exe must be a file; a folder of that name does not count.
  fs::create_directories(common2 / "Baldurs Gate 3" / "bin" / "bg3.exe");
  file(common3 / "Baldurs Gate 3" / "bin" / "bg3.exe");
  // A failed check in lib2 does not end the search: it goes on to lib3.
  EXPECT_EQ(find_bg3_game_dir(), common3 / "Baldurs Gate 3");

  file(common3 / "Don't Starve Together" / "version.txt");
  EXPECT_EQ(find_dst_game_dir(), common3 / "Don't Starve Together");
  file(common3 / "Stardew Valley" / "StardewValley.exe");
  EXPECT_EQ(find_stardew_game_dir(), common3 / "Stardew Valley");
  file(common2 / "tModLoader" / "tModLoader-Logs");  // a file, not the folder
  fs::create_directories(common3 / "tModLoader" / "tModLoader-Logs");
  EXPECT_EQ(find_tmodloader_game_dir(), common3 / "tModLoader");
  // This game lies in the root's own library, which the file does not list.
  file(root / "steamapps" / "common" / "The Sims 3" / "Game" / "Bin" / "TS3W.exe");
  EXPECT_EQ(steam_match_sims3(steam_library_dirs(root)),
            root / "steamapps" / "common" / "The Sims 3");
  // A given folder name replaces the default one, so the Stardew Valley copy in lib3 is not a
  // fallback.
  EXPECT_FALSE(find_stardew_game_dir("Stardew Valley 2"));
}

TEST_F(SteamTest, ASteamPathThatIsNotTextCountsAsAbsent) {
  // The value has the right name but is a number, so only its type can make the lookup fail.
  put(dir_ / "registry.json", R"({"keys":[{"root":"HKCU","path":"Software\\Valve\\Steam",
      "values":[{"name":"SteamPath","type":"REG_DWORD","data":1}]}]})");
  env_.set("UBO_REGISTRY_FILE", (dir_ / "registry.json").string());
  EXPECT_FALSE(steam_root_from_registry());
}

TEST_F(SteamTest, DocumentsCandidates) {
  const fs::path profile = dir_ / "profile";
  struct Case {
    const char* name;
    std::optional<fs::path> known;  // XDG_DOCUMENTS_DIR; none: no HOME either
    std::optional<fs::path> userprofile;
    std::vector<fs::path> expected;
  };
  // With the known folder at profile/Documents the list reads Documents, OneDrive, Documents. The
  // equal entries are not adjacent, so both stay, whereas a known folder equal to the OneDrive one
  // sits next to it and is merged.
  const Case cases[] = {
      {"known folder only", documents(), std::nullopt, {documents()}},
      {"known, OneDrive, profile",
       documents(),
       profile,
       {documents(), profile / "OneDrive" / "Documents", profile / "Documents"}},
      {"known folder is the OneDrive one",
       profile / "OneDrive" / "Documents",
       profile,
       {profile / "OneDrive" / "Documents", profile / "Documents"}},
      {"only neighbours are merged",
       profile / "Documents",
       profile,
       {profile / "Documents", profile / "OneDrive" / "Documents", profile / "Documents"}},
      {"nothing at all", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings last from one case to the next, so both branches must write the same variables.
    if (c.known) {
      env_.set("HOME", (dir_ / "home").string()).set("XDG_DOCUMENTS_DIR", c.known->string());
    } else {
      env_.unset("HOME").unset("XDG_DOCUMENTS_DIR");
    }
    if (c.userprofile)
      env_.set("USERPROFILE", c.userprofile->string());
    else
      env_.unset("USERPROFILE");
    EXPECT_EQ(documents_dir_candidates(), c.expected);
  }
}

}  // namespace
}  // namespace ubo::games
