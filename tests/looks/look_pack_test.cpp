/*
 * Checks the text side of look packs: ids are hashed, manifests are parsed and written, and slot
 * rows are turned into lists of games. No app object or game folder is involved; input comes from
 * literals and from golden files under UBO_LOOKS_FIXTURES. The reader gives either a manifest or
 * an error text, and the writer's output is compared byte for byte. One golden file is used in
 * both directions, so writer and reader are held to the same format.
 */
#include "looks/look_pack.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ubo::looks {
namespace {

// Binary mode keeps the line endings as they are on disk, which a byte-for-byte comparison needs.
// A file that cannot be opened gives an empty string, so the golden comparison fails instead of
// the helper.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(UBO_LOOKS_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AppearanceIdTest, FirstTenHexDigitsOfTheSha1OfTheIdAsGiven) {
  EXPECT_EQ(appearance_id("abc"), "a9993e3647");
  // Over the UTF-8 bytes, no folding or trimming.
  EXPECT_EQ(appearance_id("小爱"), "a0a7993d7f");
  EXPECT_EQ(appearance_id("Abc"), "915858afa2");
  // Several of these differ from "abc" only by case or by one space, so an equal id would mean
  // that folding or trimming had crept in. Each result must also pass check_appearance_id, which
  // ties the maker of ids to their checker.
  for (const char* id : {"小爱", "Abc", "abc ", " abc", "a", "persona-01_x"}) {
    const std::string aid = appearance_id(id);
    EXPECT_TRUE(check_appearance_id(aid)) << id << " " << aid;
    EXPECT_NE(aid, appearance_id("abc")) << id;
  }
  EXPECT_NE(appearance_id("小爱"), appearance_id("小爱 "));
}

TEST(ManifestReaderTest, FieldsAndDefaults) {
  // Only the two required fields are given, so what follows shows the defaults of the others.
  auto m = read_manifest(R"({"format":1,"appearanceId":"a9993e3647"})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->format, 1u);
  EXPECT_EQ(m->appearance_id, "a9993e3647");
  EXPECT_EQ(m->display_name, "");
  EXPECT_EQ(m->exported_at, "");
  EXPECT_EQ(m->games, std::vector<std::string>{});
  EXPECT_EQ(m->imported_at, std::nullopt);
  // An absent importedAt is left out of the output, while empty strings and an empty list are
  // written. The indent is two spaces and no newline follows the last brace.
  EXPECT_EQ(write_manifest(*m),
            "{\n  \"format\": 1,\n  \"appearanceId\": \"a9993e3647\",\n  \"displayName\": \"\",\n"
            "  \"exportedAt\": \"\",\n  \"games\": []\n}");

  // An unknown key is skipped with its nested value, whitespace is allowed on both sides, and
  // 4294967295 is the largest u32. An explicit null for importedAt reads like a missing one. The
  // id "X" is accepted too: the reader does not ask for ten hex digits.
  m = read_manifest(
      "\r\n\t "
      "{\"author\":{\"nested\":[1,{\"x\":null}]},\"format\":4294967295,\"appearanceId\":\"X\","
      "\"displayName\":\"n\",\"exportedAt\":\"t\",\"games\":[\"stardew\",\"any\"],\"importedAt\":"
      "null} \n");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->format, 4294967295u);
  EXPECT_EQ(m->games, (std::vector<std::string>{"stardew", "any"}));
  EXPECT_EQ(m->imported_at, std::nullopt);
  // The array form: the fields in order.
  m = read_manifest(R"([0,"0123456789","name"])");
  // Three elements are enough: they fill format, appearanceId and displayName, and the fields
  // after them may be left off.
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->display_name, "name");
}

TEST(ManifestReaderTest, Refusals) {
  // Each pair is an input and the start of its error. 4294967296 is one past the largest u32. The
  // last two inputs, one with a byte order mark and one empty, have an empty message, which
  // matches any error: they need only be refused.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"format":1.0,"appearanceId":"a"})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"format":-1,"appearanceId":"a"})", "invalid value: integer `-1`, expected u32"},
      {R"({"format":"1","appearanceId":"a"})", "invalid type: string \"1\", expected u32"},
      {R"({"format":4294967296,"appearanceId":"a"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"format":1,"appearanceId":"a","displayName":null})",
       "invalid type: null, expected a string"},
      {R"({"format":1,"appearanceId":null})", "invalid type: null, expected a string"},
      {R"({"format":1,"appearanceId":"a","games":["x",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"format":1,"appearanceId":"a","games":[],"games":[]})", "duplicate field `games`"},
      {R"({"appearanceId":"a"})", "missing field `format`"},
      {R"({"games":[]})", "missing field `format`"},
      {R"({"format":1})", "missing field `appearanceId`"},
      {R"("manifest")", "invalid type: string \"manifest\", expected struct Manifest"},
      {"1", "invalid type: integer `1`, expected struct Manifest"},
      {"true", "invalid type: boolean `true`, expected struct Manifest"},
      {"null", "invalid type: null, expected struct Manifest"},
      {R"({"format":1,"appearanceId":"a"} {})", "trailing characters"},
      {"\xEF\xBB\xBF{\"format\":1,\"appearanceId\":\"a\"}", ""},
      {"", ""},
  };
  for (const auto& [text, message] : cases) {
    auto m = read_manifest(text);
    ASSERT_FALSE(m) << text;
    EXPECT_TRUE(m.error().starts_with(message)) << text << " -> " << m.error();
    // The position is checked apart from the message, so the table above need not spell out lines
    // and columns.
    EXPECT_NE(m.error().find(" at line "), std::string::npos) << m.error();
  }
}

TEST(ManifestWriterTest, GoldenFiles) {
  // The name mixes non-ASCII text, quotes and a tab, so the golden file fixes how each of them is
  // written.
  Manifest imported{1,
                    "a9993e3647",
                    "小爱 \"Ai\"\t",
                    "2026-01-31T08:05:09Z",
                    {"minecraft", "stardew"},
                    "2026-02-01T00:00:00Z"};
  EXPECT_EQ(write_manifest(imported), fixture("manifest_imported.json"));
  EXPECT_EQ(*read_manifest(fixture("manifest_imported.json")), imported);
  Manifest minimal{0, "0123456789", "", "", {}, std::nullopt};
  EXPECT_EQ(write_manifest(minimal), fixture("manifest_minimal.json"));
  // Control characters: the short escapes, the others as \u00 and two lower-case digits.
  const std::string escaped =
      write_manifest(Manifest{1, "x", "\b\f\n\r\x01\x1f\\", "", {}, std::nullopt});
  EXPECT_NE(escaped.find(R"("displayName": "\b\f\n\r\u0001\u001f\\",)"), std::string::npos)
      << escaped;
}

TEST(LookSummaryTest, KeysInOrderAndGamesInTableOrder) {
  // An empty importedAt is written as "" here, whereas a manifest without one drops the key.
  EXPECT_EQ(
      json::encode_compact(LookSummary{"a9993e3647", "n", {"minecraft"}, ""}),
      R"({"appearanceId":"a9993e3647","displayName":"n","games":["minecraft"],"importedAt":""})");
  // Three rows give two names, so a game with several slots is listed once.
  const LookSlot rows[] = {look_slots[0], look_slots[2], look_slots[3]};
  EXPECT_EQ(look_games(rows), (std::vector<std::string>{"minecraft", "stardew"}));
  EXPECT_EQ(look_games(look_slots), (std::vector<std::string>{"minecraft", "terraria", "stardew"}));
  EXPECT_EQ(look_games({}), std::vector<std::string>{});
}

}  // namespace
}  // namespace ubo::looks
