// The game log collection and the check of a picked folder through the page bridge of the
// test build, on a machine of the test's own (drives, Documents, app data, resource folder).
#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/scoped_env.h"
#include "e2e/game_machine.h"
#include "e2e/launcher_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ubo::json::Value;

// 2026-03-23 14:30:00 UTC.
constexpr std::int64_t fixed_time = 1'774'276'200;

// Compares the replies of the log collection and the folder check with JSON text built here, so
// key order, labels and spacing count too. The fixture fixes the environment and starts the
// launcher first; the test then writes its logs, each stamped with one fixed time so that the
// expected entry can be built from path and content alone. The test collects once, checks several
// picked folders, saves one of them and collects again to see that the saved folder is now
// searched.
class GameLogsE2E : public GameMachineTest {
 protected:
  GameLogsE2E() : GameMachineTest("ubo-e2e-gamelogs-") {}
  void SetUp() override {
    GameMachineTest::SetUp();
    // Set before the launcher starts, as a running process does not see later changes. With TZ at
    // UTC the fixed time reads 14:30 on any machine.
    env_.set("TZ", "UTC").unset("LOCALAPPDATA").unset("XDG_DATA_HOME");
    fs::create_directories(data_ / "drives");
    fs::create_directories(data_ / "resources");
    start_launcher(UBO_TESTBED);
  }
  static void log(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary and closes at the end of this statement, before utime below; a
    // write after that call would move the modification time again.
    std::ofstream(p, std::ios::binary) << bytes;
    struct utimbuf times {
      fixed_time, fixed_time
    };
    // A fatal assertion needs a function returning void, and it leaves this helper only: the test
    // itself goes on.
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
  }
  static std::string text(const fs::path& p) { return ubo::json::to_compact(Value(p.string())); }
  // The entry of a small, unshortened log. The size counts bytes, newline included: "client\n"
  // gives 7.
  static std::string tail(const fs::path& p, const std::string& content) {
    return R"({"path":)" + text(p) + R"(,"tail":)" + ubo::json::to_compact(Value(content)) +
           R"(,"bytes":)" + std::to_string(content.size()) +
           R"(,"truncated":false,"modified":"2026-03-23 14:30","stale":false})";
  }
  std::string value_of(std::int64_t id, const std::string& cmd, const std::string& args) {
    return ubo_->call_value(id, cmd, args);
  }
};

TEST_F(GameLogsE2E, CollectionCheckAndTheSavedFolder) {
  const auto smapi = data_ / "StardewValley" / "ErrorLogs" / "SMAPI-latest.txt";
  log(smapi, "[SMAPI] ready\n");
  const auto minecraft = data_ / ".minecraft";
  fs::create_directories(minecraft / "versions");
  const auto latest = minecraft / "logs" / "latest.log";
  log(latest, "[14:02:11] [main/INFO]: start\n");
  const auto panel = data_ / "com.ubo.launcher" / "sonvel-panel.log";
  log(panel, "panel up\n");
  // The first collection does not find this folder and reports terraria as undetected, although
  // its log is already there; saving the folder is what makes the difference.
  const auto tml = data_ / "games" / "tModLoader";
  log(tml / "tModLoader-Logs" / "client.log", "client\n");

  // A game without logs keeps its place in the reply, with empty lists.
  const std::string undetected_tail = R"(,"detected":false,"files":[],"notes":[]})";
  const std::string before =
      R"j([{"game":"stardew","label":"星露谷 (SMAPI)","detected":true,"files":[)j" +
      tail(smapi, "[SMAPI] ready\n") +
      R"j(],"notes":[]},{"game":"minecraft","label":"我的世界 (NeoForge)","detected":true,"files":[)j" +
      tail(latest, "[14:02:11] [main/INFO]: start\n") + R"(],"notes":[]},)" +
      R"j({"game":"dontstarve","label":"饥荒 (DST)")j" + undetected_tail + "," +
      R"j({"game":"terraria","label":"泰拉瑞亚 (tModLoader)")j" + undetected_tail + "," +
      R"({"game":"sims3","label":"模拟人生 3")" + undetected_tail + "," +
      R"({"game":"sims4","label":"模拟人生 4")" + undetected_tail + "," +
      R"({"game":"bg3","label":"博德之门 3")" + undetected_tail + "," +
      R"j({"game":"sonvel","label":"Sonvel (GPT-SoVITS)","detected":true,"files":[)j" +
      tail(panel, "panel up\n") + R"(],"notes":[]}])";
  EXPECT_EQ(value_of(1, "game_logs_collect", "{}"), before);

  // The view tests the user's pick, then saves it; the next collection finds the logs there.
  EXPECT_EQ(
      value_of(2, "game_dir_check_logs", R"({"game":"terraria","gameDir":)" + text(tml) + "}"),
      "true");
  // The log folder lies two levels further down, under games/tModLoader, so this pick is refused.
  EXPECT_EQ(
      value_of(3, "game_dir_check_logs", R"({"game":"terraria","gameDir":)" + text(data_) + "}"),
      "false");
  // The same folder passes for Minecraft, because .minecraft lies directly in it.
  EXPECT_EQ(
      value_of(4, "game_dir_check_logs", R"({"game":"minecraft","gameDir":)" + text(data_) + "}"),
      "true");
  // A folder that does not exist is a plain false, not an error.
  EXPECT_EQ(value_of(5, "game_dir_check_logs",
                     R"({"game":"sims3","gameDir":)" + text(data_ / "nope") + "}"),
            "false");
  // The call itself succeeds, as a reply arrives; the failure is in the reply's ok field.
  ASSERT_TRUE(ubo_->call(6, "game_dir_check_logs", "{}"));
  EXPECT_EQ(ubo_->last_reply,
            R"({"id":6,"ok":false,"error":"invalid args `game` for command `game_dir_check_logs`: )"
            R"(command game_dir_check_logs missing required key game"})");
  EXPECT_EQ(
      value_of(7, "game_dir_save",
               R"({"game":"terraria","gameDir":)" + text(tml) + R"(,"source":"manual_diag"})"),
      "null");
  const std::string after = value_of(8, "game_logs_collect", "{}");
  const std::string terraria =
      R"j({"game":"terraria","label":"泰拉瑞亚 (tModLoader)","detected":true,"files":[)j" +
      tail(tml / "tModLoader-Logs" / "client.log", "client\n") + R"(],"notes":[]})";
  EXPECT_NE(after.find(terraria), std::string::npos) << after;
}

}  // namespace
}  // namespace e2e
