// The built launcher driven through its page bridge, as the pages and the desktop do.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string_view>

#include "e2e/launcher_process.h"
#include "platform/framework/page_bridge.h"
#include "support/sanitizer.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ubo::json::Value;

class BridgeTest : public DataDirTest {
 protected:
  BridgeTest() : DataDirTest("ubo-e2e-") {}
  std::unique_ptr<LauncherProcess> start(const std::string& binary,
                                         std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--pages", "stdio"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<LauncherProcess>(binary, args, data_);
    current_ = p.get();
    return p;
  }

  static std::string error_of(const std::optional<Value>& reply) {
    if (!reply) return "<no reply>";
    const Value* ok = reply->find("ok");
    if (!ok || !ok->is_bool() || ok->as_bool())
      return "<not an error: " + ubo::json::to_compact(*reply) + ">";
    return reply->find("error")->as_string();
  }
  // The value's text exactly as the line carried it.
  std::string value_of(const std::optional<Value>& reply) {
    if (!reply) return "<no reply>";
    const std::string& line = current_->last_reply;
    auto at = line.find(",\"ok\":true,\"value\":");
    if (at == std::string::npos) return "<no value: " + line + ">";
    return line.substr(at + 19, line.size() - at - 20);
  }

  // The lines up to the end of the output, events left out.
  static std::vector<std::string> lines_to_end(LauncherProcess& p) {
    std::vector<std::string> out;
    while (auto l = p.line())
      if (!l->starts_with(R"({"event":)")) out.push_back(*l);
    return out;
  }
  // The next line that is not an event.
  static std::string next_answer(LauncherProcess& p) {
    while (auto l = p.line())
      if (!l->starts_with(R"({"event":)")) return *l;
    return "<no line>";
  }
  std::string launcher_log() const {
    std::ifstream in(data_ / "com.ubo.launcher" / "logs" / "launcher.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  LauncherProcess* current_ = nullptr;
};

// `head`, then `fill` repeated, then `tail`, `size` bytes in all.
std::string padded(const std::string& head, char fill, const std::string& tail, std::size_t size) {
  std::string line = head;
  line.append(size - head.size() - tail.size(), fill);
  return line + tail;
}

TEST_F(BridgeTest, LauncherAnswersUnknownNamesAndEndsWithItsExitLine) {
  auto ubo = start(UBO_BINARY);
  const std::vector<std::string> names = {"no_such_command", "abc", "abcdef",
                                          "a_name_that_is_far_too_long_x", "No_Such_Command"};
  std::int64_t id = 1;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(ubo->call(id++, name, "{}")), "Command " + name + " not found");
  }
  ubo->send(R"({"id":50,"do":"windows"})");
  auto windows = ubo->reply(50);
  ASSERT_TRUE(windows);
  const auto& list = windows->find("value")->as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].find("label")->as_string(), "main");
  EXPECT_EQ(list[0].find("url")->as_string(), "http://ubo.localhost/index.html");
  EXPECT_EQ(*list[0].find("width"), Value(1280));
  EXPECT_EQ(*list[0].find("height"), Value(1000));
  EXPECT_EQ(*list[0].find("visible"), Value(true));
  EXPECT_EQ(*list[0].find("decorations"), Value(false));

  ubo->close_input();
  std::optional<std::string> last, l;
  while ((l = ubo->line())) last = l;
  EXPECT_EQ(last, std::optional<std::string>(R"({"exit":0})"));
  EXPECT_EQ(ubo->wait_exit(), std::optional<int>(0));
}

TEST_F(BridgeTest, AStartThatMakesNoRequestNeverLoadsTheNetworkLibrary) {
  auto ubo = start(UBO_BINARY);
  ASSERT_TRUE(ubo->call(1, "profile_list", "{}"));
  ASSERT_TRUE(ubo->call(2, "appearance_get", "{}"));
  // What the program links is mapped by now: its C library.
  EXPECT_TRUE(ubo->maps_file("libc.so"));
  EXPECT_FALSE(ubo->maps_file("libcurl.so"));
  ubo->close_input();
  EXPECT_EQ(ubo->wait_exit(), std::optional<int>(0));
}

TEST_F(BridgeTest, CallsGetTheirValuesAndTheDispatchersRejections) {
  auto ubo = start(UBO_TESTBED);
  struct Case {
    std::string cmd, args, value, error;
  };
  const std::vector<Case> cases = {
      {"test_echo_text", R"({"text":"你好"})", R"("你好")", ""},
      {"test_echo_text", "{}", "",
       "invalid args `text` for command `test_echo_text`: command test_echo_text missing required "
       "key text"},
      {"test_echo_text", R"({"text":5})", "",
       "invalid args `text` for command `test_echo_text`: invalid type: integer `5`, expected a "
       "string"},
      {"test_echo_text", R"(["x"])", "",
       "invalid args `text` for command `test_echo_text`: command test_echo_text missing required "
       "key text"},
      {"test_add_numbers", R"({"a":2})", "2", ""},
      {"test_add_numbers", R"({"a":2,"b":null})", "2", ""},
      {"test_add_numbers", R"({"a":2,"b":40})", "42", ""},
      {"test_add_numbers", R"({"a":1.0})", "",
       "invalid args `a` for command `test_add_numbers`: invalid type: floating point `1.0`, "
       "expected u32"},
      {"test_record_echo", R"({"pair":{"name":"n","count":3,"extra":1}})",
       R"({"name":"n","count":3})", ""},
      {"test_record_echo", R"({"pair":["n"]})", R"({"name":"n","count":0})", ""},
      {"test_record_echo", R"({"pair":{"count":3}})", "",
       "invalid args `pair` for command `test_record_echo`: missing field `name`"},
      {"test_fails_with", R"({"text":"port_occupied|1234"})", "", "port_occupied|1234"},
      {"test_task_echo", R"({"text":"later"})", R"("later")", ""},
      {"test_task_echo", "{}", "",
       "invalid args `text` for command `test_task_echo`: command test_task_echo missing required "
       "key text"},
      {"test_throws", "{}", "", "command test_throws panicked: boom"},
      {"test_unregistered_state", "{}", "",
       "state not managed for field `state` on command `test_unregistered_state`. You must call "
       "`.manage()` before using this command"},
      {"test_log_size", "{}", "0", ""},
  };
  std::int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args);
    auto reply = ubo->call(id++, c.cmd, c.args);
    if (c.error.empty())
      EXPECT_EQ(value_of(reply), c.value);
    else
      EXPECT_EQ(error_of(reply), c.error);
  }

  ubo->send(R"({"id":100,"cmd":"test_echo_text","bytes":"AAE="})");
  EXPECT_EQ(
      error_of(ubo->reply(100)),
      "invalid args `text` for command `test_echo_text`: command test_echo_text expected a value "
      "for key text but the IPC call used a bytes payload");
  ubo->send(R"({"id":101,"cmd":"test_log_size","bytes":"AAE="})");
  EXPECT_EQ(value_of(ubo->reply(101)), "0");

  ubo->send(R"({"id":102,"cmd":"test_emit_event","args":{"name":"server-log"}})");
  EXPECT_EQ(value_of(ubo->reply(102)), "null");
  ASSERT_FALSE(ubo->events.empty());
  EXPECT_EQ(ubo->event_lines.back(),
            R"({"event":"server-log","target":"*","payload":"server-log"})");

  ubo->send(R"({"id":103,"cmd":"test_echo_text","args":{"text":"x"},"key":"not-the-key"})");
  ASSERT_TRUE(ubo->reply(103));
  EXPECT_EQ(ubo->last_reply, R"({"id":103,"dropped":true})");

  ubo->send(R"({"id":104,"do":"exit"})");
  EXPECT_EQ(value_of(ubo->reply(104)), "null");
  EXPECT_EQ(ubo->line(), std::optional<std::string>(R"({"exit":0})"));
  EXPECT_EQ(ubo->wait_exit(), std::optional<int>(0));
}

TEST_F(BridgeTest, SecondLaunchHandsOverAndBringsTheMainWindowForward) {
  auto first = start(UBO_BINARY);
  EXPECT_EQ(value_of(first->call(1, "plugin:window|hide", "{}")), "null");
  first->send(R"({"id":2,"do":"windows"})");
  EXPECT_EQ(*first->reply(2)->find("value")->as_array()[0].find("visible"), Value(false));

  LauncherProcess second(UBO_BINARY, {"from-second.txt"}, data_);
  EXPECT_EQ(second.wait_exit(), std::optional<int>(0));

  // The hand-over reaches the first launcher's main loop; poll its windows until then.
  bool forward = false;
  for (int i = 0; i < 200 && !forward; ++i) {
    first->send("{\"id\":" + std::to_string(10 + i) + ",\"do\":\"windows\"}");
    auto w = first->reply(10 + i);
    ASSERT_TRUE(w);
    const auto& main = w->find("value")->as_array()[0];
    forward = *main.find("visible") == Value(true) && *main.find("focused") == Value(true);
    if (!forward) ::usleep(20000);
  }
  EXPECT_TRUE(forward);
}

TEST_F(BridgeTest, ChildrenInTheJobDieWhenTheLauncherIsKilled) {
  auto ubo = start(UBO_TESTBED);
  auto reply = ubo->call(1, "test_spawn_in_job", "{}");
  ASSERT_TRUE(reply && reply->find("value")) << error_of(reply);
  pid_t child = static_cast<pid_t>(reply->find("value")->as_unsigned());
  ASSERT_EQ(::kill(child, 0), 0);
  ::kill(ubo->pid(), SIGKILL);
  ubo->wait_exit();
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    // The child was re-parented; once it is killed it is reaped by its new parent.
    std::error_code ec;
    gone = !fs::exists("/proc/" + std::to_string(child), ec) || [&] {
      std::FILE* f = std::fopen(("/proc/" + std::to_string(child) + "/stat").c_str(), "r");
      if (!f) return true;
      char state = 0;
      int r = std::fscanf(f, "%*d %*s %c", &state);
      std::fclose(f);
      return r == 1 && (state == 'Z' || state == 'X');
    }();
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);
}

TEST_F(BridgeTest, AConfigurationThatCannotBeBuiltExitsWith101) {
  auto ubo = start(UBO_TESTBED, {"--fail-configuration"});
  EXPECT_EQ(ubo->wait_exit(), std::optional<int>(101));
  EXPECT_NE(ubo->read_stderr().find("the generated configuration panicked during creation"),
            std::string::npos);
}

TEST_F(BridgeTest, SignalAsksForExitZero) {
  auto ubo = start(UBO_BINARY);
  ASSERT_EQ(error_of(ubo->call(1, "no_such_command", "{}")), "Command no_such_command not found");
  ::kill(ubo->pid(), SIGTERM);
  std::optional<std::string> last, l;
  while ((l = ubo->line())) last = l;
  EXPECT_EQ(last, std::optional<std::string>(R"({"exit":0})"));
  EXPECT_EQ(ubo->wait_exit(), std::optional<int>(0));
}

TEST_F(BridgeTest, MonitorActionSetsTheScreensThatWindowsAreOn) {
  auto ubo = start(UBO_BINARY);
  // The main window opens centred in the default work area: 1280x1000 at (320,20).
  auto main_window = [&](std::int64_t id) {
    ubo->send(R"({"id":)" + std::to_string(id) + R"(,"do":"windows"})");
    auto reply = ubo->reply(id);
    if (!reply || !reply->find("value")) return std::string("<no windows>");
    const auto& main = reply->find("value")->as_array()[0];
    return ubo::json::to_compact(*main.find("monitor")) + " " +
           ubo::json::to_compact(*main.find("scaleFactor"));
  };
  EXPECT_EQ(main_window(1), R"("DISPLAY1" 1.0)");

  ubo->send(R"({"id":2,"do":"monitor","monitors":[{"x":0,"y":0,"width":1366,"height":768,)"
            R"("workArea":{"x":0,"y":0,"width":1366,"height":728},"scale":1.0}]})");
  auto set = ubo->reply(2);
  ASSERT_TRUE(set && set->find("value")) << error_of(set);
  const auto& list = set->find("value")->as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(*list[0].find("name"), Value("DISPLAY1"));
  EXPECT_EQ(*list[0].find("height"), Value(768));
  EXPECT_EQ(*list[0].find("workArea")->find("height"), Value(728));

  // The first is the primary; the window is on the one holding its centre (960,520).
  ubo->send(R"({"id":3,"do":"monitor","monitors":[{"name":"left","x":-1920,"y":0,"width":1920,)"
            R"("height":1080},{"x":0,"y":0,"width":1366,"height":768,"scale":2}]})");
  ASSERT_TRUE(ubo->reply(3));
  EXPECT_EQ(main_window(4), R"("DISPLAY2" 2.0)");

  struct Bad {
    std::string monitors, error;
  };
  const std::vector<Bad> bad = {
      {"", "missing array `monitors`"},
      {R"(,"monitors":[{"x":0,"y":0,"height":768}])", "monitor 0: missing integer `width`"},
      {R"(,"monitors":[{"x":0,"y":0,"width":9,"height":9},)"
       R"({"x":0,"y":0,"width":9,"height":9,"scale":0}])",
       "monitor 1: `scale` must be a positive number"},
      {R"(,"monitors":[{"x":0,"y":0,"width":-1,"height":9}])",
       "monitor 0: `width` out of range 0..4294967295"},
      {R"(,"monitors":[{"x":0,"y":0,"width":9,"height":9,"workArea":{"x":0,"y":0,"width":9}}])",
       "monitor 0: workArea: missing integer `height`"},
  };
  std::int64_t id = 10;
  for (const auto& b : bad) {
    ubo->send(R"({"id":)" + std::to_string(id) + R"(,"do":"monitor")" + b.monitors + "}");
    EXPECT_EQ(error_of(ubo->reply(id++)), b.error) << b.monitors;
  }
  // A refused list leaves the monitors as they were.
  EXPECT_EQ(main_window(id++), R"("DISPLAY2" 2.0)");

  ubo->send(R"({"id":30,"do":"monitor","monitors":[{"x":5000,"y":0,"width":800,"height":600,)"
            R"("scale":1.25}]})");
  ASSERT_TRUE(ubo->reply(30));
  EXPECT_EQ(main_window(31), R"("DISPLAY1" 1.25)");
  ubo->send(R"({"id":32,"do":"monitor","monitors":[]})");
  ASSERT_TRUE(ubo->reply(32));
  EXPECT_EQ(main_window(33), "null 1.0");
}

// Every call taken before the exit request is answered before the exit line, whatever asked
// for the exit and whichever pool the call runs on; a line after the bridge's own exit
// request is not taken.
TEST_F(BridgeTest, AnExitAnswersTheCallsItTookBeforeItsExitLine) {
  // Slow calls on the worker pool and on a blocking worker, and a quick one behind them.
  const std::vector<std::string> calls = {
      R"({"id":1,"cmd":"test_task_sleep","args":{"ms":1000}})",
      R"({"id":2,"cmd":"test_blocking_sleep","args":{"ms":1000}})",
      R"({"id":3,"cmd":"test_task_echo","args":{"text":"quick"}})",
  };
  const std::vector<std::string> answers = {
      R"({"id":1,"ok":true,"value":null})",
      R"({"id":2,"ok":true,"value":null})",
      R"({"id":3,"ok":true,"value":"quick"})",
  };
  // Asks for the exit; answers the lines it read on the way, events left out.
  using AskExit = std::function<std::vector<std::string>(LauncherProcess&)>;
  struct Case {
    std::string name;
    AskExit ask_exit;
    std::vector<std::string> also_answered;
  };
  const std::vector<Case> cases = {
      {"end of input",
       [](LauncherProcess& p) {
         p.close_input();
         return std::vector<std::string>{};
       },
       {}},
      {"exit action with a call after it",
       [](LauncherProcess& p) {
         p.send(R"({"id":4,"do":"exit"})");
         p.send(R"({"id":5,"cmd":"test_echo_text","args":{"text":"too late"}})");
         return std::vector<std::string>{};
       },
       {R"({"id":4,"ok":true,"value":null})"}},
      {"signal",
       [](LauncherProcess& p) {
         // Once the call after them is answered, the slow calls have been taken.
         const std::string taken = R"({"id":4,"ok":true,"value":"taken"})";
         p.send(R"({"id":4,"cmd":"test_echo_text","args":{"text":"taken"}})");
         std::vector<std::string> seen;
         while (auto l = p.line()) {
           if (l->starts_with(R"({"event":)")) continue;
           seen.push_back(*l);
           if (*l == taken) break;
         }
         ::kill(p.pid(), SIGTERM);
         return seen;
       },
       {R"({"id":4,"ok":true,"value":"taken"})"}},
      {"tray quit",
       [](LauncherProcess& p) {
         p.send(R"({"id":4,"do":"menu","item":"quit"})");
         return std::vector<std::string>{};
       },
       {R"({"id":4,"ok":true,"value":null})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ubo = start(UBO_TESTBED);
    for (const auto& call : calls) ubo->send(call);
    auto lines = c.ask_exit(*ubo);
    auto rest = lines_to_end(*ubo);
    lines.insert(lines.end(), rest.begin(), rest.end());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"exit":0})");
    lines.pop_back();
    std::sort(lines.begin(), lines.end());
    auto expected = answers;
    expected.insert(expected.end(), c.also_answered.begin(), c.also_answered.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(ubo->wait_exit(), std::optional<int>(0));
  }
}

TEST_F(BridgeTest, ACallThatOutlivesTheExitGraceIsAbandoned) {
  auto ubo = start(UBO_TESTBED, {"--exit-grace-ms=200"});
  ubo->send(R"({"id":1,"cmd":"test_task_sleep","args":{"ms":600000}})");
  EXPECT_EQ(value_of(ubo->call(2, "test_echo_text", R"({"text":"taken"})")), R"("taken")");
  ubo->close_input();
  EXPECT_EQ(lines_to_end(*ubo), std::vector<std::string>{R"({"exit":0})"});
  EXPECT_EQ(ubo->wait_exit(), std::optional<int>(0));
  // The exit clean-up ran all the same.
  EXPECT_TRUE(launcher_log().ends_with("[app] exit\n")) << launcher_log();
}

// A line that does not parse whole is answered under the top-level id it carries, wherever
// that stands; a key that is not the run's key drops the call whatever its kind; numbers
// that an int does not hold are refused.
TEST_F(BridgeTest, RefusedLinesAreAnsweredUnderTheirOwnId) {
  auto ubo = start(UBO_TESTBED);
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The reader stops at the first bracket past its depth: the 128th, the object being the
  // first level.
  auto too_deep = [](const std::string& before) {
    return "bad bridge line: recursion limit exceeded at line 1 column " +
           std::to_string(before.size() + 128);
  };
  const std::string call_head = R"({"id":1,"cmd":"test_echo_text","args":)";
  const std::string id_last_head = R"({"cmd":"test_echo_text","args":)";
  const std::string twice_head = R"({"id":3,"id":{"n":4},"args":)";
  const std::string no_id_head = R"({"args":)";
  const std::string cut_off = R"({"id":5,"cmd":"test_echo_text","args":{"text":"cut off)";
  struct Case {
    std::string line, answer;
  };
  const std::vector<Case> cases = {
      {call_head + deep + "}", R"({"id":1,"ok":false,"error":")" + too_deep(call_head) + R"("})"},
      {id_last_head + deep + R"(,"id":"two"})",
       R"({"id":"two","ok":false,"error":")" + too_deep(id_last_head) + R"("})"},
      {twice_head + deep + "}",
       R"({"id":{"n":4},"ok":false,"error":")" + too_deep(twice_head) + R"("})"},
      {cut_off,
       R"({"id":5,"ok":false,"error":"bad bridge line: EOF while parsing a string at line 1 column )" +
           std::to_string(cut_off.size()) + R"("})"},
      {no_id_head + deep + R"(,"cmd":"test_echo_text"})",
       R"({"id":null,"ok":false,"error":")" + too_deep(no_id_head) + R"("})"},
      {R"({"id":6,"cmd":"test_echo_text","args":{"text":"x"},"key":7})",
       R"({"id":6,"dropped":true})"},
      {R"({"id":7,"cmd":"test_echo_text","args":{"text":"x"},"key":null})",
       R"({"id":7,"dropped":true})"},
      {R"({"id":8,"cmd":"test_echo_text","args":{"text":"x"},"key":["k"]})",
       R"({"id":8,"dropped":true})"},
      {R"({"id":9,"cmd":"test_echo_text","args":{"text":"x"},"key":""})",
       R"({"id":9,"dropped":true})"},
      {R"({"id":10,"cmd":"test_echo_text","args":{"text":"x"}})",
       R"({"id":10,"ok":true,"value":"x"})"},
      {R"({"id":11,"do":"resize","window":"main","width":4294968576,"height":1000})",
       R"({"id":11,"ok":false,"error":"`width` out of range -2147483648..2147483647"})"},
      {R"({"id":12,"do":"resize","window":"main","width":1280,"height":-2147483649})",
       R"({"id":12,"ok":false,"error":"`height` out of range -2147483648..2147483647"})"},
      {R"({"id":13,"do":"exit","code":4294967296})",
       R"({"id":13,"ok":false,"error":"`code` out of range -2147483648..2147483647"})"},
      {R"({"id":14,"do":"exit","code":-2147483649})",
       R"({"id":14,"ok":false,"error":"`code` out of range -2147483648..2147483647"})"},
      {R"({"id":15,"do":"exit","code":1.0})",
       R"({"id":15,"ok":false,"error":"missing integer `code`"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    ubo->send(c.line);
    EXPECT_EQ(next_answer(*ubo), c.answer);
  }
  // The refused sizes left the window as it was; the refused codes left the launcher running.
  ubo->send(R"({"id":20,"do":"windows"})");
  auto windows = ubo->reply(20);
  ASSERT_TRUE(windows && windows->find("value"));
  const auto& main = windows->find("value")->as_array()[0];
  EXPECT_EQ(*main.find("width"), Value(1280));
  EXPECT_EQ(*main.find("height"), Value(1000));
  // The largest code an int holds is taken as it stands.
  ubo->send(R"({"id":21,"do":"exit","code":2147483647})");
  EXPECT_EQ(lines_to_end(*ubo), (std::vector<std::string>{R"({"id":21,"ok":true,"value":null})",
                                                          R"({"exit":2147483647})"}));
  EXPECT_EQ(ubo->wait_exit(), std::optional<int>(255));
}

// A line longer than 64 MiB is refused and not kept; its id is read from what was kept.
TEST_F(BridgeTest, ALineLongerThan64MiBIsRefused) {
  constexpr std::size_t limit = std::size_t{64} << 20;
  auto ubo = start(UBO_TESTBED);
  struct Case {
    std::string name, line, answer;
  };
  const std::vector<Case> cases = {
      {"one byte over, id first",
       padded(R"({"id":1,"cmd":"test_log_size","args":{},"pad":")", 'a', R"("})", limit + 1),
       R"({"id":1,"ok":false,"error":"bad bridge line: longer than 64 MiB"})"},
      {"at the limit", padded(R"({"id":2,"cmd":"test_log_size","args":{}})", ' ', "", limit),
       R"({"id":2,"ok":true,"value":0})"},
      {"id past the limit",
       padded(R"({"cmd":"test_log_size","args":{},"pad":")", 'a', R"(","id":3})", limit + 100),
       R"({"id":null,"ok":false,"error":"bad bridge line: longer than 64 MiB"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ubo->send(c.line);
    EXPECT_EQ(next_answer(*ubo), c.answer);
  }
  // What followed a refused line's first 64 MiB was dropped, not taken as lines of its own:
  // the next answer is the next call's.
  ubo->send(R"({"id":5,"cmd":"test_echo_text","args":{"text":"after"}})");
  EXPECT_EQ(next_answer(*ubo), R"({"id":5,"ok":true,"value":"after"})");
}

namespace {

// The peak resident size of a process, in bytes.
std::size_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace

// A client that writes calls and reads nothing: the launcher stops reading once as many
// lines or bytes wait as it holds (both on the way in and on the way out), and memory stays
// bounded. Every call it took is answered once the client reads. Long calls reach the bound
// of bytes first, short ones the bound of lines; either way the launcher takes fewer calls
// than the client has to give.
// Writes numbered calls into a launcher's input without blocking, for a client that reads
// little or nothing of the output.
struct CallFlood {
  CallFlood(int in, std::function<std::string(int)> line_of, int calls)
      : in(in), line_of(std::move(line_of)), calls(calls) {
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  }
  // Writes calls (only the one under way unless `more`) until the pipe is full; true once
  // there is nothing left to write.
  bool write_some(bool more) {
    for (;;) {
      if (offset == pending.size()) {
        if (!pending.empty()) ++sent, pending.clear(), offset = 0;
        if (!more || sent == calls) return true;
        pending = line_of(sent + 1);
      }
      ssize_t n = ::write(in, pending.data() + offset, pending.size() - offset);
      if (n > 0) {
        offset += static_cast<std::size_t>(n);
        continue;
      }
      EXPECT_TRUE(n < 0 && errno == EAGAIN) << "write: " << n << " " << std::strerror(errno);
      return false;
    }
  }
  // Until every call is out, or the launcher has taken nothing for 3 s.
  void fill_until_stalled() {
    while (!write_some(true)) {
      pollfd p{in, POLLOUT, 0};
      if (::poll(&p, 1, 3000) <= 0) break;
    }
  }

  int in;
  std::function<std::string(int)> line_of;
  int calls;
  int sent = 0;         // calls written whole
  std::string pending;  // the call being written
  std::size_t offset = 0;
};

// The launcher's peak resident size while a client floods it: 400 MiB, or twice that in a
// sanitized build, whose allocator keeps freed blocks resident for a while (AddressSanitizer's
// quarantine).
constexpr std::size_t peak_bound = std::size_t{ubo::testing::sanitized ? 800u : 400u} << 20;

TEST_F(BridgeTest, AClientThatDoesNotReadIsHeldBackAndMemoryStaysBounded) {
  struct Case {
    std::string name;
    std::size_t text_size;
    int calls;
  };
  const std::vector<Case> cases = {
      {"calls of 1 MiB", std::size_t{1} << 20, 512},
      {"short calls", 1, 50000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ubo = start(UBO_TESTBED);
    ASSERT_EQ(value_of(ubo->call(0, "test_echo_text", R"({"text":"up"})")), R"("up")");
    const std::string text(c.text_size, 'x');
    auto line_of = [&](int id) {
      return R"({"id":)" + std::to_string(id) + R"(,"cmd":"test_echo_text","args":{"text":")" +
             text + "\"}}\n";
    };
    auto reply_of = [&](int id) {
      return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"value":")" + text + "\"}";
    };

    int out = ubo->output_fd();
    CallFlood flood(ubo->input_fd(), line_of, c.calls);
    flood.fill_until_stalled();
    const int& sent = flood.sent;
    const std::string& pending = flood.pending;
    auto write_some = [&](bool more) { return flood.write_some(more); };
    int in = ubo->input_fd();
    EXPECT_LT(sent, c.calls) << "the launcher read every call although nothing was read from it";

    // Now read everything and finish the call that was being written.
    std::string buffer;
    int answered = 0;
    std::size_t scanned = 0;
    while (answered < sent || !pending.empty()) {
      if (!pending.empty()) write_some(false);
      pollfd p[2] = {{out, POLLIN, 0}, {in, static_cast<short>(pending.empty() ? 0 : POLLOUT), 0}};
      if (::poll(p, 2, 20000) <= 0) break;
      if (p[0].revents & (POLLIN | POLLHUP)) {
        char chunk[1 << 16];
        ssize_t n = ::read(out, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = buffer.find('\n', scanned)) != std::string::npos; scanned = 0) {
          std::string l = buffer.substr(0, nl);
          buffer.erase(0, nl + 1);
          if (l.starts_with(R"({"event":)")) continue;
          ++answered;
          ASSERT_EQ(l.size(), reply_of(answered).size()) << l.substr(0, 80);
          ASSERT_EQ(l, reply_of(answered));
        }
        scanned = buffer.size();
      }
    }
    EXPECT_EQ(answered, sent);
    EXPECT_TRUE(pending.empty());
    std::size_t peak = peak_memory(ubo->pid());
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, peak_bound) << "peak resident size " << (peak >> 20) << " MiB";
  }
}

// How long the launcher may take from the signal to its end below: it still handles the
// calls it read before the signal (their answers dropped), under a second in a plain build.
// ThreadSanitizer's allocator zeroes the shadow of every block over 64 KiB by mapping it
// anew, which makes that many minutes.
constexpr std::chrono::milliseconds flooded_exit_limit(ubo::testing::thread_sanitized
                                                           ? 900'000
                                                           : launcher_wait_ms);

// A client that stops reading must not keep the launcher from ending: once the output has
// not moved for the exit grace, what cannot be written is given up, the exit clean-up runs
// and the launcher ends with its code.
TEST_F(BridgeTest, AnExitIsNotHeldUpByAClientThatDoesNotRead) {
  auto ubo = start(UBO_TESTBED, {"--exit-grace-ms=300"});
  ASSERT_EQ(value_of(ubo->call(0, "test_echo_text", R"({"text":"up"})")), R"("up")");
  const std::string text(std::size_t{1} << 16, 'x');
  CallFlood flood(
      ubo->input_fd(),
      [&](int id) {
        return R"({"id":)" + std::to_string(id) + R"(,"cmd":"test_echo_text","args":{"text":")" +
               text + "\"}}\n";
      },
      100000);
  flood.fill_until_stalled();
  ASSERT_LT(flood.sent, flood.calls);
  ::kill(ubo->pid(), SIGTERM);
  EXPECT_EQ(ubo->wait_exit(flooded_exit_limit), std::optional<int>(0));
  EXPECT_TRUE(launcher_log().ends_with("[app] exit\n")) << launcher_log();
}

// A core that floods its log while the pages read nothing. The core is never held up by them:
// it writes its last line while they still read nothing, since the bridge keeps at most its
// bound of "server-log" events waiting and drops the rest. Once the pages read, every reply and
// every other event comes, and each "system" entry that says how many lines they missed has a
// seq above that of every line they got before it; the lines got and the lines missed make up
// every entry there was.
TEST_F(BridgeTest, LogLinesThatThePagesCannotTakeAreDroppedAndCountedAndNothingElseIs) {
  constexpr int flood_lines = 20000, calls = 10;
  const std::string flood_text(1000, 'f');
  const fs::path resources = data_ / "resources", written = data_ / "flood-written";
  fs::create_directories(resources);
  {
    std::ofstream core(resources / "ubo-core");
    core << "#!/bin/sh\nyes '" << flood_text << "' | head -n " << flood_lines << "\n: > '"
         << written.string() << "'\n";
  }
  fs::permissions(resources / "ubo-core", fs::perms::owner_all);
  ::setenv("UBO_RESOURCE_DIR", resources.c_str(), 1);
  auto ubo = start(UBO_TESTBED);
  ::unsetenv("UBO_RESOURCE_DIR");
  ASSERT_EQ(value_of(ubo->call(1, "start_core", "{}")), "null");
  const std::size_t read_before = ubo->event_lines.size();

  // The pages read nothing more; the flood is written all the same.
  bool flooded = false;
  for (int i = 0; i < launcher_wait_ms / 10 && !flooded; ++i) {
    flooded = fs::exists(written);
    if (!flooded) ::usleep(10000);
  }
  ASSERT_TRUE(flooded) << "the core was held up by pages that read nothing";
  for (int id = 2; id < 2 + calls; ++id)
    ubo->send("{\"id\":" + std::to_string(id) +
              ",\"cmd\":\"test_echo_text\",\"args\":{\"text\":\"" + std::to_string(id) + "\"}}");

  // Now the pages read: up to the core's end and every reply, then to the last line.
  std::vector<std::string> lines = ubo->event_lines, replies, statuses;
  bool stopped = false;
  auto take = [&](const std::string& line) {
    lines.push_back(line);
    if (line.starts_with(R"({"id":)")) replies.push_back(line);
    if (line ==
        R"({"event":"server-status-changed","target":"*","payload":{"service":"core","status":"stopped"}})")
      stopped = true;
  };
  while (!stopped || replies.size() < calls) {
    auto line = ubo->line();
    ASSERT_TRUE(line) << "the output ended or fell silent";
    take(*line);
  }
  ubo->close_input();
  while (auto line = ubo->line()) take(*line);

  std::vector<std::string> expected_replies;
  for (int id = 2; id < 2 + calls; ++id)
    expected_replies.push_back("{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":\"" +
                               std::to_string(id) + "\"}");
  expected_replies.push_back(R"({"exit":0})");
  EXPECT_EQ(replies.size() + 1, expected_replies.size());
  replies.push_back(lines.back());
  EXPECT_EQ(replies, expected_replies);

  std::set<std::uint64_t> seqs;
  std::uint64_t highest = 0, missed = 0;
  int notices = 0, flood_before_notice = 0, duplicates = 0;
  constexpr std::string_view head = "the page missed ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with(R"({"event":"server-status-changed",)")) {
      statuses.push_back(line);
      continue;
    }
    if (!line.starts_with(R"({"event":"server-log",)")) continue;
    auto v = ubo::json::parse(line);
    ASSERT_TRUE(v) << line;
    const Value& entry = *v->find("payload");
    const std::uint64_t seq = entry.find("seq")->as_unsigned();
    const std::string& text = entry.find("text")->as_string();
    if (!seqs.insert(seq).second) ++duplicates;
    if (text.starts_with(head)) {
      EXPECT_EQ(*entry.find("stream"), Value("system"));
      EXPECT_GT(seq, highest) << "a notice comes after every line the pages got before it";
      missed += std::stoull(text.substr(head.size()));
      ++notices;
    } else if (text == flood_text && notices == 0 && i >= read_before) {
      ++flood_before_notice;
    }
    highest = std::max(highest, seq);
  }
  EXPECT_EQ(duplicates, 0);
  EXPECT_GE(notices, 1);
  EXPECT_EQ(seqs.size() + missed, highest) << "every entry reached the pages or was counted";
  EXPECT_GE(missed, static_cast<std::uint64_t>(flood_lines) / 2);
  // What waited for the pages: the bridge's bound of events, and what the pipe and the test's
  // own reading held.
  const auto flood_line_size = 100 + flood_text.size();
  const auto in_pipes =
      static_cast<std::size_t>(::fcntl(ubo->output_fd(), F_GETPIPE_SZ) + 4096) / flood_line_size;
  EXPECT_LE(static_cast<std::size_t>(flood_before_notice),
            ubo::platform::PageBridge::max_waiting_lossy_lines + in_pipes + 2);
  EXPECT_EQ(
      statuses,
      (std::vector<std::string>{
          R"({"event":"server-status-changed","target":"*","payload":{"service":"core","status":"running"}})",
          R"({"event":"server-status-changed","target":"*","payload":{"service":"core","status":"stopped"}})"}));
}

}  // namespace
}  // namespace e2e
