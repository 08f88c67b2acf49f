// The framework's plugins in the built launcher, through its page bridge.
#include <gtest/gtest.h>

#include "e2e/launcher_process.h"

namespace e2e {
namespace {

using ubo::json::Value;

class PluginsE2E : public DataDirTest {
 protected:
  PluginsE2E() : DataDirTest("ubo-e2e-plugins-") {}

  void start() {
    ubo_ = std::make_unique<LauncherProcess>(UBO_BINARY,
                                             std::vector<std::string>{"--pages", "stdio"}, data_);
  }

  // The reply to a call from `window`, as "ok <value>", "bytes <base64>" or the error.
  std::string call(const std::string& window, const std::string& cmd, const std::string& args) {
    const std::int64_t id = next_id_++;
    ubo_->send("{\"id\":" + std::to_string(id) + ",\"window\":\"" + window + "\",\"cmd\":\"" + cmd +
               "\",\"args\":" + args + "}");
    auto reply = ubo_->reply(id);
    if (!reply) return "<no reply> " + ubo_->read_stderr();
    if (*reply->find("ok") != Value(true)) return reply->find("error")->as_string();
    if (const Value* bytes = reply->find("bytes")) return "bytes " + bytes->as_string();
    return "ok " + ubo::json::to_compact(*reply->find("value"));
  }

  std::unique_ptr<LauncherProcess> ubo_;
  std::int64_t next_id_ = 1;
};

TEST_F(PluginsE2E, TheUpdaterCommandsSayThisDesktopHasNoUpdater) {
  start();
  for (const std::string window : {"main", "update"})
    for (const std::string command : {"check", "download", "install", "download_and_install"}) {
      SCOPED_TRACE(window + " " + command);
      EXPECT_EQ(call(window, "plugin:updater|" + command, "{}"),
                command + " is not available on this desktop");
    }
  // The pages of windows without the updater's grant are refused before the plugin.
  EXPECT_EQ(call("cinema", "plugin:updater|check", "{}"),
            "Command plugin:updater|check not allowed by ACL");
}

}  // namespace
}  // namespace e2e
