/*
 * Checks which texts parse_manifest accepts and how it words a refusal. The tests pass it JSON
 * either as an object with named members or as an array whose positions stand for the members,
 * then compare the decoded struct or the start of the error. Most object texts are spliced
 * together from two shared string constants, so changing a constant changes the cases built on it.
 */
#include "updates/content_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ubo::updates {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

const std::string file_a =
    R"({"path":"mods/a.dll","sha256":")" + std::string(64, 'a') + R"(","size":10})";
// Holds the required members except files and ends in a comma, so a caller has to append at least
// one more member. The schema member must stay first and exactly 11 characters long with its
// comma, because the schema cases cut it off with substr(11) and put their own in front.
const std::string required =
    R"("schema":1,"version":"2026.12.1","pubDate":"2026-12-01T00:00:00Z",)"
    R"("minLauncherVersion":"1.3.0","notes":"","blobBase":"https://h/blobs/",)"
    R"("managedRoots":["mods/"],)";

std::string object(const std::string& members) { return "{" + members + "}"; }

TEST(ContentManifestTest, DecodesEveryMember) {
  // Whitespace around the document and an unknown member with nested values must not disturb the
  // decoding. The second file's digest is the single letter b, which the reader takes without
  // checking its length.
  const std::string text =
      "\n {" + required + R"("files":[)" + file_a +
      R"(,{"path":"b","sha256":"b","size":0,"brSize":3}],"brBlobBase":"https://h/br/",)"
      R"("sourceBuiltAt":"2026-11-30T00:00:00Z","game":"sims3","extra":{"any":[1,2,{"x":null}]}} )"
      "\r\n\t";
  auto m = parse_manifest(text);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->schema, 1u);
  EXPECT_EQ(m->version, "2026.12.1");
  EXPECT_EQ(m->pub_date, "2026-12-01T00:00:00Z");
  EXPECT_EQ(m->min_launcher_version, "1.3.0");
  EXPECT_EQ(m->notes, "");
  EXPECT_EQ(m->blob_base, "https://h/blobs/");
  EXPECT_EQ(m->managed_roots, std::vector<std::string>{"mods/"});
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0], (ManifestFile{"mods/a.dll", std::string(64, 'a'), 10, std::nullopt}));
  EXPECT_EQ(m->files[1], (ManifestFile{"b", "b", 0, 3}));
  EXPECT_EQ(m->br_blob_base, "https://h/br/");
  EXPECT_EQ(m->source_built_at, "2026-11-30T00:00:00Z");
  EXPECT_EQ(m->game, "sims3");
}

// For an optional member, null decodes to the same empty optional as leaving the member out.
// Schema 0 passes too, so the reader itself sets no lower limit above zero.
TEST(ContentManifestTest, NullOptionalsAreAbsentAndListsMayBeEmpty) {
  auto m = parse_manifest(object(
      R"("schema":0,"version":"v","pubDate":"p","minLauncherVersion":"m","notes":"n","blobBase":"b",)"
      R"("managedRoots":[],"files":[{"path":"x","sha256":"s","size":0,"brSize":null}],)"
      R"("brBlobBase":null,"sourceBuiltAt":null,"game":null)"));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_TRUE(m->managed_roots.empty());
  EXPECT_FALSE(m->files[0].br_size);
  EXPECT_FALSE(m->br_blob_base);
  EXPECT_FALSE(m->source_built_at);
  EXPECT_FALSE(m->game);
}

TEST(ContentManifestTest, RefusalsNameTheirCause) {
  const std::string files = R"("files":[)" + file_a + "]";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // the message before " at line"
  };
  // When several members are absent, the first in struct order is named: schema before files. A
  // repeated member is refused even if both values are null, so presence is tracked apart from the
  // value. 4294967296 is one more than a 32-bit unsigned integer can hold. In the array form the
  // last three members may be left out, so 8 to 11 elements fit: 7 stop at files, and a twelfth is
  // trailing text.
  const std::vector<Case> cases = {
      {"no notes",
       object(
           R"("schema":1,"version":"v","pubDate":"p","minLauncherVersion":"m","blobBase":"b","managedRoots":[],)" +
           files),
       "missing field `notes`"},
      {"no schema, no files",
       object(
           R"("version":"v","pubDate":"p","minLauncherVersion":"m","notes":"","blobBase":"b","managedRoots":[])"),
       "missing field `schema`"},
      {"key in other case", object(required + R"("Files":[])"), "missing field `files`"},
      {"two files", object(required + files + "," + files), "duplicate field `files`"},
      {"two games, both null", object(required + files + R"(,"game":null,"game":null)"),
       "duplicate field `game`"},
      {"schema too large", object(R"("schema":4294967296,)" + required.substr(11) + files),
       "invalid value"},
      {"schema negative", object(R"("schema":-1,)" + required.substr(11) + files), "invalid value"},
      {"schema fraction", object(R"("schema":1.0,)" + required.substr(11) + files), "invalid type"},
      {"schema text", object(R"("schema":"1",)" + required.substr(11) + files), "invalid type"},
      {"notes null", object(R"("notes":null,)" + required + files), "invalid type"},
      {"file without size", object(required + R"("files":[{"path":"x","sha256":"s"}])"),
       "missing field `size`"},
      {"file size negative", object(required + R"("files":[{"path":"x","sha256":"s","size":-1}])"),
       "invalid value"},
      {"a string", "\"manifest\"",
       "invalid type: string \"manifest\", expected struct ContentManifest"},
      {"a file that is a number", object(required + R"("files":[5])"),
       "invalid type: integer `5`, expected struct ManifestFile"},
      {"byte-order mark", "\xEF\xBB\xBF" + object(required + files), ""},
      {"a second value", object(required + files) + " {}", "trailing characters"},
      {"short array", R"([1,"v","p","m","n","b",[]])",
       "invalid length 7, expected struct ContentManifest with 11 elements"},
      {"short file array", R"([1,"v","p","m","n","b",[],[["x","s"]]])",
       "invalid length 2, expected struct ManifestFile with 4 elements"},
      {"long array", R"([1,"v","p","m","n","b",[],[],null,null,null,"extra"])",
       "trailing characters"},
  };
  // An empty expected error, as for the byte-order mark, matches any message, so there only the
  // refusal and its position suffix are checked.
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_THAT(m.error(), StartsWith(c.error)) << c.name;
    EXPECT_THAT(m.error(), MatchesRegex(".* at line [0-9]+ column [0-9]+")) << c.name;
  }
}

TEST(ContentManifestTest, TheArrayFormHoldsTheMembersInOrder) {
  // The inner file arrays follow the same rule: three elements leave br_size empty, and a fourth
  // fills it, here with 2.
  auto m = parse_manifest(R"([7,"v","p","m","n","b",["r/"],[["x","s",4],["y","t",5,2]]])");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->schema, 7u);
  EXPECT_EQ(m->managed_roots, std::vector<std::string>{"r/"});
  EXPECT_EQ(m->files[1], (ManifestFile{"y", "t", 5, 2}));
  EXPECT_FALSE(m->game);
  auto full =
      parse_manifest(R"([7,"v","p","m","n","b",[],[],"br","2026-01-01T00:00:00Z","sims4"])");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->game, "sims4");
  EXPECT_EQ(full->br_blob_base, "br");
}

}  // namespace
}  // namespace ubo::updates
