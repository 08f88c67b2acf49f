// The Minecraft rows as a page calls them: the companion sync answers its reports, and an
// empty list when its work fails unexpectedly, after which the next sync runs as usual.
#include "commands/minecraft_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "commands/page_call.h"
#include "games/minecraft/sync_fixture.h"

namespace ubo::commands {
namespace {

namespace fs = std::filesystem;

class MinecraftRowsTest : public ubo::games::minecraft::testing::McSyncMachine {
 protected:
  void SetUp() override {
    McSyncMachine::SetUp();
    env_.set("UBO_RESOURCE_DIR", (dir_ / "res").string());
    add_minecraft_rows(table_);
    app_.set_panic_hook([this](std::string_view message) { panics_.emplace_back(message); });
  }
  CommandTable table_;
  platform::App app_{"com.ubo.launcher"};
  std::vector<std::string> panics_;
};

TEST_F(MinecraftRowsTest, ASyncThatFailsAnswersAnEmptyListAndTheNextOneRuns) {
  // One remembered instance with an old companion jar, and a newer one shipped.
  const fs::path game = dir_ / "game";
  file(game / "mods" / "ubomc-1.0.0.jar", "old");
  file(dir_ / "res" / "mods" / "minecraft" / "ubomc-1.4.0.jar", "shipped");
  remember({game});

  app_.inject_fault("minecraft.sync", "the disk went away");
  EXPECT_EQ(testing::call_as_page(table_, app_, "minecraft_sync", R"({"personaId":"p1"})"),
            "ok:[]");
  EXPECT_EQ(panics_, std::vector<std::string>{"the disk went away"});
  EXPECT_TRUE(fs::exists(game / "mods" / "ubomc-1.0.0.jar"));

  EXPECT_EQ(
      testing::call_as_page(table_, app_, "minecraft_sync", R"({"personaId":null})"),
      "ok:[{\"dir\":" + json::to_compact(json::Value(game.string())) +
          R"(,"name":"game","uboVersion":"1.4.0","updatedFrom":"1.0.0","skins":0,"pruned":0}])");
  EXPECT_EQ(slurp(game / "mods" / "ubomc-1.4.0.jar"), "shipped");
  EXPECT_EQ(testing::call_as_page(table_, app_, "minecraft_sync", R"({"personaId":5})")
                .rfind("error:", 0),
            0u);
}

}  // namespace
}  // namespace ubo::commands
