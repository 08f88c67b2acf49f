// A machine of the test's own for the looks: the games fixture's HOME, Documents and
// registry, the app data folder (APPDATA), the Downloads folder, no drives to walk, and a
// shipped companion jar that Minecraft instances are judged against; helpers that make the
// games' folders and Minecraft instances.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/zip.h"
#include "games/game_dirs.h"
#include "games/games_fixture.h"
#include "games/minecraft/instance_store.h"
#include "games/minecraft/jar_fixture.h"
#include "games/shipped_mods.h"
#include "platform/framework/app.h"

namespace ubo::looks::testing {

namespace fs = std::filesystem;

// Every entry of an archive with its bytes, in the archive's order.
inline std::vector<std::pair<std::string, std::string>> zip_entries(const fs::path& path) {
  std::vector<std::pair<std::string, std::string>> out;
  base::ZipReader zip;
  if (!zip.open(path) || !zip.read_directory()) return out;
  for (;;) {
    auto entry = zip.next();
    if (!entry || !*entry) break;
    auto bytes = zip.read_all(64 << 20);
    out.emplace_back((*entry)->name, bytes ? *bytes : "<unreadable>");
  }
  return out;
}

inline constexpr const char* neoforge_1211_version =
    R"({"arguments":{"game":["--fml.neoForgeVersion","21.1.77"]}})";

class LooksTest : public games::testing::GamesTest {
 protected:
  void SetUp() override {
    GamesTest::SetUp();
    env_.set("APPDATA", (dir_ / "roaming").string())
        .set("XDG_DOWNLOAD_DIR", downloads().string())
        .set("UBO_DRIVE_ROOTS", "")
        .unset("XDG_DESKTOP_DIR")
        .unset("OneDrive");
    games::minecraft::testing::write_companion_jar(
        dir_ / "res" / "mods" / "minecraft" / "ubomc-1.4.2.jar", "[1.21.1,1.22)");
  }

  games::ShippedMods mods() const { return games::ShippedMods{dir_ / "res", std::nullopt}; }
  fs::path app_data() const { return dir_ / "roaming" / "com.ubo.launcher"; }
  fs::path skins() const { return app_data() / "persona_skins"; }
  fs::path friend_looks() const { return app_data() / "friend_looks"; }
  fs::path downloads() const { return dir_ / "downloads"; }

  // My Games\Terraria\tModLoader in Documents.
  fs::path tmodloader() {
    const fs::path tml = documents() / "My Games" / "Terraria" / "tModLoader";
    fs::create_directories(tml);
    return tml;
  }
  // Stardew Valley in a Steam library that the registry names.
  fs::path steam_stardew() {
    register_steam(dir_ / "steam");
    const fs::path game = dir_ / "steam" / "steamapps" / "common" / "Stardew Valley";
    file(game / "Stardew Valley.exe");
    return game;
  }
  void save_game_dir(const std::string& game, const fs::path& dir) {
    ASSERT_TRUE(games::game_dir_save(app_, game, dir.string(), "manual"));
  }

  // A NeoForge 1.21.1 game folder that the quick discovery finds (remembered by an install,
  // which happens once the app data folder exists),
  // with the companion jar `jar` ("" for none) in its mods folder.
  fs::path fitting_instance(const std::string& name, const std::string& jar) {
    fs::create_directories(app_data());
    const fs::path root = dir_ / "mc" / name;
    file(root / "versions" / "neo" / "neo.json", neoforge_1211_version);
    fs::create_directories(root / "mods");
    if (!jar.empty()) file(root / "mods" / jar);
    games::minecraft::remember_minecraft_dir(games::minecraft::mc_instances_path(app_), root);
    return root;
  }
  // A folder whose fit cannot be judged (nothing but a mods folder), with a companion jar.
  fs::path unknown_instance(const std::string& name) {
    fs::create_directories(app_data());
    const fs::path root = dir_ / "mc" / name;
    file(root / ".minecraft" / "mods" / "ubomc-2.0.jar");
    games::minecraft::remember_minecraft_dir(games::minecraft::mc_instances_path(app_), root);
    return root / ".minecraft";
  }
  // A Forge 1.20.1 CurseForge instance with the companion jar: it does not fit.
  fs::path unfit_instance(const std::string& name) {
    fs::create_directories(app_data());
    const fs::path root = dir_ / "mc" / name;
    file(root / "minecraftinstance.json",
         R"({"gameVersion":"1.20.1","baseModLoader":{"name":"forge-47"}})");
    file(root / "mods" / "ubomc-1.0.jar");
    games::minecraft::remember_minecraft_dir(games::minecraft::mc_instances_path(app_), root);
    return root;
  }

  platform::App app_{"com.ubo.launcher"};
};

}  // namespace ubo::looks::testing
