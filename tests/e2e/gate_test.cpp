// The command gate of the built launcher, through its page bridge: calls of the framework's
// and the plugins' commands and of the program's own, from windows and pages that may or
// may not make them.
#include <gtest/gtest.h>

#include <map>

#include "e2e/launcher_process.h"

namespace e2e {
namespace {

using ubo::json::Value;

// Sent as the "url" of a call, so that the call counts as coming from this page instead of the
// window's own. The tests pair it with "main" and with "phone" to show that window and page both
// decide.
constexpr const char* panel = "http://localhost:3000/panel/index.html";

// Each test gets a launcher of its own, started by the base's SetUp because a binary is passed to
// it. Calls go out as JSON lines on its standard input, and replies are matched by id.
class GateE2E : public LauncherTest {
 protected:
  GateE2E() : LauncherTest("ubo-e2e-gate-", UBO_BINARY) {}

  // The reply to a call from `window` (at `url`, when given), as "ok <value>" or the error.
  std::string call(const std::string& window, const std::string& cmd, const std::string& args,
                   const std::string& url = {}) {
    // Calls and window listings draw on one counter, so no two requests to a launcher share an id
    // and a reply can't be taken for another's.
    const std::int64_t id = next_id_++;
    // The strings go in unescaped and `args` must already be JSON text: a quote or backslash in a
    // window, command or url would break the line.
    std::string line = "{\"id\":" + std::to_string(id) + ",\"window\":\"" + window +
                       "\",\"cmd\":\"" + cmd + "\",\"args\":" + args;
    if (!url.empty()) line += ",\"url\":\"" + url + "\"";
    ubo_->send(line + "}");
    auto reply = ubo_->reply(id);
    // Reached when the output ends or stays silent for launcher_wait_ms; what the launcher wrote
    // to standard error then shows up in the failed comparison.
    if (!reply) return "<no reply> " + ubo_->read_stderr();
    if (*reply->find("ok") == Value(true))
      return "ok " + ubo::json::to_compact(*reply->find("value"));
    return reply->find("error")->as_string();
  }

  // Label -> visible, for every window.
  std::map<std::string, bool> windows() {
    const std::int64_t id = next_id_++;
    ubo_->send("{\"id\":" + std::to_string(id) + ",\"do\":\"windows\"}");
    std::map<std::string, bool> out;
    auto reply = ubo_->reply(id);
    // An empty map fails the comparisons here, since each of them expects at least "main".
    if (!reply || !reply->find("value")) return out;
    for (const auto& w : reply->find("value")->as_array())
      out[w.find("label")->as_string()] = w.find("visible")->as_bool();
    return out;
  }

  std::int64_t next_id_ = 1;
};

TEST_F(GateE2E, ThePhonePageClosesItsWindowAndTheCinemaPageMayNot) {
  ASSERT_EQ(call("main", "open_phone", "{}"), "ok null");
  EXPECT_EQ(call("phone", "plugin:window|close", "{}"), "ok null");
  // The shell answers the phone's close request by hiding it.
  EXPECT_EQ(windows(), (std::map<std::string, bool>{{"main", true}, {"phone", false}}));

  // Neither "cinema" nor "sims3-typing" is among the open windows; the refusal goes by the label
  // the call carries. Both aim at "main", so the listing afterwards would show a call that got
  // through.
  EXPECT_EQ(call("cinema", "plugin:window|close", R"({"label":"main"})"),
            "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(call("sims3-typing", "plugin:window|hide", R"({"label":"main"})"),
            "Command plugin:window|hide not allowed by ACL");
  EXPECT_EQ(windows(), (std::map<std::string, bool>{{"main", true}, {"phone", false}}));
}

TEST_F(GateE2E, TheGamePanelInsideTheMainWindowRaisesMessageDialogsOnly) {
  EXPECT_EQ(call("main", "profile_list", "{}", panel), "Command profile_list not allowed by ACL");
  EXPECT_EQ(call("main", "open_phone", "{}", panel), "Command open_phone not allowed by ACL");
  // The value is printed as JSON, hence the quotes around Ok. The same call from "phone" is
  // refused, as is another command of the same plugin from "main".
  EXPECT_EQ(call("main", "plugin:dialog|message", R"({"message":"hi"})", panel), "ok \"Ok\"");
  EXPECT_EQ(call("phone", "plugin:dialog|message", R"({"message":"hi"})", panel),
            "Command plugin:dialog|message not allowed by ACL");
  EXPECT_EQ(call("main", "plugin:dialog|open", "{}", panel),
            "Command plugin:dialog|open not allowed by ACL");
  // No window was built and no profile store touched by the refused calls.
  EXPECT_EQ(windows(), (std::map<std::string, bool>{{"main", true}}));
}

TEST_F(GateE2E, AdmittedFrameworkCallsReachTheirPlugins) {
  struct Case {
    std::string window, cmd, args, expected;
  };
  // The order matters: the menu rows share one launcher, where "new" yields resource 1, "text"
  // reads it, "close" drops it, and the last "text" no longer finds it. A "not available" error
  // comes from behind the gate, unlike the ACL refusal that an unknown plugin gets.
  const std::vector<Case> cases = {
      {"main", "plugin:app|version", "{}", "ok \"1.3.34\""},
      {"sims3-typing", "plugin:app|name", "{}", "ok \"UBO\""},
      {"cinema", "plugin:app|identifier", "{}", "ok \"com.ubo.launcher\""},
      {"main", "plugin:path|join", R"({"paths":["a","b/../c"]})", "ok \"a/c\""},
      {"main", "plugin:path|basename", R"({"path":"/x/y/page.html","ext":".html"})", "ok \"page\""},
      {"main", "plugin:window|is_maximized", "{}", "ok false"},
      {"main", "plugin:window|maximize", "{}", "ok null"},
      {"main", "plugin:window|start_dragging", "{}",
       "start_dragging is not available on this desktop"},
      {"main", "plugin:menu|new", R"({"kind":"MenuItem","options":{"id":"quit","text":"Quit"}})",
       "ok [1,\"quit\"]"},
      {"main", "plugin:menu|text", R"({"rid":1,"kind":"MenuItem"})", "ok \"Quit\""},
      {"main", "plugin:resources|close", R"({"rid":1})", "ok null"},
      {"main", "plugin:menu|text", R"({"rid":1,"kind":"MenuItem"})", "resource id 1 not found"},
      {"update", "plugin:decorum|show_snap_overlay", "{}",
       "show_snap_overlay is not available on this desktop"},
      {"main", "plugin:nowhere|thing", "{}", "Command plugin:nowhere|thing not allowed by ACL"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call(c.window, c.cmd, c.args), c.expected) << c.window << " " << c.cmd;

  EXPECT_EQ(call("phone", "plugin:event|emit", R"({"event":"ping","payload":7})"), "ok null");
  // reply() keeps only the events it reads before the matching reply, so this also requires the
  // event to be written ahead of the answer. It must be an ASSERT, as back() on an empty vector is
  // undefined.
  ASSERT_FALSE(ubo_->event_lines.empty());
  EXPECT_EQ(ubo_->event_lines.back(), R"({"event":"ping","target":"*","payload":7})");
}

}  // namespace
}  // namespace e2e
