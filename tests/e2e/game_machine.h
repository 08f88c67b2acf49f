// The machine that the game, look, game log and diagnostics end-to-end tests describe for the
// launcher they start: HOME, Documents and Downloads below the test's data folder, the registry
// file there, the drives to walk and the resource folder, with USERPROFILE, OneDrive and the
// Desktop unset.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "base/scoped_env.h"
#include "e2e/launcher_process.h"

namespace e2e {

inline void set_game_machine_env(ubo::testing::ScopedEnv& env, const std::filesystem::path& data) {
  env.set("UBO_REGISTRY_FILE", (data / "registry.json").string())
      .set("HOME", (data / "home").string())
      .set("XDG_CONFIG_HOME", (data / "config").string())
      .set("XDG_DOCUMENTS_DIR", (data / "home" / "Documents").string())
      .set("XDG_DOWNLOAD_DIR", (data / "home" / "Downloads").string())
      .unset("USERPROFILE")
      .unset("OneDrive")
      .unset("XDG_DESKTOP_DIR")
      .set("UBO_DRIVE_ROOTS", (data / "drives").string())
      .set("UBO_RESOURCE_DIR", (data / "resources").string());
}

// A launcher test on the game machine: SetUp points the environment at it, the test writes
// what its machine holds and then calls start_launcher.
class GameMachineTest : public LauncherTest {
 protected:
  using LauncherTest::LauncherTest;
  void SetUp() override {
    LauncherTest::SetUp();
    set_game_machine_env(env_, data_);
  }
  static void write(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The registry file with Steam's key naming the Steam folder below the data folder; answers
  // that folder.
  std::filesystem::path write_steam_registry() const {
    const std::filesystem::path steam = data_ / "steam";
    write(
        data_ / "registry.json",
        R"({"keys":[{"root":"HKCU","path":"Software\\Valve\\Steam","values":[{"name":"SteamPath","type":"REG_SZ","data":)" +
            ubo::json::to_compact(ubo::json::Value(steam.string())) + "}]}]}");
    return steam;
  }

  ubo::testing::ScopedEnv env_;
};

}  // namespace e2e
