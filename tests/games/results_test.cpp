/*
 * Compares the JSON of the detection and install results with exact texts, key order included. A
 * DetectResult has the same fields for every game, and the game it was made for decides which of
 * them are written and where. The tests therefore encode it once untouched and once with every
 * optional part filled, then go through the kinds of InstallResult.
 */
#include "games/results.h"

#include <gtest/gtest.h>

#include <limits>

namespace ubo::games {
namespace {

TEST(DetectResultTest, EachGameWritesItsOwnMembersInItsOwnOrder) {
  struct Case {
    Game game;
    const char* json;
  };
  // An untouched result still writes its absent values as null. Stardew Valley shows an empty
  // missingDeps list, while Baldur's Gate 3 leaves the key out until there is something to list.
  // The two Sims games leave out loadCheck in the same way.
  const Case empty[] = {
      {Game::sims3,
       R"({"gameDir":null,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})"},
      {Game::sims4,
       R"({"gameDir":null,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})"},
      {Game::dontstarve,
       R"({"gameDir":null,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})"},
      {Game::bg3,
       R"({"gameDir":null,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})"},
      {Game::terraria,
       R"({"gameDir":null,"loaderPresent":false,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})"},
      {Game::minecraft,
       R"({"gameDir":null,"loaderPresent":false,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null})"},
      {Game::stardew,
       R"({"gameDir":null,"smapiPresent":false,"alreadyInstalled":false,"installedModVersion":null,"installedModSize":null,"installedModTime":null,"missingDeps":[]})"},
  };
  for (const auto& c : empty) {
    SCOPED_TRACE(std::string(game_id(c.game)));
    EXPECT_EQ(json::encode_compact(DetectResult(c.game)), c.json);
  }

  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Sets the fields without regard to the game, so the texts expected below prove which ones the
  // encoder drops: for dontstarve the load check, both loader flags and the missing mods.
  auto full = [&](Game g) {
    DetectResult r(g);
    r.game_dir = "/g";
    r.already_installed = true;
    r.installed_mod_version = "1.4.0";
    r.installed_mod_size = max;
    r.installed_mod_time = 1'700'000'000;
    r.load_check = "mods-off";
    r.loader_present = true;
    r.smapi_present = true;
    // The second entry has no address, and its url key is then left out, not written as null.
    r.missing_deps = {
        {"Pathoschild.ContentPatcher", "Content Patcher", "https://example.invalid/cp"},
        {"se", "Script Extender", std::nullopt}};
    return json::encode_compact(r);
  };
  // A fragment without braces or outer commas, since games put different keys before and after
  // this shared run.
  const std::string common =
      R"("alreadyInstalled":true,"installedModVersion":"1.4.0","installedModSize":18446744073709551615,"installedModTime":1700000000)";
  const std::string deps =
      R"("missingDeps":[{"uniqueId":"Pathoschild.ContentPatcher","name":"Content Patcher","url":"https://example.invalid/cp"},{"uniqueId":"se","name":"Script Extender"}])";
  EXPECT_EQ(full(Game::sims4), R"({"gameDir":"/g",)" + common + R"(,"loadCheck":"mods-off"})");
  EXPECT_EQ(full(Game::sims3), R"({"gameDir":"/g",)" + common + R"(,"loadCheck":"mods-off"})");
  EXPECT_EQ(full(Game::dontstarve), R"({"gameDir":"/g",)" + common + "}");
  EXPECT_EQ(full(Game::bg3), R"({"gameDir":"/g",)" + common + "," + deps + "}");
  EXPECT_EQ(full(Game::terraria), R"({"gameDir":"/g","loaderPresent":true,)" + common + "}");
  EXPECT_EQ(full(Game::minecraft), R"({"gameDir":"/g","loaderPresent":true,)" + common + "}");
  EXPECT_EQ(full(Game::stardew),
            R"({"gameDir":"/g","smapiPresent":true,)" + common + "," + deps + "}");
}

TEST(InstallResultTest, EveryKindWithExactlyItsKeys) {
  // The list of installed parts is written even when empty, whereas skinDir and missingDeps appear
  // only when given. Text outside ASCII stays as it is, without escapes.
  const std::pair<InstallResult, const char*> cases[] = {
      {InstallResult::ok({}), R"({"kind":"ok","installed":[]})"},
      {InstallResult::ok({"UboMod", "[CP] Ubo"}, "/g/Mods/[CP] Ubo/assets",
                         {{"Pathoschild.ContentPatcher", "Content Patcher", std::nullopt}}),
       R"({"kind":"ok","installed":["UboMod","[CP] Ubo"],"skinDir":"/g/Mods/[CP] Ubo/assets","missingDeps":[{"uniqueId":"Pathoschild.ContentPatcher","name":"Content Patcher"}]})"},
      {InstallResult::game_not_found(), R"({"kind":"gameNotFound"})"},
      {InstallResult::loader_missing("/g", "SMAPI"),
       R"({"kind":"loaderMissing","gameDir":"/g","loader":"SMAPI"})"},
      {InstallResult::copy_failed("拷贝 x 失败"),
       R"({"kind":"copyFailed","reason":"拷贝 x 失败"})"},
  };
  for (const auto& [result, json] : cases) EXPECT_EQ(json::encode_compact(result), json);
}

}  // namespace
}  // namespace ubo::games
