// A launcher's life through the page bridge of the built binary: its exit, a crash seen by
// the next run, and the run-time windows with the close behaviour.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e/launcher_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ubo::json::Value;

class LifecycleE2E : public DataDirTest {
 protected:
  LifecycleE2E() : DataDirTest("ubo-e2e-life-") {}
  std::unique_ptr<LauncherProcess> start() {
    auto p = std::make_unique<LauncherProcess>(UBO_BINARY, std::vector<std::string>{"--pages", "stdio"}, data_);
    // The first answer comes once setup has run.
    EXPECT_TRUE(p->call(1000, "get_close_behavior", "{}")) << p->read_stderr();
    return p;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(data_ / "com.ubo.launcher" / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static Value ok_value(const std::optional<Value>& reply) {
    EXPECT_TRUE(reply && reply->find("ok") && *reply->find("ok") == Value(true))
        << (reply ? ubo::json::to_compact(*reply) : "<no reply>");
    return reply && reply->find("value") ? *reply->find("value") : Value("<no value>");
  }
  // Label -> visible, for every window.
  static std::map<std::string, bool> windows(LauncherProcess& p, std::int64_t id) {
    p.send("{\"id\":" + std::to_string(id) + ",\"do\":\"windows\"}");
    std::map<std::string, bool> out;
    Value list = ok_value(p.reply(id));
    if (!list.is_array()) return out;
    for (const auto& w : list.as_array())
      out[w.find("label")->as_string()] = w.find("visible")->as_bool();
    return out;
  }

};

TEST_F(LifecycleE2E, ACleanExitIsRecordedAndACrashIsReportedUntilHandled) {
  {
    auto ubo = start();
    ubo->send(R"({"do":"exit"})");
    EXPECT_EQ(ubo->wait_exit(), 0);
    auto sentinel = ubo::json::parse(read("session-sentinel.json"));
    ASSERT_TRUE(sentinel) << read("session-sentinel.json");
    EXPECT_EQ(*sentinel->find("status"), Value("clean"));
    std::string log = read("logs/launcher.log");
    EXPECT_TRUE(log.ends_with("[app] exit\n")) << log;
    EXPECT_NE(log.find("[app] start version="), std::string::npos) << log;
  }
  {
    auto ubo = start();
    EXPECT_EQ(ok_value(ubo->call(1, "sentinel_previous_session", "{}")), Value());
    ::kill(ubo->pid(), SIGKILL);
    EXPECT_EQ(ubo->wait_exit(), 128 + SIGKILL);
  }
  {
    auto ubo = start();
    Value report = ok_value(ubo->call(1, "sentinel_previous_session", "{}"));
    ASSERT_TRUE(report.is_object()) << ubo::json::to_compact(report);
    EXPECT_EQ(*report.find("outcome"), Value("crash"));
    EXPECT_EQ(ok_value(ubo->call(2, "sentinel_previous_session", "{}")), report);
    EXPECT_EQ(ok_value(ubo->call(3, "sentinel_mark_handled", "{}")), Value());
    EXPECT_EQ(ok_value(ubo->call(4, "sentinel_previous_session", "{}")), Value());
    ubo->close_input();
    EXPECT_EQ(ubo->wait_exit(), 0);
  }
}

TEST_F(LifecycleE2E, RuntimeWindowsOpenOnceAndHideOnClose) {
  auto ubo = start();
  EXPECT_EQ(ok_value(ubo->call(1, "open_phone", "{}")), Value());
  EXPECT_EQ(ok_value(ubo->call(2, "open_phone", "{}")), Value());
  EXPECT_EQ(windows(*ubo, 3), (std::map<std::string, bool>{{"main", true}, {"phone", true}}));

  ubo->send(R"({"id":4,"do":"close","window":"phone"})");
  ok_value(ubo->reply(4));
  EXPECT_EQ(windows(*ubo, 5), (std::map<std::string, bool>{{"main", true}, {"phone", false}}));
  EXPECT_NE(read(".window-state.json").find("\"phone\""), std::string::npos);

  EXPECT_EQ(ok_value(ubo->call(6, "open_update_window", "{}")), Value());
  EXPECT_EQ(ok_value(ubo->call(7, "open_migration_window", "{}")), Value());
  EXPECT_EQ(ok_value(ubo->call(8, "open_phone", "{}")), Value());
  EXPECT_EQ(ok_value(ubo->call(9, "set_close_behavior", R"({"behavior":"minimize"})")), Value());
  ubo->send(R"({"id":10,"do":"close","window":"main"})");
  ok_value(ubo->reply(10));
  EXPECT_EQ(windows(*ubo, 11), (std::map<std::string, bool>{{"main", false},
                                                           {"phone", false},
                                                           {"update", false},
                                                           {"migration", false}}));

  // Asked to exit, it closes the main window and ends.
  EXPECT_EQ(ok_value(ubo->call(12, "set_close_behavior", R"({"behavior":"exit"})")), Value());
  ubo->send(R"({"id":13,"do":"close","window":"main"})");
  ok_value(ubo->reply(13));
  EXPECT_EQ(ubo->wait_exit(), 0);
}

}  // namespace
}  // namespace e2e
