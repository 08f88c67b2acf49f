/*
 * Tests the Stardew Valley companion from its manifests up to the command rows. The manifest
 * readers, the dependency check and the legacy migration are tested on small trees; StardewTest
 * then ships a source below dir_/res and runs detection, install and asset reading on planted game
 * folders. An install is judged by its JSON answer and by a snapshot of the tree, so a stray
 * temporary or a lost skin fails as surely as a wrong text. Fault hooks return an errno for a
 * chosen step, and one test cuts an install off part way and repeats it.
 */
#include "games/stardew.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "base/digest.h"
#include "base/json_record.h"
#include "base/scoped_env.h"
#include "base/tree_snapshot.h"
#include "commands/game_rows.h"
#include "games/games_fixture.h"
#include "games/install_crash.h"
#include "stores/store_fixture.h"

namespace ubo::games {
namespace {

using base::TreeFaults;
using base::TreeStep;
using testing::GamesTest;
using Tree = std::map<std::string, std::string>;
namespace fs = std::filesystem;

constexpr const char* content_patcher_url = "https://www.nexusmods.com/stardewvalley/mods/1915";

// Quotes and escapes the path as JSON does, so it can be pasted into an expected answer whatever
// characters it holds.
std::string quoted(const fs::path& p) { return json::to_compact(json::Value(p.string())); }

// Every entry below the folder, plus `extra` entries given relative to it.
Tree with(Tree base, const Tree& extra) {
  // An entry of the same path is replaced, not kept. The expected trees rely on this to put a
  // user's file over the shipped one.
  for (const auto& [k, v] : extra) base[k] = v;
  return base;
}
// Only the exact keys go. Erasing a folder leaves the entries below it, so callers list the folder
// and its contents; a key that is not there is ignored.
Tree without(Tree base, std::initializer_list<const char*> gone) {
  for (const char* k : gone) base.erase(k);
  return base;
}

// ---------------------------------------------------------------------------------------
// Manifests.

class StardewManifestTest : public GamesTest {};

// Two readers look at the same file with different tolerance. The version reader takes the text as
// strict JSON, while the dependency reader first drops lines that are nothing but a comment. A
// manifest can therefore have no version and still count for the dependency check.
TEST_F(StardewManifestTest, TheVersionReaderAndTheDependencyReaderDifferOnCommentLines) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> version;  // read_smapi_manifest_version
    bool parsed;                         // read_smapi_manifest gives a value
    bool complains;                      // ... after the standard-error line
  };
  // "parsed" means that a JSON value came out, not that it is a usable manifest: the array row
  // parses although it has no version. A version must be a string, so the object and the number
  // give none. Bytes that are not UTF-8 fail without a line, while JSON errors are reported.
  const Case cases[] = {
      {"plain", R"({"UniqueID":"a","Version":"1.2.3"})", "1.2.3", true, false},
      {"bom", "\xEF\xBB\xBF{\"Version\":\"2.0.0\"}", "2.0.0", true, false},
      {"two boms", "\xEF\xBB\xBF\xEF\xBB\xBF{\"Version\":\"2.0.1\"}", "2.0.1", true, false},
      {"comment line", "{\n  // the companion\r\n  \"Version\": \"3.0.0\"\n}\n", std::nullopt, true,
       false},
      {"inline comment", "{\n  \"Version\": \"3.0.0\" // shipped\n}", std::nullopt, false, true},
      {"version object", R"({"Version":{"MajorVersion":1,"MinorVersion":2}})", std::nullopt, true,
       false},
      {"version number", R"({"Version":1})", std::nullopt, true, false},
      {"trailing comma", R"({"Version":"1.0.0",})", std::nullopt, false, true},
      {"not utf-8", "{\"Version\":\"1\xff\"}", std::nullopt, false, false},
      {"array", R"(["Version"])", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path manifest = dir_ / c.name / "manifest.json";
    file(manifest, c.text);
    EXPECT_EQ(read_smapi_manifest_version(manifest), c.version);
    ::testing::internal::CaptureStderr();
    // Only this call is captured, so the line on standard error is known to come from the
    // dependency reader.
    const bool parsed = read_smapi_manifest(manifest).has_value();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(parsed, c.parsed);
    const std::string head = "[stardew] unreadable manifest " + manifest.string() + ": ";
    if (c.complains) {
      // The parser's wording is left open. Only the path in front, the mention of a line and the
      // closing newline are fixed.
      EXPECT_TRUE(err.starts_with(head) && err.ends_with("\n") &&
                  err.find(" at line ") != std::string::npos)
          << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  ::testing::internal::CaptureStderr();
  // A file that is not there gives no value and no complaint from either reader; one capture
  // covers both calls.
  EXPECT_EQ(read_smapi_manifest(dir_ / "none" / "manifest.json"), std::nullopt);
  EXPECT_EQ(read_smapi_manifest_version(dir_ / "none" / "manifest.json"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The text is split into lines, comment lines are dropped and the rest is joined with "\n".
// Carriage returns before a newline and the final newline are lost on the way, which does not
// matter to JSON. "a\n\n//\n" becomes "a", an empty line and a comment, so "a\n" remains.
TEST(StardewCommentsTest, OnlyWholeLineCommentsGo) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"a\n// b\nc", "a\nc"},
      {"a\r\n  \t// b\r\nc\r\n", "a\nc"},
      {"\xE3\x80\x80// wide space first\nx", "x"},
      {"x // kept\n/ not a comment\n", "x // kept\n/ not a comment"},
      {"/* block */\n", "/* block */"},
      {"a\n\n//\n", "a\n"},
      {"a\rb\n", "a\rb"},
      {"", ""},
  };
  // A comment after other text stays, since "//" may also stand inside a string such as a web
  // address. The wide space counts as a blank, and a lone carriage return does not end a line.
  for (const auto& c : cases) EXPECT_EQ(strip_json_line_comments(c.text), c.expected) << c.text;
}

// ---------------------------------------------------------------------------------------
// The dependency check.

TEST_F(StardewManifestTest, MissingDependencies) {
  // Content packs name their host in ContentPackFor, which counts as a requirement just like an
  // entry in Dependencies. Identifiers are lower-cased before they are compared and reported, so
  // the expected answers carry the lower-case form.
  const std::string cp_pack =
      R"({"UniqueID":"ubo.cp","ContentPackFor":{"UniqueID":"Pathoschild.ContentPatcher"}})";
  const std::string cp_missing =
      R"([{"uniqueId":"pathoschild.contentpatcher","name":"Content Patcher","url":")" +
      std::string(content_patcher_url) + R"("}])";
  const std::string cp_found = R"({"UniqueID":"PATHOSCHILD.ContentPatcher"})";
  const struct {
    const char* name;
    // A folder with a manifest ends the search below it: Pack/CP stays hidden because Pack is a
    // mod itself. Otherwise mods are found down to four folders deep, so a/b/c/CP is seen and
    // a/b/c/d/CP is not.
    Tree files;  // below Mods
    std::string expected;
  } cases[] = {
      {"content patcher found in other letter case",
       {{"[CP] Ubo/manifest.json", cp_pack}, {"ContentPatcher/manifest.json", cp_found}},
       "[]"},
      {"content patcher missing", {{"[CP] Ubo/manifest.json", cp_pack}}, cp_missing},
      {"found four levels below Mods",
       {{"[CP] Ubo/manifest.json", cp_pack}, {"a/b/c/CP/manifest.json", cp_found}},
       "[]"},
      {"missing at five levels",
       {{"[CP] Ubo/manifest.json", cp_pack}, {"a/b/c/d/CP/manifest.json", cp_found}},
       cp_missing},
      {"nested mods are hidden",
       {{"[CP] Ubo/manifest.json", cp_pack},
        {"Pack/manifest.json", R"({"UniqueID":"pack"})"},
        {"Pack/CP/manifest.json", cp_found}},
       cp_missing},
      {"IsRequired false, \"false\" and absent",
       {{"UboMod/manifest.json",
         R"({"Dependencies":[{"UniqueID":"Off","IsRequired":false},{"UniqueID":"Str","IsRequired":"false"},{"UniqueID":"Bare"},{"IsRequired":true},7,{"UniqueID":3}]})"}},
       R"([{"uniqueId":"str","name":"str"},{"uniqueId":"bare","name":"bare"}])"},
      {"once, at its first appearance",
       {{"UboMod/manifest.json",
         R"({"Dependencies":[{"UniqueID":"Zeta.Mod"},{"UniqueID":"Pathoschild.ContentPatcher"}]})"},
        {"[CP] Ubo/manifest.json", R"({"ContentPackFor":{"UniqueID":"ZETA.MOD"}})"}},
       R"([{"uniqueId":"zeta.mod","name":"zeta.mod"},{"uniqueId":"pathoschild.contentpatcher","name":"Content Patcher","url":")" +
           std::string(content_patcher_url) + R"("}])"},
      {"full Unicode lower-casing",
       {{"UboMod/manifest.json", R"({"Dependencies":[{"UniqueID":"ÄÖ.İ"}]})"}},
       R"([{"uniqueId":"äö.i̇","name":"äö.i̇"}])"},
      {"an installed mod in other letter case",
       {{"UboMod/manifest.json", R"({"Dependencies":[{"UniqueID":"ÄÖ.Mod"}]})"},
        {"X/manifest.json", R"({"UniqueID":"äö.MOD"})"}},
       "[]"},
      {"nothing required", {{"UboMod/manifest.json", R"({"UniqueID":"ubo"})"}}, "[]"},
  };
  // Each row has a game folder named after it, so the mods planted for one row cannot satisfy
  // another. Only the boolean false makes a dependency optional; the text "false" does not, and
  // entries without a text identifier are passed over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path game = dir_ / c.name;
    fs::create_directories(game / "Mods");
    for (const auto& [rel, text] : c.files) file(game / "Mods" / rel, text);
    EXPECT_EQ(json::encode_compact(collect_stardew_missing_deps(game)), c.expected);
  }
}

// Two broken manifests work in opposite directions. UboMod's requirement "x" is lost, while the
// unreadable ContentPatcher no longer counts as installed and is therefore reported missing.
TEST_F(StardewManifestTest, AnUnreadableManifestCountsAsAbsentAfterItsLine) {
  const fs::path game = dir_ / "game";
  file(game / "Mods/[CP] Ubo/manifest.json",
       R"({"ContentPackFor":{"UniqueID":"Pathoschild.ContentPatcher"}})");
  file(game / "Mods/UboMod/manifest.json", "{\"Dependencies\":[{\"UniqueID\":\"x\"}] // no\n}");
  file(game / "Mods/CP/manifest.json", R"({"UniqueID":"pathoschild.contentpatcher",})");
  ::testing::internal::CaptureStderr();
  const auto deps = collect_stardew_missing_deps(game);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The assertion stops the test here, because the next line reads the first element.
  ASSERT_EQ(deps.size(), 1u);
  EXPECT_EQ(deps[0].unique_id, "pathoschild.contentpatcher");
  EXPECT_NE(
      err.find("[stardew] unreadable manifest " + (game / "Mods/UboMod/manifest.json").string()),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("[stardew] unreadable manifest " + (game / "Mods/CP/manifest.json").string()),
            std::string::npos)
      << err;
}

// The lookup compares exactly and expects an identifier that is already lower-cased. Any other
// spelling is an unknown mod, shown under its own identifier and without a link.
TEST(StardewKnownDependencyTest, OneKnownRow) {
  const auto known = known_stardew_dependency("pathoschild.contentpatcher");
  EXPECT_EQ(known.name, "Content Patcher");
  EXPECT_EQ(known.url, content_patcher_url);
  const auto other = known_stardew_dependency("Pathoschild.ContentPatcher");
  EXPECT_EQ(other.name, "Pathoschild.ContentPatcher");
  EXPECT_EQ(other.url, std::nullopt);
}

// ---------------------------------------------------------------------------------------
// The legacy migration.

TEST_F(StardewManifestTest, LegacyFoldersAreMigratedAndDeleted) {
  // Skins go into the content pack if it is there, otherwise into the holding folder, from which a
  // later install takes them. A file already at the target is never replaced, so the user's own
  // skin beats a legacy one and the first legacy folder beats the next.
  const struct {
    const char* name;
    Tree before;  // below Mods
    // With this set, copying any file fails. The legacy folder must then stay, as it holds the
    // only copy of the skins; one without assets needs no copy and is still deleted.
    bool fail_copy;
    Tree after;
  } cases[] = {
      {"skins into the holding folder without the content pack",
       {{"TamselSV/assets/a.png", "legacy a"}, {"TamselSV/TamselSV.dll", "dll"}},
       false,
       {{"__ubo_assets_backup__", "/"}, {"__ubo_assets_backup__/a.png", "legacy a"}}},
      {"skins into the content pack, its own files kept",
       {{"TamselMod/assets/a.png", "legacy a"},
        {"TamselMod/assets/sub/b.png", "legacy b"},
        {"[CP] Ubo/assets/a.png", "user a"}},
       false,
       {{"[CP] Ubo", "/"},
        {"[CP] Ubo/assets", "/"},
        {"[CP] Ubo/assets/a.png", "user a"},
        {"[CP] Ubo/assets/sub", "/"},
        {"[CP] Ubo/assets/sub/b.png", "legacy b"}}},
      {"no assets: deleted outright", {{"[CP] Tamsel/content.json", "{}"}}, false, {}},
      {"all three, in order: the first one's skins win",
       {{"TamselMod/assets/a.png", "from TamselMod"},
        {"TamselSV/assets/a.png", "from TamselSV"},
        {"[CP] Tamsel/assets/a.png", "from [CP] Tamsel"}},
       false,
       {{"__ubo_assets_backup__", "/"}, {"__ubo_assets_backup__/a.png", "from TamselMod"}}},
      {"a failed copy keeps the legacy folder",
       {{"TamselSV/assets/a.png", "legacy a"}, {"[CP] Tamsel/x", "x"}},
       true,
       {{"TamselSV", "/"},
        {"TamselSV/assets", "/"},
        {"TamselSV/assets/a.png", "legacy a"},
        {"__ubo_assets_backup__", "/"}}},
      {"other mods stay",
       {{"Other/manifest.json", "{}"}},
       false,
       {{"Other", "/"}, {"Other/manifest.json", "{}"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path game = dir_ / c.name;
    fs::create_directories(game / "Mods");
    for (const auto& [rel, text] : c.before) file(game / "Mods" / rel, text);
    const TreeFaults faults{[&](TreeStep step, const fs::path&) {
      return c.fail_copy && step == TreeStep::copy_file ? EIO : 0;
    }};
    migrate_legacy_stardew_mods(game, &faults);
    // The whole of Mods is compared, so the row with the failed copy also shows the empty holding
    // folder that was made before the copy failed.
    EXPECT_EQ(ubo::testing::file_tree(game / "Mods"), c.after);
  }
}

// ---------------------------------------------------------------------------------------
// Detection.

class StardewTest : public GamesTest {
 protected:
  // Ships a companion of two folders, the mod and its content pack, with skins at two depths below
  // assets. No game folder is made here: tests choose whether there is a game, a loader or a Steam
  // library.
  void SetUp() override {
    GamesTest::SetUp();
    // Points the Downloads lookup into the test's own folder, so nothing is written to the real
    // one.
    env_.set("XDG_DOWNLOAD_DIR", downloads().string());
    game_ = dir_ / "steam" / "steamapps" / "common" / "Stardew Valley";
    source_ = dir_ / "res" / "mods" / "stardew";
    file(source_ / "UboMod/manifest.json", R"({"UniqueID":"ubo.mod","Version":"2.0.0"})");
    file(source_ / "UboMod/UboMod.dll", "new dll");
    file(source_ / "[CP] Ubo/manifest.json", shipped_cp_manifest);
    file(source_ / "[CP] Ubo/content.json", "new content");
    file(source_ / "[CP] Ubo/assets/base.png", "shipped base");
    file(source_ / "[CP] Ubo/assets/skins/a.png", "shipped a");
    mods_.resource_dir = dir_ / "res";
  }

  // Not created by the fixture, since one test needs to see which of the sprite writers makes it.
  fs::path downloads() const { return dir_ / "dl"; }

  // A game folder with the game and, unless told, SMAPI.
  static void make_game(const fs::path& game, bool smapi = true) {
    // The contents of both files are the texts that game_files() expects, so a snapshot also
    // proves that an install leaves them alone.
    file(game / "Stardew Valley.exe", "exe");
    if (smapi) file(game / "StardewModdingAPI.exe", "smapi");
  }
  static Tree game_files() {
    return {{"Stardew Valley.exe", "exe"}, {"StardewModdingAPI.exe", "smapi"}};
  }
  // The companion as an earlier install left it, with the user's skins.
  static Tree old_companion() {
    // There is no .ubo-shipped.json in it, so an install cannot tell shipped skins from the user's
    // and keeps whatever is below assets. old.txt is not in the shipped mod and has to vanish with
    // the old folder.
    return {{"Mods", "/"},
            {"Mods/UboMod", "/"},
            {"Mods/UboMod/manifest.json", R"({"Version":"1.0.0"})"},
            {"Mods/UboMod/UboMod.dll", "old dll"},
            {"Mods/UboMod/old.txt", "old"},
            {"Mods/[CP] Ubo", "/"},
            {"Mods/[CP] Ubo/manifest.json", "{}"},
            {"Mods/[CP] Ubo/assets", "/"},
            {"Mods/[CP] Ubo/assets/base.png", "user base"},
            {"Mods/[CP] Ubo/assets/mine", "/"},
            {"Mods/[CP] Ubo/assets/mine/x.png", "user x"}};
  }
  // The shipped companion as deployed.
  static Tree new_companion() {
    // The state after an install with nothing to carry over. Tests lay the user's files over it
    // with with(), which gives the expected tree of an update.
    return {{"Mods", "/"},
            {"Mods/UboMod", "/"},
            {"Mods/UboMod/manifest.json", R"({"UniqueID":"ubo.mod","Version":"2.0.0"})"},
            {"Mods/UboMod/UboMod.dll", "new dll"},
            {"Mods/[CP] Ubo", "/"},
            {"Mods/[CP] Ubo/manifest.json", shipped_cp_manifest},
            {"Mods/[CP] Ubo/content.json", "new content"},
            {"Mods/[CP] Ubo/assets", "/"},
            {"Mods/[CP] Ubo/assets/base.png", "shipped base"},
            {"Mods/[CP] Ubo/assets/skins", "/"},
            {"Mods/[CP] Ubo/assets/skins/a.png", "shipped a"},
            {"Mods/[CP] Ubo/.ubo-shipped.json", shipped_record()}};
  }
  // The record of what the content pack shipped below assets.
  static std::string shipped_record() {
    // Compared byte for byte with the written file, so the indentation and the order of keys
    // count. The sizes are the lengths of the texts: "shipped base" has 12 bytes and "shipped a"
    // has 9.
    return R"({
  "assets": {
    "base.png": {
      "sha256": ")" +
           base::sha256_hex("shipped base") + R"(",
      "size": 12
    },
    "skins/a.png": {
      "sha256": ")" +
           base::sha256_hex("shipped a") + R"(",
      "size": 9
    }
  }
})";
  }
  // The entries of a tree as file_tree() shows them: "/" a folder, "-> target" a link.
  static void plant(const fs::path& root, const Tree& tree) {
    // The notation is the one snapshots use, so a tree can be planted, changed by an install and
    // compared without translation. A file whose content is "/" or begins with "-> " cannot be
    // planted this way.
    for (const auto& [rel, content] : tree) {
      if (content == "/") {
        fs::create_directories(root / rel);
      } else if (content.starts_with("-> ")) {
        // The parent may have no entry of its own in the tree, and making a link does not create
        // it. The 3 below skips the "-> " in front of the target, which need not exist.
        fs::create_directories((root / rel).parent_path());
        fs::create_symlink(content.substr(3), root / rel);
      } else {
        file(root / rel, content);
      }
    }
  }
  // missingDeps is left out when nothing is missing; it is not written as an empty list. Content
  // Patcher is the one requirement the shipped pack has, so a flag is enough.
  std::string ok_answer(const fs::path& game, bool cp_missing) const {
    std::string answer = R"({"kind":"ok","installed":["UboMod","[CP] Ubo"],"skinDir":)" +
                         quoted(game / "Mods/[CP] Ubo/assets");
    if (cp_missing)
      answer +=
          R"(,"missingDeps":[{"uniqueId":"pathoschild.contentpatcher","name":"Content Patcher","url":")" +
          std::string(content_patcher_url) + R"("}])";
    return answer + "}";
  }

  // It requires Content Patcher, so installs here report it missing unless a test plants it.
  static constexpr const char* shipped_cp_manifest =
      R"({"UniqueID":"ubo.cp","ContentPackFor":{"UniqueID":"Pathoschild.ContentPatcher"}})";

  fs::path game_;
  fs::path source_;
  ShippedMods mods_;
};

TEST_F(StardewTest, WithoutSteamNothingIsFound) {
  EXPECT_EQ(
      json::encode_compact(stardew_detect(std::nullopt)),
      R"({"gameDir":null,"smapiPresent":false,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null,"missingDeps":[]})");
  // A given folder that does not exist is no error for detection: the answer equals the one
  // without a folder.
  EXPECT_EQ(json::encode_compact(stardew_detect(std::string((dir_ / "nowhere").string()))),
            json::encode_compact(stardew_detect(std::nullopt)));
  EXPECT_EQ(stardew_cp_path(), std::nullopt);
  EXPECT_EQ(stardew_get_skin_dir(), std::nullopt);
}

// Detection is not read-only: it also moves the skins of legacy folders away. The test checks both
// effects on one game folder, first with half of the companion and then with both halves.
TEST_F(StardewTest, DetectReadsTheCompanionAndMigrates) {
  register_steam(dir_ / "steam");
  make_game(game_);
  file(game_ / "Mods/UboMod/manifest.json", "\xEF\xBB\xBF{\"Version\":\"1.5.0\"}");
  // Size and time are those of the DLL, so its five bytes and the fixed time below appear in the
  // answer.
  file(game_ / "Mods/UboMod/UboMod.dll", "12345");
  set_mtime(game_ / "Mods/UboMod/UboMod.dll", 1'700'000'000);
  file(game_ / "Mods/TamselSV/assets/a.png", "legacy");
  file(game_ / "Mods/UboMod/manifest.json.bak", "");  // not a manifest of its own
  const std::string head =
      R"({"gameDir":)" + quoted(game_) +
      R"(,"smapiPresent":true,"alreadyInstalled":false,"installedModVersion":"1.5.0","installedModSize":5,"installedModTime":1700000000,"missingDeps":[]})";
  // Only UboMod: not installed, but its version, size and time are read.
  EXPECT_EQ(json::encode_compact(stardew_detect(std::nullopt)), head);
  EXPECT_FALSE(fs::exists(game_ / "Mods/TamselSV"));
  // There is no content pack yet, so the skins wait in the holding folder.
  EXPECT_EQ(slurp(game_ / "Mods/__ubo_assets_backup__/a.png"), "legacy");

  // The second half makes the companion count as installed. Its manifest also brings the first
  // requirement, which is why missingDeps was empty before and now has an entry.
  file(game_ / "Mods/[CP] Ubo/manifest.json", shipped_cp_manifest);
  EXPECT_EQ(
      json::encode_compact(stardew_detect(std::nullopt)),
      R"({"gameDir":)" + quoted(game_) +
          R"(,"smapiPresent":true,"alreadyInstalled":true,"installedModVersion":"1.5.0","installedModSize":5,"installedModTime":1700000000,"missingDeps":[{"uniqueId":"pathoschild.contentpatcher","name":"Content Patcher","url":")" +
          content_patcher_url + R"("}]})");
  EXPECT_EQ(stardew_cp_path(), (game_ / "Mods/[CP] Ubo").string());
  EXPECT_EQ(stardew_get_skin_dir(), std::nullopt);  // no assets folder yet
  fs::create_directories(game_ / "Mods/[CP] Ubo/assets");
  EXPECT_EQ(stardew_get_skin_dir(), (game_ / "Mods/[CP] Ubo/assets").string());
}

// Detection works on any existing folder the user names, even one without the game, and migrates
// there too. The two folder lookups take no folder and ask Steam alone, so they find nothing.
TEST_F(StardewTest, AnOverrideThatExistsIsTakenUncheckedAndOnlySteamServesTheFolderLookups) {
  register_steam(dir_ / "steam");  // no game in the library
  const fs::path elsewhere = dir_ / "elsewhere";
  file(elsewhere / "Mods/[CP] Tamsel/x", "x");
  file(elsewhere / "Mods/[CP] Ubo/assets/a.png", "a");
  file(elsewhere / "Mods/UboMod/UboMod.dll", "");
  // The trailing slash must come back unchanged in the answer: the given text is reported as it
  // is, not normalised.
  const DetectResult r = stardew_detect(elsewhere.string() + "/");
  EXPECT_EQ(r.game_dir, elsewhere.string() + "/");
  EXPECT_FALSE(r.smapi_present);
  EXPECT_TRUE(r.already_installed);
  // An empty DLL has size 0, which is not the same as no size.
  EXPECT_EQ(r.installed_mod_size, 0u);
  EXPECT_FALSE(fs::exists(elsewhere / "Mods/[CP] Tamsel"));
  EXPECT_EQ(stardew_cp_path(), std::nullopt);
  EXPECT_EQ(stardew_get_skin_dir(), std::nullopt);
}

// The order is resource folder, then development folder, then an error. Removing one and then the
// other shows each step of it.
TEST_F(StardewTest, TheShippedSourceIsTheResourceFolderFirst) {
  EXPECT_EQ(*locate_stardew_mod_source(mods_), source_);
  fs::remove_all(source_ / "[CP] Ubo");
  EXPECT_EQ(*locate_stardew_mod_source(mods_), source_);  // its folders are not tested here
  const fs::path dev = dir_ / "tree";
  fs::create_directories(dev / "resources/mods/stardew");
  fs::remove_all(source_);
  mods_.development_dir = dev;
  EXPECT_EQ(*locate_stardew_mod_source(mods_), dev / "resources/mods/stardew");
  mods_.development_dir.reset();
  EXPECT_EQ(locate_stardew_mod_source(mods_).error(),
            "找不到随包分发的 mod 源文件（resources/mods/stardew）");
}

// ---------------------------------------------------------------------------------------
// The install.

TEST_F(StardewTest, InstallScenarios) {
  // Each row plants a game folder, installs with an optional fault and compares both the answer
  // and the tree. The failing rows with an old companion must return it unchanged, whichever step
  // broke.
  const std::string cp_fail_text = "拷贝 [CP] Ubo 失败，旧 mod 已放回: ";
  struct Case {
    const char* name;
    Tree before;                                          // below the game folder
    // Gets each step with its path and returns an errno, or 0 to let it go on. An empty function
    // means a run without hooks.
    std::function<int(TreeStep, const fs::path&)> fault;  // game and source known to it
    std::function<std::string(const fs::path&)> answer;   // from the game folder
    Tree after;
  };
  // The lambdas below hold this variable by reference, so they see the folder of the row being
  // run. The loop has to assign it before planting and installing.
  fs::path game;  // the case's game folder, seen by the fault hooks and answers
  // Collects the source files whose copy was refused. Which one comes first depends on the order
  // in which the folder is read, so the expected text is built from this list.
  std::vector<fs::path> failed_copies;
  const fs::path shipped_cp = source_ / "[CP] Ubo";
  const std::string busy = base::os_error_text(EBUSY);
  // The old companion without its content pack. Every path below the pack is named, because
  // without() does not remove children.
  const Tree old_mod_alone = with(
      game_files(),
      without(old_companion(), {"Mods/[CP] Ubo", "Mods/[CP] Ubo/manifest.json",
                                "Mods/[CP] Ubo/assets", "Mods/[CP] Ubo/assets/base.png",
                                "Mods/[CP] Ubo/assets/mine", "Mods/[CP] Ubo/assets/mine/x.png"}));
  // In the update row the old pack has no record, so "user base" counts as the user's and replaces
  // "shipped base", and mine/x.png is carried along. UboMod is exchanged as a whole, so its
  // old.txt is gone. The legacy row gets its skins by way of the holding folder, which is gone at
  // the end.
  const Case cases[] = {
      {"fresh install", game_files(), nullptr,
       [&](const fs::path& g) { return ok_answer(g, true); }, with(game_files(), new_companion())},
      {"update with user skins and content patcher installed",
       with(
           with(game_files(), old_companion()),
           {{"Mods/ContentPatcher", "/"},
            {"Mods/ContentPatcher/manifest.json", R"({"UniqueID":"Pathoschild.ContentPatcher"})"}}),
       nullptr, [&](const fs::path& g) { return ok_answer(g, false); },
       with(with(game_files(), new_companion()),
            {{"Mods/ContentPatcher", "/"},
             {"Mods/ContentPatcher/manifest.json", R"({"UniqueID":"Pathoschild.ContentPatcher"})"},
             {"Mods/[CP] Ubo/assets/base.png", "user base"},
             {"Mods/[CP] Ubo/assets/mine", "/"},
             {"Mods/[CP] Ubo/assets/mine/x.png", "user x"}})},
      {"legacy skins through the holding folder",
       with(game_files(), {{"Mods/TamselMod/assets/leg.png", "legacy"},
                           {"Mods/TamselMod/assets/base.png", "legacy base"},
                           {"Mods/TamselMod/TamselMod.dll", "dll"}}),
       nullptr, [&](const fs::path& g) { return ok_answer(g, true); },
       with(with(game_files(), new_companion()),
            {{"Mods/[CP] Ubo/assets/leg.png", "legacy"},
             {"Mods/[CP] Ubo/assets/base.png", "legacy base"}})},
      {"a stale old folder",
       with(with(game_files(), old_companion()),
            {{".ubo-mod-old/UboMod/stale.txt", "stale"}, {".ubo-mod-old/UboMod/UboMod.dll", "s"}}),
       nullptr, [&](const fs::path& g) { return ok_answer(g, true); },
       with(with(game_files(), new_companion()), {{"Mods/[CP] Ubo/assets/base.png", "user base"},
                                                  {"Mods/[CP] Ubo/assets/mine", "/"},
                                                  {"Mods/[CP] Ubo/assets/mine/x.png", "user x"}})},
      {"the rename of UboMod fails", with(game_files(), old_companion()),
       [&](TreeStep step, const fs::path& p) {
         // Renames are reported under the mod folder's own path, both when the old folder is moved
         // away and when the new one is put in place. With an old mod present, the first of the
         // two is the one that fails.
         return step == TreeStep::rename && p == game / "Mods/UboMod" ? EBUSY : 0;
       },
       [&](const fs::path&) {
         return R"({"kind":"copyFailed","reason":"无法移开旧的 UboMod，旧 mod 原样留着（星露谷开着时会这样，关掉游戏再打开面板就会更新）: )" +
                busy + R"("})";
       },
       with(game_files(), old_companion())},
      {"the rename of [CP] Ubo fails after UboMod was moved", with(game_files(), old_companion()),
       [&](TreeStep step, const fs::path& p) {
         // By now UboMod has been moved, so this row checks that a failure at the second folder
         // also brings back the first.
         return step == TreeStep::rename && p == game / "Mods/[CP] Ubo" ? EBUSY : 0;
       },
       [&](const fs::path&) {
         return R"({"kind":"copyFailed","reason":"无法移开旧的 [CP] Ubo，旧 mod 原样留着（星露谷开着时会这样，关掉游戏再打开面板就会更新）: )" +
                busy + R"("})";
       },
       with(game_files(), old_companion())},
      // A folder that was not there is not moved aside: the new one could not be put in its
      // place, and the old mod is put back only where there was one.
      {"a first install whose new UboMod cannot take its place",
       with(game_files(), {{"Mods", "/"}}),
       [&](TreeStep step, const fs::path& p) {
         // The same condition as above, but with no old folder the only rename left is the one
         // that puts the new folder in place. The text therefore speaks of copying, not of moving
         // aside.
         return step == TreeStep::rename && p == game / "Mods/UboMod" ? EINVAL : 0;
       },
       [&](const fs::path& g) {
         return R"({"kind":"copyFailed","reason":"拷贝 UboMod 失败: )" +
                (g / "Mods/UboMod").string() + ": " + base::os_error_text(EINVAL) + R"("})";
       },
       with(game_files(), {{"Mods", "/"}})},
      {"only UboMod was there and the new [CP] Ubo cannot take its place", old_mod_alone,
       [&](TreeStep step, const fs::path& p) {
         // UboMod had an old copy and the pack had none. The old UboMod has to return, and no pack
         // folder may remain.
         return step == TreeStep::rename && p == game / "Mods/[CP] Ubo" ? EIO : 0;
       },
       [&](const fs::path& g) {
         return R"({"kind":"copyFailed","reason":"拷贝 [CP] Ubo 失败，旧 mod 已放回: )" +
                (g / "Mods/[CP] Ubo").string() + ": " + base::os_error_text(EIO) + R"("})";
       },
       old_mod_alone},
      // The new folders are built beside the old ones under names of the launcher's own, which
      // no text names.
      {"a read-only Mods folder", with(game_files(), old_companion()),
       [&](TreeStep step, const fs::path& p) {
         // Matched by the parent folder, since the name of the temporary is not known to the test.
         // The answer must still name Mods/UboMod.
         return step == TreeStep::create_folder && p.parent_path() == game / "Mods" ? EROFS : 0;
       },
       [&](const fs::path& g) {
         return R"({"kind":"copyFailed","reason":"拷贝 UboMod 失败，旧 mod 已放回: )" +
                (g / "Mods/UboMod").string() + ": " + base::os_error_text(EROFS) + R"("})";
       },
       with(game_files(), old_companion())},
      // No old mod was there, so none was put back.
      {"a first install into a read-only Mods folder", with(game_files(), {{"Mods", "/"}}),
       [&](TreeStep step, const fs::path& p) {
         return step == TreeStep::create_folder && p.parent_path() == game / "Mods" ? EROFS : 0;
       },
       [&](const fs::path& g) {
         return R"({"kind":"copyFailed","reason":"拷贝 UboMod 失败: )" +
                (g / "Mods/UboMod").string() + ": " + base::os_error_text(EROFS) + R"("})";
       },
       with(game_files(), {{"Mods", "/"}})},
      {"a file of the new UboMod cannot be written", with(game_files(), old_companion()),
       [&](TreeStep step, const fs::path& p) {
         // Matched by file name only, as the file lies in the temporary folder when it is written.
         // The text translates that path into the one the user knows.
         return step == TreeStep::write && p.filename() == "UboMod.dll" ? ENOSPC : 0;
       },
       [&](const fs::path& g) {
         return R"({"kind":"copyFailed","reason":"拷贝 UboMod 失败，旧 mod 已放回: )" +
                (g / "Mods/UboMod/UboMod.dll").string() + ": " + base::os_error_text(ENOSPC) +
                R"("})";
       },
       with(game_files(), old_companion())},
      {"the copy of [CP] Ubo fails after UboMod was copied", with(game_files(), old_companion()),
       [&](TreeStep step, const fs::path& p) {
         // Copies report the path they read from, so this catches the shipped pack and lets the
         // files of UboMod through.
         if (step != TreeStep::copy_file || !base::is_below(p, shipped_cp)) return 0;
         failed_copies.push_back(p);
         return EIO;
       },
       [&](const fs::path&) {
         return R"({"kind":"copyFailed","reason":")" + cp_fail_text +
                (failed_copies.empty() ? fs::path("?") : failed_copies.front()).string() + ": " +
                base::os_error_text(EIO) + R"("})";
       },
       with(game_files(), old_companion())},
      {"the skin backup fails: nothing is moved",
       with(game_files(), without(old_companion(), {"Mods/[CP] Ubo/assets/mine",
                                                    "Mods/[CP] Ubo/assets/mine/x.png"})),
       [&](TreeStep step, const fs::path& p) {
         // The old pack is cut down to a single skin in this row, so the file that fails to be
         // backed up, and with it the text, is certain. The holding folder had already been made
         // and stays empty.
         return step == TreeStep::copy_file && base::is_below(p, game / "Mods/[CP] Ubo/assets")
                    ? EIO
                    : 0;
       },
       [&](const fs::path& g) {
         return R"({"kind":"copyFailed","reason":"无法备份用户皮肤文件，安装已中止: )" +
                (g / "Mods/[CP] Ubo/assets/base.png").string() + ": " + base::os_error_text(EIO) +
                R"("})";
       },
       with(with(game_files(), without(old_companion(), {"Mods/[CP] Ubo/assets/mine",
                                                         "Mods/[CP] Ubo/assets/mine/x.png"})),
            {{"Mods/__ubo_assets_backup__", "/"}})},
      {"a file where Mods must go", with(game_files(), {{"Mods", "file"}}), nullptr,
       [&](const fs::path&) {
         return R"({"kind":"copyFailed","reason":"无法创建 Mods 目录: )" +
                base::os_error_text(ENOTDIR) + R"("})";
       },
       with(game_files(), {{"Mods", "file"}})},
      {"a file named like the old-folder root is not the launcher's and stays",
       with(with(game_files(), old_companion()), {{".ubo-mod-old", "file"}}), nullptr,
       [&](const fs::path& g) { return ok_answer(g, true); },
       with(with(with(game_files(), new_companion()), {{".ubo-mod-old", "file"}}),
            {{"Mods/[CP] Ubo/assets/base.png", "user base"},
             {"Mods/[CP] Ubo/assets/mine", "/"},
             {"Mods/[CP] Ubo/assets/mine/x.png", "user x"}})},
      // Last: it takes [CP] Ubo out of the shipped source.
      {"the source lacks [CP] Ubo; a left-over holding folder is restored",
       with(with(game_files(), old_companion()), {{"Mods/__ubo_assets_backup__/held.png", "held"}}),
       nullptr,
       [&](const fs::path&) {
         // Even this failed install puts the held skin back into the old pack, so held.png does
         // not have to wait for a later success.
         return std::string(R"({"kind":"copyFailed","reason":"缺少 mod 源文件夹: [CP] Ubo"})");
       },
       with(with(game_files(), old_companion()), {{"Mods/[CP] Ubo/assets/held.png", "held"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failed_copies.clear();
    game = dir_ / "games" / c.name;
    fs::create_directories(game);
    plant(game, c.before);
    // Recognised by a word in the row's name, so that word has to stay if the row is renamed.
    if (std::string(c.name).find("lacks") != std::string::npos) fs::remove_all(shipped_cp);
    const TreeFaults faults{c.fault};
    // Calling an empty std::function throws, so rows without a fault pass no hooks at all.
    const InstallResult r =
        stardew_install_mod(mods_, game.string(), {.folders = c.fault ? &faults : nullptr});
    EXPECT_EQ(json::encode_compact(r), c.answer(game));
    // The snapshot starts at the game folder, not at Mods, because the old folders are kept in
    // .ubo-mod-old beside it.
    EXPECT_EQ(ubo::testing::file_tree(game), c.after);
  }
}

// Three checks come before any change: the game, the loader and the shipped source. Each is failed
// in turn.
TEST_F(StardewTest, InstallNeedsTheGameAndSmapiAndChangesNothingWithout) {
  register_steam(dir_ / "steam");
  make_game(game_);
  const fs::path not_game = dir_ / "not-game";
  // The loader alone does not make a game folder. The Steam copy is registered and complete, yet
  // it must not be used in place of the folder that was given.
  file(not_game / "StardewModdingAPI.exe", "smapi");
  EXPECT_EQ(json::encode_compact(stardew_install_mod(mods_, not_game.string())),
            R"({"kind":"gameNotFound"})");
  EXPECT_FALSE(fs::exists(game_ / "Mods"));

  const fs::path no_smapi = dir_ / "no-smapi";
  make_game(no_smapi, false);
  // A legacy folder is planted because an install normally migrates it. It must still be there
  // afterwards, which shows that the loader is checked before the migration.
  file(no_smapi / "Mods/TamselMod/assets/a.png", "legacy");
  const Tree before = ubo::testing::file_tree(no_smapi);
  EXPECT_EQ(json::encode_compact(stardew_install_mod(mods_, no_smapi.string())),
            R"({"kind":"loaderMissing","gameDir":)" + quoted(no_smapi) + R"(,"loader":"SMAPI"})");
  EXPECT_EQ(ubo::testing::file_tree(no_smapi), before);

  // Without a given folder: the Steam copy.
  EXPECT_EQ(json::encode_compact(stardew_install_mod(mods_, std::nullopt)), ok_answer(game_, true));
  // The install without a folder found the Steam copy, and its tree now equals that of a first
  // install.
  EXPECT_EQ(ubo::testing::file_tree(game_), with(game_files(), new_companion()));

  // Neither a resource folder nor a development folder is set, so the source lookup fails although
  // the game was found.
  ShippedMods none;
  EXPECT_EQ(
      json::encode_compact(stardew_install_mod(none, std::nullopt)),
      R"({"kind":"copyFailed","reason":"找不到随包分发的 mod 源文件（resources/mods/stardew）"})");
}

// The record of an earlier install of this launcher: the file at each path as it shipped it.
std::string record_of(const Tree& shipped) {
  // Holds the same two fields per file as the written record, but in compact form and for bytes
  // the test chooses. That lets a test state what an earlier version shipped.
  json::Object assets;
  for (const auto& [path, bytes] : shipped)
    assets.set(path,
               json::Object::from_members({{"sha256", base::sha256_hex(bytes)},
                                           {"size", static_cast<std::uint64_t>(bytes.size())}}));
  return json::to_compact(json::Object::from_members({{"assets", std::move(assets)}}));
}

// A file below assets is the launcher's own only if its bytes match what the record says was
// shipped there. Those files may be replaced or dropped; the rest are the user's and are laid over
// the new pack.
TEST_F(StardewTest, TheRecordTellsTheUsersSkinsFromTheShippedOnes) {
  make_game(game_);
  const Tree source_before = ubo::testing::file_tree(source_);
  // A skin of the user's that has the very size of the shipped file it replaced.
  const std::string users_base = "user's base";
  const std::string old_base = "old shipped";
  // The equal length of 11 is what the second row depends on: a check by size alone would take the
  // user's file for the shipped one.
  ASSERT_EQ(users_base.size(), old_base.size());
  // In the first row base.png and gone.png match the record, so one is updated and the other goes.
  // skins/a.png holds "user a" where "old shipped a" was recorded, and mine/x.png is not recorded,
  // so both stay. In the last row the hash is missing, so the record is not used and gone.png is
  // kept.
  const struct {
    const char* name;
    Tree pack;  // below Mods/[CP] Ubo besides its manifest
    Tree kept;  // the user's files below assets after the install
  } cases[] = {
      {"shipped files are updated, dropped ones go, the user's stay",
       {{"assets/base.png", "old shipped base"},
        {"assets/gone.png", "old gone"},
        {"assets/skins/a.png", "user a"},
        {"assets/mine/x.png", "user x"},
        {".ubo-shipped.json", record_of({{"base.png", "old shipped base"},
                                         {"gone.png", "old gone"},
                                         {"skins/a.png", "old shipped a"}})}},
       {{"skins/a.png", "user a"}, {"mine", "/"}, {"mine/x.png", "user x"}}},
      {"a file of the shipped size with other bytes is the user's",
       {{"assets/base.png", users_base},
        {".ubo-shipped.json", record_of({{"base.png", old_base}})}},
       {{"base.png", users_base}}},
      {"without a record every file is kept once",
       {{"assets/base.png", "old shipped base"}, {"assets/gone.png", "old gone"}},
       {{"base.png", "old shipped base"}, {"gone.png", "old gone"}}},
      {"a record that cannot be read counts as none",
       {{"assets/gone.png", "old gone"},
        {".ubo-shipped.json", R"({"assets":{"gone.png":{"size":8}}})"}},
       {{"gone.png", "old gone"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_ / "Mods");
    // The pack gets a manifest in each row, and the rows list only what matters for the skins.
    file(game_ / "Mods/[CP] Ubo/manifest.json", "{}");
    plant(game_ / "Mods/[CP] Ubo", c.pack);
    ASSERT_EQ(json::encode_compact(stardew_install_mod(mods_, game_.string())),
              ok_answer(game_, true));
    // Starts from the shipped skins and lays the kept ones over them, which is the order of
    // precedence the install has to follow.
    Tree assets{{"base.png", "shipped base"}, {"skins", "/"}, {"skins/a.png", "shipped a"}};
    for (const auto& [path, bytes] : c.kept) assets[path] = bytes;
    EXPECT_EQ(ubo::testing::file_tree(game_ / "Mods/[CP] Ubo/assets"), assets);
    // Even where the user's file won, the record lists what was shipped and not what lies there.
    // Otherwise the next update would take the user's skin for a shipped one.
    EXPECT_EQ(slurp(game_ / "Mods/[CP] Ubo/.ubo-shipped.json"), shipped_record());
    // The holding folder is only a stop on the way and has to be gone once the skins are in the
    // new pack.
    EXPECT_FALSE(fs::exists(game_ / "Mods/__ubo_assets_backup__"));
  }
  // The record is written into the installed pack only, never into the shipped source.
  EXPECT_EQ(ubo::testing::file_tree(source_), source_before);
}

// The mod and the content pack keep the player's options in the config.json at the top of
// their folders: an install carries each into the new folder, over a shipped one.
TEST_F(StardewTest, EachFoldersConfigIsCarriedIntoTheNewFolder) {
  make_game(game_);
  file(source_ / "UboMod/config.json", "shipped defaults");
  // The expected trees are compared from Mods down, so the five characters of "Mods/" are cut from
  // the keys. The entry "Mods" itself does not start with them and drops out.
  Tree shipped;  // below Mods
  for (const auto& [path, bytes] : new_companion())
    if (path.starts_with("Mods/")) shipped[path.substr(5)] = bytes;
  shipped["UboMod/config.json"] = "shipped defaults";
  // Only a plain file named config.json directly in a mod folder is treated as options. The one
  // below assets survives for another reason: the pack has no record, so it counts as a skin.
  const struct {
    const char* name;
    Tree old;    // below Mods
    Tree after;  // below Mods, over the shipped files
  } cases[] = {
      {"both folders' options, one over a shipped file",
       {{"UboMod/config.json", "player mod"}, {"[CP] Ubo/config.json", "player pack"}},
       {{"UboMod/config.json", "player mod"}, {"[CP] Ubo/config.json", "player pack"}}},
      {"no old options: the shipped file", {{"UboMod/UboMod.dll", "old dll"}}, {}},
      {"only the file at the top of a folder",
       {{"UboMod/sub/config.json", "not the mod's"}, {"[CP] Ubo/assets/config.json", "a skin"}},
       {{"[CP] Ubo/assets/config.json", "a skin"}}},
      {"a folder named config.json is not carried", {{"[CP] Ubo/config.json/x", "x"}}, {}},
      // A link leads to a file that is not the player's options in the folder (the link goes
      // with the old folder, its target stays as it is).
      {"a link named config.json is not carried, nor what it leads to",
       {{"UboMod/config.json", "-> " + (dir_ / "options/mod.json").string()},
        {"[CP] Ubo/config.json", "-> " + (dir_ / "options/pack.json").string()}},
       {}},
  };
  file(dir_ / "options/mod.json", "linked mod options");
  file(dir_ / "options/pack.json", "linked pack options");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_ / "Mods");
    plant(game_ / "Mods", c.old);
    ASSERT_EQ(json::encode_compact(stardew_install_mod(mods_, game_.string())),
              ok_answer(game_, true));
    EXPECT_EQ(ubo::testing::file_tree(game_ / "Mods"), with(shipped, c.after));
  }
  // The links were removed with the old folders. Their targets must still hold the same bytes, so
  // nothing was deleted or written through a link.
  EXPECT_EQ(ubo::testing::file_tree(dir_ / "options"),
            (Tree{{"mod.json", "linked mod options"}, {"pack.json", "linked pack options"}}));

  // The old file cannot be carried: the install stops before anything is exchanged.
  fs::remove_all(game_ / "Mods");
  plant(game_, with(old_companion(), {{"Mods/UboMod/config.json", "player mod"}}));
  const Tree before = ubo::testing::file_tree(game_);
  // Any file creation that reports to this hook fails. The expected text names config.json, so
  // carrying the options over is the first step to reach it.
  const base::FileFaults faults{
      [](base::FileStep step) { return step == base::FileStep::create ? EIO : 0; }};
  EXPECT_EQ(json::encode_compact(stardew_install_mod(mods_, game_.string(), {.files = &faults})),
            R"({"kind":"copyFailed","reason":"拷贝 UboMod 失败，旧 mod 已放回: )" +
                (game_ / "Mods/UboMod/config.json").string() + ": " + base::os_error_text(EIO) +
                R"("})");
  // The old options are still in their folder: the failure came while the new folders were being
  // built beside the old ones.
  EXPECT_EQ(ubo::testing::file_tree(game_), before);
}

// The two folders are exchanged one after the other, so a cut may leave a new UboMod beside an old
// pack. What is not allowed is a mixture within one folder, or a skin that is nowhere on disk.
TEST_F(StardewTest, AKillAtAnyStepLeavesEachFolderOldOrNewAndTheUsersSkinsSomewhere) {
  make_game(game_);
  // Each folder keeps the player's options across every install; the mod's replace a
  // shipped file.
  file(source_ / "UboMod/config.json", "shipped defaults");
  const Tree old_mod{{"UboMod.dll", "old dll"},
                     {"config.json", "player mod options"},
                     {"manifest.json", R"({"Version":"1.0.0"})"}};
  Tree new_mod;
  // Keeps the entries below Mods/UboMod and cuts that prefix of 12 characters, to match snapshots
  // taken inside the folder. The pack's prefix below has 14.
  for (const auto& [path, bytes] : new_companion())
    if (path.starts_with("Mods/UboMod/")) new_mod[path.substr(12)] = bytes;
  // Laid over the tree afterwards, because the player's options replace the "shipped defaults"
  // planted in the source.
  new_mod["config.json"] = "player mod options";
  Tree new_pack;
  for (const auto& [path, bytes] : new_companion())
    if (path.starts_with("Mods/[CP] Ubo/")) new_pack[path.substr(14)] = bytes;
  new_pack["config.json"] = "player pack options";
  // Two old packs, since skins are recognised in two ways. With a record, base.png is the
  // launcher's and gets updated; without one it is the user's and is kept.
  const struct {
    const char* name;
    Tree old_pack;    // below Mods/[CP] Ubo
    Tree user_skins;  // below its assets, kept by every install
  } cases[] = {
      {"a pack with its record",
       {{"manifest.json", "{}"},
        {"config.json", "player pack options"},
        {"assets", "/"},
        {"assets/base.png", "old shipped base"},
        {"assets/skins", "/"},
        {"assets/skins/a.png", "user a"},
        {"assets/mine", "/"},
        {"assets/mine/x.png", "user x"},
        {".ubo-shipped.json",
         record_of({{"base.png", "old shipped base"}, {"skins/a.png", "old shipped a"}})}},
       {{"skins/a.png", "user a"}, {"mine/x.png", "user x"}}},
      {"a pack of an earlier release without one",
       {{"manifest.json", "{}"},
        {"config.json", "player pack options"},
        {"assets", "/"},
        {"assets/base.png", "user base"},
        {"assets/mine", "/"},
        {"assets/mine/x.png", "user x"}},
       {{"base.png", "user base"}, {"mine/x.png", "user x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree installed = with(game_files(), new_companion());
    installed["Mods/UboMod/config.json"] = "player mod options";
    installed["Mods/[CP] Ubo/config.json"] = "player pack options";
    for (const auto& [path, bytes] : c.user_skins)
      installed["Mods/[CP] Ubo/assets/" + path] = bytes;
    // Snapshots list folders as entries of their own. The shipped pack has no "mine" folder, so it
    // must be added beside the file in it.
    installed["Mods/[CP] Ubo/assets/mine"] = "/";
    // A copy for each row, as the skins that are merged into the finished pack differ between the
    // rows.
    Tree full_new_pack = new_pack;
    for (const auto& [path, bytes] : c.user_skins) full_new_pack["assets/" + path] = bytes;
    full_new_pack["assets/mine"] = "/";
    const auto runs = testing::cut_off_at_every_step({
        .plant_old =
            [&] {
              // Removing the whole of Mods also clears temporaries and the holding folder of the
              // cut before, so each run starts from the same state.
              fs::remove_all(game_ / "Mods");
              plant(game_ / "Mods/UboMod", old_mod);
              plant(game_ / "Mods/[CP] Ubo", c.old_pack);
            },
        .install =
            [&](const InstallFaults& faults) {
              return stardew_install_mod(mods_, game_.string(), faults).kind ==
                     InstallResult::Kind::ok;
            },
        .is_old =
            [&] {
              // Each folder is compared with its own old and new tree. Nothing is required of the
              // pair, as the exchange of two folders is not one step.
              const Tree mod = ubo::testing::file_tree(game_ / "Mods/UboMod");
              EXPECT_TRUE(mod == old_mod || mod == new_mod) << ::testing::PrintToString(mod);
              const Tree pack = ubo::testing::file_tree(game_ / "Mods/[CP] Ubo");
              EXPECT_TRUE(pack == c.old_pack || pack == full_new_pack)
                  << ::testing::PrintToString(pack);
              // Each of the user's skins is in the pack or in the holding folder.
              for (const auto& [path, bytes] : c.user_skins) {
                SCOPED_TRACE(path);
                // A skin may be in both places at once, for instance after it was backed up and
                // before the exchange. The check needs only one of them to hold the right bytes.
                const fs::path held = game_ / "Mods/__ubo_assets_backup__" / path;
                EXPECT_TRUE(
                    (pack.contains("assets/" + path) && pack.at("assets/" + path) == bytes) ||
                    (fs::exists(held) && slurp(held) == bytes));
              }
              // The pack alone decides whether a run counts as old, because it holds the skins
              // that could be lost.
              return pack == c.old_pack;
            },
        .install_again =
            [&] {
              ASSERT_EQ(json::encode_compact(stardew_install_mod(mods_, game_.string())),
                        ok_answer(game_, true));
              // The whole game folder is compared, so this install also has to clear what the cut
              // one left beside Mods and in it.
              EXPECT_EQ(ubo::testing::file_tree(game_), installed);
            },
    });
    EXPECT_EQ(ubo::testing::file_tree(game_), installed);
    // Guards against a test that checks nothing: the cuts must have met the old pack more than
    // once and the new one at least once.
    EXPECT_GT(runs.old_seen, 1);
    EXPECT_GT(runs.new_seen, 0);
  }
}

TEST_F(StardewTest, AFailedCopyChangesNoCompanionFolder) {
  // UboMod is new (nothing was installed), [CP] Ubo had an old copy: the copy of [CP] Ubo
  // fails after UboMod was copied. Neither folder is put in place, nothing is left beside them.
  make_game(game_);
  // Only the pack has an old copy, which is why the text below says that the old mod was put back.
  plant(game_, {{"Mods/[CP] Ubo/manifest.json", "{}"}});
  const Tree before = ubo::testing::file_tree(game_);
  // UboMod's files pass and the pack's fail, so the new UboMod is already built when the install
  // gives up.
  const TreeFaults faults{[&](TreeStep step, const fs::path& p) {
    return step == TreeStep::copy_file && base::is_below(p, source_ / "[CP] Ubo") ? EIO : 0;
  }};
  const InstallResult r = stardew_install_mod(mods_, game_.string(), {.folders = &faults});
  EXPECT_EQ(r.kind, InstallResult::Kind::copy_failed);
  EXPECT_TRUE(r.reason.starts_with("拷贝 [CP] Ubo 失败，旧 mod 已放回: ")) << r.reason;
  EXPECT_EQ(ubo::testing::file_tree(game_), before);
}

// ---------------------------------------------------------------------------------------
// Assets and the Downloads folder.

TEST_F(StardewTest, AssetPathsThatLeaveContentAreRefusedBeforeAnythingIsRead) {
  // Both files are real, so a path that slipped through would return the bytes of secret.xnb
  // instead of an error that could be mistaken for a refusal.
  const fs::path game = dir_ / "g";
  file(game / "Content/Characters/Abigail.xnb", "xnb");
  file(game / "secret.xnb", "outside");
  // Slash and backslash both separate folders here, so each form is tried. Drive letters, with or
  // without a slash, and network paths do not start below Content. The empty path, "." and
  // "Characters\\.." name Content itself and no file in it.
  const char* refused[] = {"..\\secret",
                           "../secret",
                           "Characters\\..\\..\\secret",
                           "Characters/../../secret",
                           "C:\\x",
                           "C:/x",
                           "C:x",
                           "\\x",
                           "/x",
                           "\\\\server\\share\\x",
                           "//server/share/x",
                           "",
                           ".",
                           "Characters\\.."};
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    auto read = stardew_read_asset(path, game.string());
    ASSERT_FALSE(read.ok());
    // The path is repeated as it was given, before any change of separators or added extension.
    EXPECT_EQ(read.error(), std::string("invalid asset path: ") + path);
    // Also before the game is looked up: no game is found, and still the path is named.
    EXPECT_EQ(stardew_read_asset(path, std::nullopt).error(),
              std::string("invalid asset path: ") + path);
  }
}

// A path without an extension gets ".xnb", and a name with one is used as it is. Errors give the
// full path that was tried, so the added extension shows in the text.
TEST_F(StardewTest, AssetsAreReadBelowContent) {
  const fs::path game = dir_ / "g";
  // The length is given because the data starts with a zero byte, at which a plain string literal
  // would end.
  file(game / "Content/Characters/Abigail.xnb", std::string("\x00\xff\x01", 3));
  file(game / "Content/Maps/town.tbin", "tbin");
  file(game / "Content/Maps/.hidden.xnb", "hidden");
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(*stardew_read_asset("Characters\\Abigail", game.string()), (Bytes{0, 255, 1}));
  EXPECT_EQ(*stardew_read_asset("Characters/Abigail", game.string()), (Bytes{0, 255, 1}));
  EXPECT_EQ(*stardew_read_asset("Maps\\town.tbin", game.string()), (Bytes{'t', 'b', 'i', 'n'}));
  // A leading dot does not begin an extension, so ".hidden" becomes ".hidden.xnb", whose content
  // "hidden" has 6 bytes.
  EXPECT_EQ(stardew_read_asset("Maps/.hidden", game.string())->size(), 6u);
  EXPECT_EQ(stardew_read_asset("Maps/town", game.string()).error(),
            "读取资源失败 " + (game / "Content/Maps/town.xnb").string() + ": " +
                base::os_error_text(ENOENT));
  EXPECT_EQ(
      stardew_read_asset("Maps", game.string()).error(),
      "读取资源失败 " + (game / "Content/Maps.xnb").string() + ": " + base::os_error_text(ENOENT));
  // A folder at the path: refused without being opened for reading.
  fs::create_directories(game / "Content/Dir.xnb");
  EXPECT_EQ(
      stardew_read_asset("Dir", game.string()).error(),
      "读取资源失败 " + (game / "Content/Dir.xnb").string() + ": " + base::os_error_text(EISDIR));
  // A FIFO is refused without being opened, so the read never waits for a writer.
  ASSERT_EQ(::mkfifo((game / "Content/pipe.xnb").c_str(), 0600), 0);
  EXPECT_EQ(
      stardew_read_asset("pipe", game.string()).error(),
      "读取资源失败 " + (game / "Content/pipe.xnb").string() + ": " + base::os_error_text(EINVAL));
  // A given folder is used untested; a missing one is a read failure, not a lookup failure.
  EXPECT_EQ(stardew_read_asset("A\\b", (dir_ / "missing").string()).error(),
            "读取资源失败 " + (dir_ / "missing/Content/A/b.xnb").string() + ": " +
                base::os_error_text(ENOENT));
  EXPECT_EQ(stardew_read_asset("Characters\\Abigail", std::nullopt).error(),
            "无法定位星露谷安装目录");
  register_steam(dir_ / "steam");
  make_game(game_);
  file(game_ / "Content/Characters/Abigail.xnb", "steam copy");
  // The 10 bytes are "steam copy", which tells this file from the 3-byte one read above.
  EXPECT_EQ(stardew_read_asset("Characters\\Abigail", std::nullopt)->size(), 10u);
}

// The two writers differ: the sheet creates the Downloads folder and the JSON file does not. The
// first call therefore fails and leaves nothing, and the same call works once the sheet has been
// saved.
TEST_F(StardewTest, TheSpriteFilesGoToDownloads) {
  const Result<fs::path> dl = downloads();
  auto ext = stardew_save_sprite_ext(dl, R"({"a":1})");
  ASSERT_FALSE(ext.ok());
  EXPECT_TRUE(ext.error().starts_with("Write failed: ")) << ext.error();
  EXPECT_FALSE(fs::exists(downloads()));

  auto sheet = stardew_save_sprite_sheet(dl, {0x89, 'P', 0, 255});
  ASSERT_TRUE(sheet.ok()) << sheet.error();
  EXPECT_EQ(*sheet, (downloads() / "character.png").string());
  EXPECT_EQ(slurp(downloads() / "character.png"), std::string("\x89P\x00\xff", 4));
  // An empty sheet is valid and replaces the earlier file completely. Bytes left over from the
  // longer one would show in the next line.
  EXPECT_EQ(*stardew_save_sprite_sheet(dl, {}), (downloads() / "character.png").string());
  EXPECT_EQ(slurp(downloads() / "character.png"), "");

  ext = stardew_save_sprite_ext(dl, "{\"名\":1}");
  ASSERT_TRUE(ext.ok()) << ext.error();
  EXPECT_EQ(*ext, (downloads() / "sprite_ext.json").string());
  EXPECT_EQ(slurp(downloads() / "sprite_ext.json"), "{\"名\":1}");
  // Nothing but the two files is there, so saving leaves no temporary behind.
  EXPECT_EQ(ubo::testing::file_tree(downloads()),
            (Tree{{"character.png", ""}, {"sprite_ext.json", "{\"名\":1}"}}));

  // The Downloads lookup is passed in as a result, so its failure can be tested without touching
  // the environment. Each writer puts its own text in front of the error.
  const Result<fs::path> none = Error{"unknown path"};
  EXPECT_EQ(stardew_save_sprite_ext(none, "{}").error(), "Cannot get download dir: unknown path");
  EXPECT_EQ(stardew_save_sprite_sheet(none, {1}).error(), "无法获取下载目录: unknown path");
  file(dir_ / "blocked", "file");
  EXPECT_EQ(stardew_save_sprite_sheet(Result<fs::path>(dir_ / "blocked"), {1}).error(),
            "无法创建下载目录: " + base::os_error_text(ENOTDIR));
  fs::remove(downloads() / "character.png");
  // A folder that is not empty stands where the file has to go, so it can be neither written to
  // nor replaced by a file.
  fs::create_directories(downloads() / "character.png" / "x");
  EXPECT_TRUE(stardew_save_sprite_sheet(dl, {1}).error().starts_with("写入失败: "));
}

// ---------------------------------------------------------------------------------------
// The rows: byte arrays travel as JSON arrays both ways.

class StardewRowsTest : public stores::testing::StoreTest {
 protected:
  // UBO_REGISTRY_FILE is cleared so that a value from the surrounding environment does not reach
  // the lookups. The variables are set before the rows are added to the table.
  void SetUp() override {
    StoreTest::SetUp();
    env_.set("XDG_DOWNLOAD_DIR", (root_ / "dl").string()).unset("UBO_REGISTRY_FILE");
    commands::add_game_rows(table_);
  }
  ubo::testing::ScopedEnv env_;
  commands::CommandTable table_;
};

// Covers the translation between JSON and bytes, which the direct calls above do not touch. The
// three bytes 0, 127 and 255 would show a signed or text conversion.
TEST_F(StardewRowsTest, BytesAreJsonArraysOfZeroTo255) {
  const fs::path game = root_ / "game";
  fs::create_directories(game / "Content");
  std::ofstream(game / "Content" / "a.xnb", std::ios::binary) << std::string("\x00\x7f\xff", 3);
  EXPECT_EQ(
      call(table_, "stardew_read_asset", R"({"assetPath":"a","gameDir":)" + quoted(game) + "}"),
      "ok:[0,127,255]");
  EXPECT_EQ(call(table_, "stardew_read_asset", R"({"assetPath":"a","gameDir":null})"),
            "error:无法定位星露谷安装目录");
  // One wrong element refuses the whole argument: too large, negative, a fraction, or text among
  // numbers. Base64 text is not accepted as a substitute for an array.
  for (const char* bad : {R"([256])", R"([-1])", R"([1.5])", R"("AAE=")", R"([1,"2"])"}) {
    SCOPED_TRACE(bad);
    const std::string answer =
        call(table_, "stardew_save_sprite_sheet", std::string(R"({"data":)") + bad + "}");
    EXPECT_TRUE(
        answer.starts_with("error:invalid args `data` for command `stardew_save_sprite_sheet`: "))
        << answer;
    // The arguments are checked before the command runs, so not even the Downloads folder has been
    // made.
    EXPECT_FALSE(fs::exists(root_ / "dl"));
  }
  EXPECT_EQ(call(table_, "stardew_save_sprite_sheet", R"({"data":[]})"),
            "ok:" + quoted(root_ / "dl" / "character.png"));
  EXPECT_EQ(fs::file_size(root_ / "dl" / "character.png"), 0u);
  EXPECT_EQ(call(table_, "stardew_cp_path"), "ok:null");
  // The folder has Content but no game file, so the given path arrives at the install and is
  // turned down there. The answer is an ok with a kind, not an error of the command.
  EXPECT_EQ(call(table_, "stardew_install_mod", R"({"installPath":)" + quoted(game) + "}"),
            R"(ok:{"kind":"gameNotFound"})");
}

}  // namespace
}  // namespace ubo::games
