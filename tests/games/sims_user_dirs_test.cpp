/*
 * Checks how the user folder of The Sims 3 or The Sims 4 is found, on trees planted for each test.
 * The finders collect candidates below Electronic Arts, rank them by the presence of the mod and
 * then by the time of Options.ini, and return the highest. A folder given by the user is walked
 * upwards instead. The tests go the same way: no folder, candidates, rank, walk, links.
 */
#include "games/sims_user_dirs.h"

#include <gtest/gtest.h>

#include "games/games_fixture.h"

namespace ubo::games {
namespace {

using testing::GamesTest;
namespace fs = std::filesystem;

class SimsUserDirsTest : public GamesTest {
 protected:
  fs::path ea() const { return documents() / "Electronic Arts"; }
  // Sims3Logs.xml makes the folder a candidate; the other two arguments set the two parts of its
  // rank. Without options_time there is no Options.ini at all, which ranks as time 0.
  fs::path sims3_user(const fs::path& parent, const std::string& name,
                      std::optional<std::int64_t> options_time, bool package) {
    const fs::path user = parent / "Electronic Arts" / name;
    file(user / "Sims3Logs.xml");
    if (options_time) {
      file(user / "Options.ini");
      set_mtime(user / "Options.ini", *options_time);
    }
    if (package) file(user / "Mods" / "Packages" / "UboSims3.package");
    return user;
  }
};

TEST_F(SimsUserDirsTest, NoElectronicArtsFolderNoUserFolder) {
  EXPECT_FALSE(find_sims3_user_dir());
  EXPECT_FALSE(find_sims4_user_dir());
  fs::create_directories(documents());
  file(ea());  // a file where the folder should be
  EXPECT_FALSE(find_sims4_user_dir());
}

// One lettered folder per rule, so the two expected lists show exactly which ones qualify. E is
// the only folder with both Sims 4 files as plain files.
TEST_F(SimsUserDirsTest, TheUserFolderTests) {
  file(ea() / "A" / "Sims3LauncherLogFile.log");
  fs::create_directories(ea() / "B" / "Sims3Logs.xml");  // a folder of that name counts
  file(ea() / "C" / "Options.ini");                      // Sims 4 without GameVersion.txt
  file(ea() / "D" / "Options.ini");
  fs::create_directories(ea() / "D" / "GameVersion.txt");  // a folder, not a file
  sims4_user("E");
  file(ea() / "The Sims 4");  // a plain file is never a candidate
  EXPECT_EQ(sims3_user_dir_candidates(), (std::vector<fs::path>{ea() / "A", ea() / "B"}));
  EXPECT_EQ(sims4_user_dir_candidates(), (std::vector<fs::path>{ea() / "E"}));
}

TEST_F(SimsUserDirsTest, TheModBeatsANewerOptionsFileAndTiesGoToTheLaterCandidate) {
  const fs::path profile = dir_ / "profile";
  // This gives the search a second Documents folder, below OneDrive. It exists only in the row
  // that plants something there.
  env_.set("USERPROFILE", profile.string());
  const fs::path onedrive = profile / "OneDrive" / "Documents";
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"the mod wins over a newer Options.ini",
       [&] {
         sims3_user(documents(), "Old", 1'000, true);
         sims3_user(documents(), "New", 2'000, false);
       },
       ea() / "Old"},
      {"newer Options.ini wins",
       [&] {
         sims3_user(documents(), "A", 2'000, false);
         sims3_user(documents(), "B", 1'000, false);
       },
       ea() / "A"},
      {"no Options.ini counts as time 0",
       [&] {
         sims3_user(documents(), "A", 1, false);
         sims3_user(documents(), "B", std::nullopt, false);
       },
       ea() / "A"},
      {"equal keys: the later entry of one folder",
       [&] {
         sims3_user(documents(), "A", std::nullopt, false);
         sims3_user(documents(), "B", std::nullopt, false);
       },
       ea() / "B"},
      {"equal keys: the later Documents candidate",
       [&] {
         sims3_user(documents(), "Z", 5, true);
         sims3_user(onedrive, "A", 5, true);
       },
       onedrive / "Electronic Arts" / "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees go, or "Old" from the first row, with the mod and time 1000, would win the later
    // rows as well.
    fs::remove_all(documents());
    fs::remove_all(profile);
    c.make();
    EXPECT_EQ(find_sims3_user_dir(), c.expected);
  }
}

// "Newer" leads by time until the script is put into "Older"; then {true, 1000} beats {false,
// 2000}.
TEST_F(SimsUserDirsTest, TheSims4RankUsesItsScript) {
  const fs::path older = sims4_user("Older", 1'000);
  sims4_user("Newer", 2'000);
  EXPECT_EQ(find_sims4_user_dir(), ea() / "Newer");
  file(older / "Mods" / "UboSims4" / "UboSims4.ts4script");
  EXPECT_EQ(find_sims4_user_dir(), older);
  EXPECT_EQ(sims4_user_dir_rank(older), (UserDirRank{true, 1'000}));
}

// The walk tests the given folder, its parent and its grandparent. From Mods/UboSims4 the third
// test reaches the user folder; from Mods/UboSims4/sub a fourth would be needed.
TEST_F(SimsUserDirsTest, TheOverrideWalkTestsThreeFolders) {
  const fs::path user = sims4_user("The Sims 4");
  fs::create_directories(user / "Mods" / "UboSims4" / "sub");
  struct Case {
    fs::path given;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {user, user},
      {user / "Mods", user},
      {user / "Mods" / "UboSims4", user},
      {user / "Mods" / "UboSims4/", user},  // a trailing separator is not a level
      {user / "Mods" / "UboSims4" / "sub", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(user_dir_from_override(c.given, is_sims4_user_dir), c.expected);
  }
  // The parent of "/" is "/" again, so the walk has to stop there. The recording predicate shows
  // that it is asked once, not three times.
  std::vector<fs::path> tested;
  user_dir_from_override("/", [&](const fs::path& p) {
    tested.push_back(p);
    return false;
  });
  EXPECT_EQ(tested, std::vector<fs::path>{"/"});

  const fs::path s3 = sims3_user(documents(), "The Sims 3", std::nullopt, false);
  fs::create_directories(s3 / "Mods" / "Packages" / "Sub");
  // Packages lies two levels below the user folder, the furthest the walk can start from.
  EXPECT_EQ(sims3_user_dir_from_override(s3 / "Mods" / "Packages"), s3);
  EXPECT_FALSE(sims3_user_dir_from_override(s3 / "Mods" / "Packages" / "Sub"));
}

// The answer keeps the path through the link, not the folder it leads to, so later paths stay
// below Documents.
TEST_F(SimsUserDirsTest, ALinkedUserFolderIsACandidateUnderItsOwnName) {
  const fs::path real = dir_ / "elsewhere";
  file(real / "Options.ini");
  file(real / "GameVersion.txt");
  fs::create_directories(ea());
  fs::create_directory_symlink(real, ea() / "Linked");
  EXPECT_EQ(find_sims4_user_dir(), ea() / "Linked");
}

}  // namespace
}  // namespace ubo::games
