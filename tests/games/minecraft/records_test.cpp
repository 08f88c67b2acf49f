/*
 * Pins the JSON text of the Minecraft instance and sync records byte for byte, so a moved, renamed
 * or added key fails here, then checks the folder helpers on plain path strings. The last three
 * tests walk tables of an input path and its expected result, with the path as trace so that a
 * failure names its row.
 */
#include "games/minecraft/records.h"

#include <gtest/gtest.h>

#include <string>

namespace ubo::games::minecraft {
namespace {

TEST(McRecordsTest, InstanceListAndSyncReportKeyOrders) {
  McInstance known{"/games/MC/.minecraft", "MC", McFit::yes, "neoforge", "1.21.1", "1.4.2"};
  // Absent optionals are written as null here, not dropped, so a reader finds the same six keys
  // for a known and an unknown setup.
  McInstance unknown{"/games/other", "other", McFit::unknown, {}, {}, {}};
  EXPECT_EQ(
      json::encode_compact(known),
      R"({"dir":"/games/MC/.minecraft","name":"MC","fit":"yes","loader":"neoforge","mcVersion":"1.21.1","uboVersion":"1.4.2"})");
  EXPECT_EQ(
      json::encode_compact(unknown),
      R"({"dir":"/games/other","name":"other","fit":"unknown","loader":null,"mcVersion":null,"uboVersion":null})");

  McInstanceList list{{known, McInstance{"/x", "x", McFit::no, "forge", {}, {}}}, "[1.21.1,1.22)"};
  // The delimiter j is needed because the range text ends in a parenthesis followed by a quote,
  // which would close a plain raw string too early.
  EXPECT_EQ(
      json::encode_compact(list),
      R"j({"instances":[{"dir":"/games/MC/.minecraft","name":"MC","fit":"yes","loader":"neoforge","mcVersion":"1.21.1","uboVersion":"1.4.2"},{"dir":"/x","name":"x","fit":"no","loader":"forge","mcVersion":null,"uboVersion":null}],"needs":"[1.21.1,1.22)"})j");
  EXPECT_EQ(json::encode_compact(McInstanceList{}), R"({"instances":[],"needs":null})");
  EXPECT_EQ(json::encode_pretty(McInstanceList{}), "{\n  \"instances\": [],\n  \"needs\": null\n}");

  // Without values uboVersion stays in the text as null, while updatedFrom and errors leave it
  // altogether.
  McSyncReport quiet{"/g", "g", {}, {}, 0, 0, {}};
  McSyncReport busy{"/g", "g", "1.5.0", "1.4.2", 3, 18446744073709551615ull, {"a", "b"}};
  EXPECT_EQ(json::encode_compact(quiet),
            R"({"dir":"/g","name":"g","uboVersion":null,"skins":0,"pruned":0})");
  EXPECT_EQ(
      json::encode_compact(busy),
      R"({"dir":"/g","name":"g","uboVersion":"1.5.0","updatedFrom":"1.4.2","skins":3,"pruned":18446744073709551615,"errors":["a","b"]})");
}

TEST(McRecordsTest, AFolderThatIsNotUnicodeFailsTheWholeAnswer) {
  // The byte ff cannot occur in UTF-8, so one bad folder fails the list although the first is
  // fine, and removing it makes the list pass.
  McInstanceList list{{McInstance{"/ok", "ok"}, McInstance{"/bad\xff", "bad"}}, {}};
  auto checked = check_dirs_writable(list);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "path contains invalid UTF-8 characters");
  list.instances.pop_back();
  EXPECT_TRUE(check_dirs_writable(list));

  std::vector<McSyncReport> reports{McSyncReport{"/ok"}, McSyncReport{"/b\xc3"}};
  EXPECT_FALSE(check_dirs_writable(reports));
  reports.pop_back();
  EXPECT_TRUE(check_dirs_writable(reports));
}

TEST(McDirKeyTest, SlashesTrailingSeparatorsAndFullLowerCase) {
  // Lower case can lengthen a key: the last letter of the sixth path becomes i plus the combining
  // dot U+0307. A drive root loses its separator too, and a byte that is not UTF-8 becomes U+FFFD.
  const std::pair<const char*, const char*> cases[] = {
      {"C:/Games/MC/", "c:\\games\\mc"},
      {"C:\\Games\\MC", "c:\\games\\mc"},
      {"c:\\games\\mc\\", "c:\\games\\mc"},
      {"C:\\", "c:"},
      {"/home/Ann/.minecraft//", "\\home\\ann\\.minecraft"},
      {"/ÄRGER/ΣΟΦΙΑ/İ", "\\ärger\\σοφια\\i\u0307"},
      {"/a/./b/../C", "\\a\\.\\b\\..\\c"},  // nothing is resolved
      {"/bad\xff/X", "\\bad\uFFFD\\x"},
      {"", ""},
  };
  for (const auto& [path, key] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(mc_dir_key(path), key);
  }
}

TEST(FolderDisplayNameTest, LastPlainNameElseTheWholePath) {
  // A closing separator or single dot is passed over, yet two dots are no plain name, so /Games/..
  // comes back whole.
  const std::pair<const char*, const char*> cases[] = {
      {"/Games/MC/", "MC"},          {"/Games/MC", "MC"},
      {"/Games/MC/.", "MC"},         {"/Games/.minecraft", ".minecraft"},
      {"relative/Name", "Name"},     {"/", "/"},
      {"/Games/..", "/Games/.."},    {".", "."},
      {"/Spiel\xff", "Spiel\uFFFD"},
  };
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(folder_display_name(path), name);
  }
}

TEST(ParentFolderTest, TrailingSeparatorsAndDotsDoNotCount) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a/b/./", "/a"}, {"/a", "/"},
      {"/", "/"},     {"b", ""},       {"", ""},
  };
  for (const auto& [path, parent] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(parent_folder(path), Folder(parent));
  }
}

}  // namespace
}  // namespace ubo::games::minecraft
