// A machine for the companion sync: APPDATA (and so the launcher's data) below the test's
// folder, an empty drive to walk, and helpers for the persona skins, the friend looks and the
// instance store there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "games/games_fixture.h"

namespace ubo::games::minecraft::testing {

class McSyncMachine : public ubo::games::testing::GamesTest {
 protected:
  void SetUp() override {
    GamesTest::SetUp();
    env_.set("APPDATA", (dir_ / "roaming").string())
        .set("UBO_DRIVE_ROOTS", (dir_ / "drives").string())
        .unset("OneDrive");
    std::filesystem::create_directories(dir_ / "drives");
  }
  std::filesystem::path app_data() const { return dir_ / "roaming" / "com.ubo.launcher"; }
  std::filesystem::path persona_skin(const std::string& id) const {
    return app_data() / "persona_skins" / id / "minecraft" / "companion.png";
  }
  std::filesystem::path friend_look(const std::string& id) const {
    return app_data() / "friend_looks" / id / "minecraft" / "companion.png";
  }
  // The game folders as mc_instances.json lists them after installs.
  void remember(const std::vector<std::filesystem::path>& dirs) {
    json::Array added;
    for (const auto& dir : dirs) added.push_back(json::Value(dir.string()));
    file(app_data() / "mc_instances.json",
         json::to_compact(json::Object::from_members({{"added", added}})));
  }
};

}  // namespace ubo::games::minecraft::testing
