/*
 * Tests what closing leads to: a stored choice kept as a small text file, windows hidden to the
 * tray, or a question to the page in place of an exit. Results are observed from outside, through
 * file content, window state, collected log lines, sent events and the exit code of the run loop.
 * Failures are injected beforehand as file or window faults, and the tests check what is left
 * afterwards. The last test goes through the command table, where arguments and replies are JSON
 * text.
 */
#include "shell/close_behavior.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "commands/close_rows.h"
#include "platform/net/local_socket.h"
#include "stores/store_fixture.h"

namespace ubo::shell {
namespace {

namespace fs = std::filesystem;
using ubo::testing::LocalSocket;

using LogLines = std::vector<std::pair<std::string, std::string>>;

// Comparable as a whole, so one EXPECT_EQ covers all three flags; GoogleTest picks up PrintTo
// below and shows a mismatch as words such as "hidden, minimized".
struct Look {
  bool visible, minimized, focused;
  bool operator==(const Look&) const = default;
};

void PrintTo(const Look& l, std::ostream* os) {
  *os << (l.visible ? "visible" : "hidden") << (l.minimized ? ", minimized" : "")
      << (l.focused ? ", focused" : "");
}

Look look(const platform::Window& w) {
  auto s = w.state();
  return {s.visible, s.minimized, s.focused};
}

class CloseBehaviorTest : public stores::testing::StoreTest {
 protected:
  std::shared_ptr<platform::Window> window(const std::string& label) {
    platform::WindowSpec spec;
    spec.label = label;
    auto w = app().build_window(spec);
    EXPECT_TRUE(w) << w.error();
    return *w;
  }
  // The writer captures the fixture and appends to log_, so it must not outlive the test.
  base::LogWriter collect() {
    return [this](std::string_view tag, std::string_view message) {
      log_.emplace_back(std::string(tag), std::string(message));
    };
  }
  // Runs the queued work; the code of the first exit request, 7 when nothing asked.
  int run_queue() {
    // Posted behind the work already queued, so an exit requested there comes first and its code
    // is returned in place of 7.
    app().post([this] { app().request_exit(7); });
    return app().run();
  }
  LogLines log_;
};

TEST_F(CloseBehaviorTest, ReadsTheFileTrimmedAndEverythingElseAsEmpty) {
  // Trimming covers Unicode spaces as well as ASCII ones. One invalid byte makes the whole content
  // read as empty instead of leaving "exit".
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string expected;
  } cases[] = {
      {"missing", std::nullopt, ""},
      {"exit", "exit", "exit"},
      {"blank and line feed", " exit\n", "exit"},
      {"ideographic spaces", "\u3000minimize\u3000", "minimize"},
      {"upper case kept", "Minimize", "Minimize"},
      {"invalid UTF-8", "exit\xff", ""},
      {"ask", "ask", "ask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, so that a case without content really runs without one.
    fs::remove(file("close_behavior.txt"));
    if (c.content) write("close_behavior.txt", *c.content);
    EXPECT_EQ(get_close_behavior(app()), c.expected);
  }
}

TEST_F(CloseBehaviorTest, AFolderInPlaceOfTheFileReadsAsEmptyAndTakesNoWrite) {
  fs::create_directories(file("close_behavior.txt"));
  set_close_behavior(app(), "exit");
  EXPECT_TRUE(fs::is_directory(file("close_behavior.txt")));
  EXPECT_EQ(get_close_behavior(app()), "");
}

TEST_F(CloseBehaviorTest, SetStoresTheBytesAsGivenAndReplacesTheWholeFile) {
  // The folder must be missing at the start, so that the first set has to create it.
  ASSERT_FALSE(fs::exists(data_dir()));
  // Each value is shorter than the one before, so a write that kept a tail would show.
  for (std::string value :
       {"minimize-for-now", "\u3000minimize\u3000", " exit\n", "Minimize", ""}) {
    SCOPED_TRACE(value);
    set_close_behavior(app(), value);
    EXPECT_EQ(read("close_behavior.txt"), value);
  }
}

TEST_F(CloseBehaviorTest, AFailedWriteKeepsTheEarlierContent) {
  set_close_behavior(app(), "exit");
  // Installed after the first value is stored. Only the write step fails, with EIO, and 0 lets the
  // other steps through. The old text must survive, so the file may not be emptied ahead of a
  // write that can fail.
  app().set_file_faults(
      {[](base::FileStep step) { return step == base::FileStep::write ? EIO : 0; }});
  set_close_behavior(app(), "minimize");
  EXPECT_EQ(read("close_behavior.txt"), "exit");
}

TEST_F(CloseBehaviorTest, WithoutAnAppDataDirectoryReadsAsEmptyAndDropsWrites) {
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"APPDATA", "XDG_DATA_HOME", "HOME"}) {
    const char* old = std::getenv(name);
    // Copied before unsetting, since the pointer from getenv may not stay valid. An unset variable
    // is kept as none, so it is not restored as an empty one. The checks that follow are EXPECT,
    // not ASSERT, so a failed one does not skip the restoring loop.
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::unsetenv(name);
  }
  EXPECT_FALSE(close_behavior_path(app()));
  set_close_behavior(app(), "exit");
  EXPECT_EQ(get_close_behavior(app()), "");
  for (const auto& [name, value] : saved)
    if (value) ::setenv(name, value->c_str(), 1);
}

TEST_F(CloseBehaviorTest, HideToTray) {
  struct Case {
    const char* name;
    bool minimized;
    const char* fault;  // a window request that fails, or null
    LogLines log;
    Look after;
  } cases[] = {
      {"normal window", false, nullptr, {}, {false, false, false}},
      {"minimised window",
       true,
       nullptr,
       {{"window", "hide main while minimized"}},
       {false, true, false}},
      {"minimise request fails",
       true,
       "window.minimize",
       {{"window", "hide main while minimized"}},
       {false, true, false}},
      {"hide request fails", false, "window.hide", {}, {true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto main = window("main");
    if (c.minimized) {
      ASSERT_TRUE(main->minimize());
    }
    ASSERT_TRUE(main->set_focus());
    // Injected after the setup calls; otherwise minimize() above would use up the window.minimize
    // fault before hide_to_tray runs.
    if (c.fault) app().inject_fault(c.fault, "refused");
    hide_to_tray(*main, collect());
    EXPECT_EQ(log_, c.log);
    EXPECT_EQ(look(*main), c.after);
    // take_fault gives false once a fault has been used, which shows that hide_to_tray made the
    // request. In the minimise case the window must end up hidden even though that request failed.
    if (c.fault) {
      EXPECT_FALSE(app().take_fault(c.fault)) << "the request was not made";
    }
    main->destroy();
  }
}

TEST_F(CloseBehaviorTest, CloseToTrayHidesMainAndPhoneOnly) {
  auto main = window("main");
  auto phone = window("phone");
  auto update = window("update");
  ASSERT_TRUE(main->minimize());
  // Only main was minimised, so a single log line is expected although two windows are hidden.
  close_to_tray(app(), collect());
  EXPECT_EQ(log_, (LogLines{{"window", "hide main while minimized"}}));
  EXPECT_FALSE(main->state().visible);
  EXPECT_TRUE(main->state().minimized);
  EXPECT_FALSE(phone->state().visible);
  EXPECT_TRUE(update->state().visible);
}

struct CloseExitCase {
  const char* name;
  LocalSocket::Mode panel;
  const char* fault;  // a window request that fails, or null
  int exit_code;
  Look main_after;  // main starts hidden and minimised
  std::vector<stores::testing::SentEvent> events;
};

// Names the case in test names and messages.
void PrintTo(const CloseExitCase& c, std::ostream* os) { *os << c.name; }

class CloseExitTest : public CloseBehaviorTest,
                      public ::testing::WithParamInterface<CloseExitCase> {};

// With the panel listening, main is shown and focused, one event is sent and no exit is requested,
// so run_queue gives its own 7. In the bound_only case main stays hidden, no event is sent and the
// code is 0. If showing fails, the focus and the event must still follow.
TEST_P(CloseExitTest, AsksThePageWhileTheVoicePanelAnswersElseExits) {
  const auto& c = GetParam();
  auto main = window("main");
  ASSERT_TRUE(main->hide());
  ASSERT_TRUE(main->minimize());
  LocalSocket panel(c.panel);
  if (c.fault) app().inject_fault(c.fault, "refused");
  close_exit(app(), panel.port());
  // Read before the queue runs, so the event must come from close_exit itself and not from posted
  // work.
  EXPECT_EQ(take_events(), c.events);
  EXPECT_EQ(run_queue(), c.exit_code);
  EXPECT_EQ(look(*main), c.main_after);
}

// The last argument turns each case's name into part of the test name, so names must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Close, CloseExitTest,
                         ::testing::Values(CloseExitCase{"PanelAnswers",
                                                         LocalSocket::Mode::listening,
                                                         nullptr,
                                                         7,
                                                         {true, true, true},
                                                         {{"*", "sonvel-exit-confirm", "null"}}},
                                           CloseExitCase{"PanelAnswersShowFails",
                                                         LocalSocket::Mode::listening,
                                                         "window.show",
                                                         7,
                                                         {false, true, true},
                                                         {{"*", "sonvel-exit-confirm", "null"}}},
                                           CloseExitCase{"NothingOnThePort",
                                                         LocalSocket::Mode::bound_only,
                                                         nullptr,
                                                         0,
                                                         {false, true, false},
                                                         {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CloseBehaviorTest, CommandRows) {
  commands::CommandTable table;
  commands::add_close_rows(table);
  EXPECT_EQ(call(table, "get_close_behavior"), "ok:\"\"");
  // In the raw string \n is a JSON escape, which parsing turns into a line feed. The file keeps
  // the value untrimmed, and the next get replies "exit" because trimming happens on reading.
  EXPECT_EQ(call(table, "set_close_behavior", R"({"behavior":" exit\n"})"), "ok:null");
  EXPECT_EQ(read("close_behavior.txt"), " exit\n");
  EXPECT_EQ(call(table, "get_close_behavior"), "ok:\"exit\"");
  // Without its argument the call is refused before anything is written.
  EXPECT_TRUE(call(table, "set_close_behavior", "{}").starts_with("error:"));
  EXPECT_EQ(read("close_behavior.txt"), " exit\n");

  auto main = window("main");
  EXPECT_EQ(call(table, "close_to_tray"), "ok:null");
  EXPECT_FALSE(main->state().visible);

  // Not called here: it probes the real voice panel port.
  const commands::CommandRow* exit = table.find("close_exit");
  ASSERT_NE(exit, nullptr);
  // The row is inspected without being run: it must execute synchronously and take the app as its
  // sole parameter, which leaves no argument for the page to supply.
  EXPECT_EQ(exit->exec, commands::Exec::sync);
  EXPECT_TRUE(exit->params.size() == 1 && exit->params[0].kind == commands::ParamInfo::Kind::app);
}

}  // namespace
}  // namespace ubo::shell
