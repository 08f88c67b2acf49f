#include "looks/join_pack.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/tree_snapshot.h"
#include "base/zip.h"
#include "looks/look_pack.h"
#include "looks/looks_fixture.h"
#include "looks_base/skin_files.h"
#include "platform/framework/image_files.h"

namespace ubo::looks {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Real PNG bytes, because an export checks the pictures it packs and refuses text in their place.
const std::string png = ubo::test::png_file(2, 2, ubo::test::test_pattern(2, 2));

class JoinPackTest : public testing::LooksTest {
 protected:
  // The base set-up runs first, as the paths below hang on its dir_. Each game states its version
  // in another kind of file, and the three versions differ, so a fact read from the wrong mod
  // would show. The Minecraft jar the tests expect comes with the base fixture.
  void SetUp() override {
    LooksTest::SetUp();
    const fs::path res = dir_ / "res" / "mods";
    file(res / "terraria" / "UboTR.tmod", "tmod bytes");
    file(res / "terraria" / "build.txt", "displayName = Ubo\nversion = 0.9.1\n");
    file(res / "stardew" / "UboMod" / "manifest.json", R"({"Name":"Ubo","Version":"2.1.0"})");
    file(res / "stardew" / "UboMod" / "UboMod.dll", "dll");
    file(res / "stardew" / "[CP] Ubo" / "content.json", "{}");
    file(res / "dst" / "UboDST" / "modinfo.lua", "name = \"Ubo\"\nversion = \"3.0\"\n");
    file(res / "dst" / "UboDST" / "scripts" / "main.lua", "lua");
  }
  // Puts the picture straight into the persona's folder, with no upload step in between. The
  // default persona "abc" has the appearance id a9993e3647 throughout.
  void skin(const std::string& rel, const std::string& id = "abc") {
    file(skins() / id / rel, png);
  }
  Result<JoinPackFacts> facts(const std::string& game, const std::string& persona = "abc") {
    return join_pack_facts(app_, mods(), game, persona);
  }
  Result<JoinPackExport> export_pack(const std::string& game, const std::string& readme,
                                     const fs::path& dest, const std::string& persona = "abc") {
    // The log callback joins tag and text with a space, so an expected line reads tag first, then
    // message.
    return export_join_pack(
        app_, mods(),
        [this](std::string_view tag, std::string_view text) {
          log_.push_back(std::string(tag) + " " + std::string(text));
        },
        game, persona, readme, dest.string());
  }
  Lines log_;
};

TEST_F(JoinPackTest, FactsPerGame) {
  skin("stardew/portrait.png");
  const fs::path tml = tmodloader();
  // The installed Terraria version is read from this file in the game's Mods folder. It differs
  // from the bundled 0.9.1, so the two facts cannot be mixed up unnoticed.
  file(tml / "Mods" / "UboTR.version", "0.8.0");
  auto terraria = facts("terraria");
  ASSERT_TRUE(terraria) << terraria.error();
  EXPECT_EQ(
      json::encode_compact(*terraria),
      R"({"game":"terraria","appearanceId":"a9993e3647","hasLook":false,"bundledVersion":"0.9.1","installedVersion":"0.8.0"})");
  auto stardew = facts("stardew");
  ASSERT_TRUE(stardew) << stardew.error();
  // hasLook goes by game: the one picture stored is a Stardew picture, so it is true here and
  // false for Terraria above. A version that is not found is written as null, not left out.
  EXPECT_EQ(
      json::encode_compact(*stardew),
      R"({"game":"stardew","appearanceId":"a9993e3647","hasLook":true,"bundledVersion":"2.1.0","installedVersion":null})");
  // The game is called dontstarve while its shipped mod lies under the folder dst.
  auto dst = facts("dontstarve");
  ASSERT_TRUE(dst) << dst.error();
  EXPECT_FALSE(dst->has_look);
  EXPECT_EQ(dst->bundled_version, "3.0");

  // The saved folder is the detect's override.
  const fs::path game = dir_ / "sv";
  file(game / "Mods" / "UboMod" / "manifest.json", R"({"Version":"1.9.9"})");
  save_game_dir("stardew", game);
  EXPECT_EQ(facts("stardew")->installed_version, "1.9.9");

  auto minecraft = facts("minecraft");
  ASSERT_TRUE(minecraft) << minecraft.error();
  EXPECT_EQ(minecraft->bundled_version, "1.4.2");
  // The bracket includes 1.21.1 and the parenthesis leaves out 1.22. The answers for Terraria and
  // Stardew above carry no range fields at all.
  EXPECT_EQ(minecraft->minecraft_range, "[1.21.1,1.22)");
  EXPECT_TRUE(minecraft->neoforge_range.has_value());
  EXPECT_FALSE(minecraft->has_look);
  EXPECT_EQ(minecraft->installed_version, std::nullopt);
}

// The order is persona id, then game, then shipped mod. The first case would fail on the missing
// mod as well, yet the persona is what gets reported.
TEST_F(JoinPackTest, RefusalsComeInTheirOrder) {
  // Without the Terraria mod, a good persona and a known game get as far as the last refusal.
  fs::remove_all(dir_ / "res" / "mods" / "terraria");
  const auto before = ubo::testing::file_tree(dir_);
  // Each case is a game and a persona, then the error that both facts and export must give. The
  // trailing space in "minecraft " shows that game names are matched exactly.
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"terraria", "a b"}, "invalid persona id: a b"},
      // Refused before any shipped mod is looked for.
      {{"sims4", "abc"}, "no join pack for sims4"},
      {{"minecraft ", "abc"}, "no join pack for minecraft "},
      {{"terraria", "abc"}, "找不到随包分发的 UboTR.tmod（resources/mods/terraria/）"},
  };
  for (const auto& [args, error] : cases) {
    auto got = facts(args.first, args.second);
    ASSERT_FALSE(got) << args.first;
    EXPECT_EQ(got.error(), error);
    auto exported = export_pack(args.first, "", dir_ / "out" / "x.zip", args.second);
    ASSERT_FALSE(exported) << args.first;
    EXPECT_EQ(exported.error(), error);
  }
  // The destination lies in a folder that does not exist, so this also proves that a refused
  // export does not create it.
  EXPECT_EQ(ubo::testing::file_tree(dir_), before);
  EXPECT_EQ(log_, Lines{});
}

TEST_F(JoinPackTest, FolderWalkIsDepthFirstInByteOrder) {
  // Upper case sorts before lower case in byte order, hence A.txt, then the folder a, then b.txt.
  // The empty folder gives no entry. The link leads back to the top of the walk, which would go
  // round in circles if links were followed.
  const fs::path mod = dir_ / "walk";
  file(mod / "b.txt");
  file(mod / "A.txt");
  file(mod / "a" / "x.lua");
  fs::create_directories(mod / "empty");
  fs::create_directory_symlink(mod, mod / "a" / "loop");
  std::vector<JoinPackEntry> entries;
  ASSERT_TRUE(collect_folder_entries(mod, "p", entries));
  Lines paths;
  for (const auto& e : entries) paths.push_back(e.zip_path);
  EXPECT_EQ(paths, (Lines{"p/A.txt", "p/a/x.lua", "p/b.txt"}));
  EXPECT_EQ(entries[1].source, mod / "a" / "x.lua");
  auto missing = collect_folder_entries(dir_ / "nowhere", "p", entries);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "cannot read " + (dir_ / "nowhere").string() + ": " + base::os_error_text(ENOENT));
}

TEST_F(JoinPackTest, PathRuleAndJarNames) {
  // A prefix may end in the middle of a name, as "mods/ubomc-" does, and something must follow it.
  // README.txt passes without a prefix, but only in that spelling.
  const std::vector<std::string_view> prefixes = {"mods/ubomc-", "ubomc/friends/"};
  for (const char* ok : {"README.txt", "mods/ubomc-1.jar", "ubomc/friends/a.png"})
    EXPECT_TRUE(join_pack_path_allowed(ok, prefixes)) << ok;
  // Among the refused are an empty path, a leading slash, a backslash, empty, "." and ".." parts,
  // a path that ends at its prefix, letters outside ASCII and names in the wrong case.
  for (const char* bad : {"", "/mods/ubomc-1.jar", "mods/ubomc-\\x.jar", "ubomc/friends//a.png",
                          "ubomc/friends/", "ubomc/friends/./a.png", "ubomc/friends/../../x.png",
                          "mods/ubomc-\xC3\xA9.jar", "mods/UBOMC-1.jar", "readme.txt", "other/x"})
    EXPECT_FALSE(join_pack_path_allowed(bad, prefixes)) << bad;
  EXPECT_EQ(minecraft_jar_name_version("ubomc-1.4.2.jar"), "1.4.2");
  // An empty answer means that the name gives no version, whether the version itself, the case or
  // the ending is wrong.
  EXPECT_EQ(minecraft_jar_name_version("ubomc-.jar"), "");
  EXPECT_EQ(minecraft_jar_name_version("UBOMC-1.4.2.jar"), "");
  EXPECT_EQ(minecraft_jar_name_version("ubomc-1.zip"), "");
}

TEST_F(JoinPackTest, ATerrariaPackHoldsTheReadmeTheModAndTheLook) {
  skin("terraria/companion.png");
  skin("stardew/portrait.png");
  const fs::path dest = dir_ / "out" / "deep" / "join.zip";
  // The readme mixes three line ends: CR LF stays, a lone LF becomes CR LF, and a lone CR is left
  // alone.
  auto done = export_pack("terraria", "hi\r\nthere\nfriend\rend\n", dest);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(json::encode_compact(*done),
            R"({"path":)" + json::to_compact(json::Value(dest.string())) + R"(,"hasLook":true})");
  const Entries entries = testing::zip_entries(dest);
  // The persona has a Stardew picture too, but a pack takes the pictures of its own game.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{
                            "README.txt", "\xEF\xBB\xBFhi\r\nthere\r\nfriend\rend\r\n"}));
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"Mods/UboTR.tmod", "tmod bytes"}));
  EXPECT_EQ(entries[2], (std::pair<std::string, std::string>{"UBO/friends/a9993e3647.png", png}));
  // The count covers the mod file and the picture; the readme is left out of it.
  EXPECT_EQ(log_, Lines{"join exported game=terraria files=2 look=true"});
  // CR LF is never doubled.
  EXPECT_EQ(join_readme_bytes("a\r\n\r\nb\n\r"),
            "\xEF\xBB\xBF"
            "a\r\n\r\nb\r\n\r");
}

// The friend's game loads the jar from mods/ under the name the launcher ships it with, and
// the path rule takes only names that begin with "ubomc-": the pack carries the shipped jar
// that the launcher picks (the newest) under that very name, with its bytes.
TEST_F(JoinPackTest, AMinecraftPackCarriesTheShippedJarUnderItsOwnName) {
  const fs::path shipped = dir_ / "res" / "mods" / "minecraft";
  file(shipped / "ubomc-1.3.9.jar", "an older jar");
  skin("minecraft/companion.png");
  const fs::path dest = dir_ / "mc.zip";
  auto done = export_pack("minecraft", "", dest);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->has_look);
  // An empty readme still gets its entry, which then holds the byte order mark alone.
  EXPECT_EQ(testing::zip_entries(dest),
            (Entries{{"README.txt", "\xEF\xBB\xBF"},
                     {"mods/ubomc-1.4.2.jar", slurp(shipped / "ubomc-1.4.2.jar")},
                     {"ubomc/friends/a9993e3647.png", png}}));
  EXPECT_EQ(log_, Lines{"join exported game=minecraft files=2 look=true"});
  EXPECT_EQ(facts("minecraft")->bundled_version, "1.4.2");
}

TEST_F(JoinPackTest, StardewAndDontStarvePacks) {
  skin("stardew/character.png");
  skin("stardew/portrait.png");
  skin("terraria/companion.png");
  const fs::path dest = dir_ / "s.zip";
  auto done = export_pack("stardew", "", dest);
  ASSERT_TRUE(done) << done.error();
  Lines names;
  for (const auto& [name, bytes] : testing::zip_entries(dest)) names.push_back(name);
  // The shipped "[CP] Ubo" folder is not in the pack; the pictures go into the assets of UboMod
  // instead. UboMod.dll precedes manifest.json by byte order.
  EXPECT_EQ(names, (Lines{"README.txt", "Mods/UboMod/UboMod.dll", "Mods/UboMod/manifest.json",
                          "Mods/UboMod/assets/friends/a9993e3647/character.png",
                          "Mods/UboMod/assets/friends/a9993e3647/portrait.png"}));
  // A file already at the destination is replaced by the new pack.
  file(dest, "an earlier pack");
  done = export_pack("dontstarve", "", dest);
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(done->has_look);
  const Entries dst = testing::zip_entries(dest);
  ASSERT_EQ(dst.size(), 3u);
  EXPECT_EQ(dst[0].second, "\xEF\xBB\xBF");
  EXPECT_EQ(dst[1].first, "mods/UboDST/modinfo.lua");
  EXPECT_EQ(dst[2].first, "mods/UboDST/scripts/main.lua");
  EXPECT_EQ(log_, (Lines{"join exported game=stardew files=4 look=true",
                         "join exported game=dontstarve files=2 look=false"}));
}

TEST_F(JoinPackTest, ExportRefusalsLeaveTheDestinationUntouched) {
  const fs::path dest = dir_ / "out" / "join.zip";
  // 65536 bytes is the longest readme taken. The limit is on the text as given: with the three
  // bytes of the mark the entry comes to 65539.
  EXPECT_TRUE(export_pack("terraria", std::string(65536, 'r'), dest));
  EXPECT_EQ(testing::zip_entries(dest)[0].second.size(), 65539u);
  // The successful export is cleared away, so that the last checks on the folder and the log speak
  // for the refusals alone.
  fs::remove_all(dir_ / "out");
  log_.clear();
  // The portrait is good and the character picture is not: one bad picture refuses the whole
  // export.
  skin("stardew/portrait.png", "broken");
  file(skins() / "broken" / "stardew" / "character.png", "not a picture");
  // Stored before the store held PNGs to their declared size.
  file(skins() / "huge" / "minecraft" / "companion.png", ubo::test::png_claiming(11000, 11000));
  // A name outside ASCII breaks the path rule. The export is refused as a whole; the file is not
  // quietly left out.
  file(dir_ / "res" / "mods" / "stardew" / "UboMod" / "i18n" / "d\xC3\xA9.json", "{}");
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"terraria", "abc"}, "README is too long"},
      {{"stardew", "broken"},
       (skins() / "broken" / "stardew" / "character.png").string() +
           ": not a PNG, JPEG or WebP image"},
      {{"minecraft", "huge"},
       (skins() / "huge" / "minecraft" / "companion.png").string() +
           ": image too large (11000x11000)"},
      {{"stardew", "abc"}, "not a join pack path: Mods/UboMod/i18n/d\xC3\xA9.json"},
  };
  for (const auto& [args, error] : cases) {
    // One byte over the limit for the Terraria case; the others pass with an empty readme and fail
    // later.
    const std::string readme = args.first == "terraria" ? std::string(65537, 'r') : "";
    const auto before = ubo::testing::file_tree(dir_);
    auto done = export_pack(args.first, readme, dest, args.second);
    ASSERT_FALSE(done) << error;
    EXPECT_EQ(done.error(), error);
    EXPECT_EQ(ubo::testing::file_tree(dir_), before) << error;
  }
  // Asking for the facts already meets the oversized picture and reports it in the words of the
  // export.
  EXPECT_EQ(facts("minecraft", "huge").error(),
            (skins() / "huge" / "minecraft" / "companion.png").string() +
                ": image too large (11000x11000)");
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  EXPECT_EQ(log_, Lines{});
}

}  // namespace
}  // namespace ubo::looks
