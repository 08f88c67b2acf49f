/*
 * Tests how the shell reacts to run events and how it cleans up on exit. The fixture fills a
 * RunEventSteps with functions that append a line to trace_ or return a value chosen by the test,
 * so no real port is probed. close and resize build an event and hand it to on_run_event with
 * those steps; the test then compares windows, sent events, exit code and trace. phone_size and
 * the two voice flags are globals, so they are reset before and after each test. One test starts
 * real child processes to see them killed.
 */
#include "shell/run_events.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/shell_service.h"
#include "platform/process/spawn.h"
#include "services/service_state.h"
#include "services/voice_tool.h"
#include "shell/sentinel.h"
#include "shell/window_fit.h"
#include "stores/store_fixture.h"

namespace ubo::shell {
namespace {

using platform::RunEvent;
using stores::testing::SentEvent;

class RunEventsTest : public stores::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The resize rule compares an event with this stored size, so a value left by another test
    // would change the results.
    phone_size.set({410, 890});
    services::VOICE_PANEL_STARTED = false;
    services::VOICE_API_STARTED = false;
    steps_.log = [this](std::string_view tag, std::string_view message) {
      trace_.push_back(fmt::format("log [{}] {}", tag, message));
    };
    steps_.close_behavior = [this](const platform::App&) { return behavior_; };
    // Port 9877 alone can answer, so a probe of a wrong port would read as no panel.
    steps_.probe_port = [this](std::uint16_t port) {
      trace_.push_back(fmt::format("probe {}", port));
      return port == 9877 && panel_answers_;
    };
    // Records the code instead of ending the application. The optional keeps an exit with code 0
    // apart from no exit at all.
    steps_.request_exit = [this](platform::App&, int code) { exit_code_ = code; };
    // Returns an error after recording, so a test that expects further steps after the save also
    // shows that a failed save stops nothing.
    steps_.save_window_state = [this](platform::App&, unsigned flags) -> Status {
      trace_.push_back(fmt::format("save window state {:#x}", flags));
      return Error{"ignored"};
    };
    steps_.sentinel_clean_exit = [this](platform::App&) { trace_.push_back("sentinel clean"); };
    steps_.stop_ime_guard = [this] { trace_.push_back("stop ime guard"); };
    steps_.stop_typing_bar = [this] { trace_.push_back("stop typing bar"); };
    steps_.request_core_shutdown = [this](std::uint16_t port) {
      trace_.push_back(fmt::format("core shutdown {}", port));
    };
    // A port missing from owners_ has no listener; the traces then show no image lookup for it.
    steps_.find_listening_pid = [this](std::uint16_t port) -> std::optional<std::uint32_t> {
      trace_.push_back(fmt::format("owner of {}", port));
      auto it = owners_.find(port);
      if (it == owners_.end()) return std::nullopt;
      return it->second;
    };
    // A pid missing from images_ plays a process whose name cannot be found out.
    steps_.image_name_of_pid = [this](std::uint32_t pid) -> std::optional<std::string> {
      trace_.push_back(fmt::format("image of {}", pid));
      auto it = images_.find(pid);
      if (it == images_.end()) return std::nullopt;
      return it->second;
    };
    // Only recorded: the pids in the tests, such as 11, are made up and could belong to real
    // processes.
    steps_.kill_pid = [this](std::uint32_t pid) { trace_.push_back(fmt::format("kill {}", pid)); };
    steps_.kill_python_on_port = [this](std::uint16_t port) {
      trace_.push_back(fmt::format("kill python on {}", port));
    };
    steps_.hand_back_held_games = [this] { trace_.push_back("hand back held games"); };
  }
  void TearDown() override {
    services::VOICE_PANEL_STARTED = false;
    services::VOICE_API_STARTED = false;
    phone_size.set({410, 890});
    StoreTest::TearDown();
  }

  std::shared_ptr<platform::Window> window(const std::string& label, int width = 800,
                                           int height = 600) {
    platform::WindowSpec spec;
    spec.label = label;
    spec.width = width;
    spec.height = height;
    auto w = app().build_window(spec);
    EXPECT_TRUE(w) << w.error();
    return w ? *w : nullptr;
  }
  // on_run_event sets prevented on the event it is given, so the event goes back to the caller for
  // checking.
  RunEvent close(const std::string& label) {
    RunEvent e;
    e.kind = RunEvent::Kind::close_requested;
    e.label = label;
    on_run_event(app(), e, steps_);
    return e;
  }
  // Reports a size without applying it to the window. A window size that differs afterwards is
  // therefore the handler's doing.
  void resize(const std::string& label, int width, int height) {
    RunEvent e;
    e.kind = RunEvent::Kind::window_resized;
    e.label = label;
    e.width = width;
    e.height = height;
    on_run_event(app(), e, steps_);
  }
  // Keeps the order of app().windows(); the expected lists name the windows in the order they were
  // built.
  std::vector<std::string> visible_windows() {
    std::vector<std::string> out;
    for (const auto& w : app().windows())
      if (w->state().visible) out.push_back(w->label());
    return out;
  }

  RunEventSteps steps_;
  std::vector<std::string> trace_;
  std::string behavior_;
  bool panel_answers_ = false;
  std::optional<int> exit_code_;
  std::map<std::uint16_t, std::uint32_t> owners_;
  std::map<std::uint32_t, std::string> images_;
};

TEST_F(RunEventsTest, ClosingTheMainWindowFollowsTheCloseBehaviour) {
  // With exit the application leaves with code 0, unless the voice panel answers: then the close
  // is refused and a confirmation is asked for. With minimize four windows are hidden and cinema
  // stays. The other texts here, including the empty one and Minimize with a capital, refuse the
  // close and ask what to do, whatever the panel says.
  struct Case {
    const char* behavior;
    bool panel_answers;
    bool refused;
    std::vector<std::string> events;
    std::optional<int> exit_code;
    std::vector<std::string> visible_after;
  } cases[] = {
      {"exit", false, false, {}, 0, {"main", "phone", "update", "migration", "cinema"}},
      {"exit",
       true,
       true,
       {"sonvel-exit-confirm"},
       std::nullopt,
       {"main", "phone", "update", "migration", "cinema"}},
      {"minimize", false, true, {}, std::nullopt, {"cinema"}},
      {"minimize", true, true, {}, std::nullopt, {"cinema"}},
      {"",
       false,
       true,
       {"close-behavior-ask"},
       std::nullopt,
       {"main", "phone", "update", "migration", "cinema"}},
      {"Minimize",
       false,
       true,
       {"close-behavior-ask"},
       std::nullopt,
       {"main", "phone", "update", "migration", "cinema"}},
      {"ask",
       true,
       true,
       {"close-behavior-ask"},
       std::nullopt,
       {"main", "phone", "update", "migration", "cinema"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("behaviour '{}', panel {}", c.behavior, c.panel_answers));
    // The labels are used again in each case, so the windows of the previous case have to go
    // first.
    for (const auto& w : app().windows()) w->destroy();
    for (const char* label : {"main", "phone", "update", "migration", "cinema"}) window(label);
    behavior_ = c.behavior;
    panel_answers_ = c.panel_answers;
    exit_code_.reset();
    // Drops whatever was sent before the close, so the names collected below are those of the
    // close alone.
    take_events();
    trace_.clear();

    RunEvent e = close("main");
    EXPECT_EQ(e.prevented, c.refused);
    std::vector<std::string> names;
    for (const auto& sent : take_events()) {
      EXPECT_EQ(sent.target, "*");
      EXPECT_EQ(sent.payload, "null");
      names.push_back(sent.name);
    }
    EXPECT_EQ(names, c.events);
    EXPECT_EQ(exit_code_, c.exit_code);
    EXPECT_EQ(visible_windows(), c.visible_after);
    // Only the exit behaviour asks whether the voice tool's panel is up; the minimize path
    // saves no window state.
    bool probed = std::find(trace_.begin(), trace_.end(), "probe 9877") != trace_.end();
    EXPECT_EQ(probed, std::string(c.behavior) == "exit");
    EXPECT_EQ(std::count_if(trace_.begin(), trace_.end(),
                            [](const std::string& t) { return t.starts_with("save"); }),
              0);
  }
}

TEST_F(RunEventsTest, MinimizeLeavesAMinimisedWindowMinimisedAndHidden) {
  behavior_ = "minimize";
  auto main = window("main");
  auto phone = window("phone");
  // The phone is already minimised when the close arrives and must be hidden without being
  // restored. Hiding main writes no line, so the trace holds the phone's alone.
  ASSERT_TRUE(phone->minimize());
  close("main");
  EXPECT_FALSE(main->state().visible);
  EXPECT_FALSE(phone->state().visible);
  EXPECT_TRUE(phone->state().minimized);
  EXPECT_EQ(trace_, (std::vector<std::string>{"log [window] hide phone while minimized"}));
}

TEST_F(RunEventsTest, RuntimeWindowsAreHiddenAfterTheirStateIsSaved) {
  for (const char* label : {"phone", "update", "migration"}) {
    SCOPED_TRACE(label);
    auto w = window(label);
    trace_.clear();
    RunEvent e = close(label);
    EXPECT_TRUE(e.prevented);
    EXPECT_FALSE(w->state().visible);
    // The window stays registered under its label: it is hidden, not destroyed.
    EXPECT_EQ(app().window(label), w);
    EXPECT_EQ(trace_, (std::vector<std::string>{"save window state 0x37"}));
  }
  // Gone under its label: the close is refused and nothing else happens.
  trace_.clear();
  // The label is compared whole: phone-gone is none of the three handled ones, so its close is not
  // prevented.
  RunEvent e = close("phone-gone");
  EXPECT_FALSE(e.prevented);
  app().window("update")->destroy();
  e = close("update");
  EXPECT_TRUE(e.prevented);
  EXPECT_TRUE(trace_.empty());
  // Other windows close as usual.
  window("cinema");
  EXPECT_FALSE(close("cinema").prevented);
  // No window was built under this label, and the close is let through all the same.
  EXPECT_FALSE(close("sims3-typing").prevented);
  EXPECT_TRUE(take_events().empty());
}

TEST_F(RunEventsTest, ThePhoneKeepsItsAspectWhileResized) {
  auto phone = window("phone", 410, 890);
  auto size = [&] { return std::pair{phone->state().width, phone->state().height}; };

  // Dragged taller: the width follows, then one more pixel of height, then it is stable.
  resize("phone", 410, 1000);
  // Against the stored 410x890 the height moved by 110 and the width by 0, so the height leads:
  // 1000 * 410 / 890 = 460.7, rounded to 461.
  EXPECT_EQ(size(), std::pair(461, 1000));
  EXPECT_EQ(phone_size.get(), (PhoneSize{461, 1000}));
  resize("phone", 461, 1000);
  // The event now equals the stored size and the width leads: 461 * 890 / 410 = 1000.7 gives 1001.
  // Going back, 1001 * 410 / 890 = 461.1 gives 461 again, so neither side moves any more.
  EXPECT_EQ(size(), std::pair(461, 1001));
  resize("phone", 461, 1001);
  EXPECT_EQ(size(), std::pair(461, 1001));
  EXPECT_EQ(phone_size.get(), (PhoneSize{461, 1001}));

  // Dragged wider: the height follows.
  phone_size.set({410, 890});
  resize("phone", 500, 890);
  // The stored size was put back to 410x890 while the window was still 461x1001, and the rule goes
  // by the stored one. The width moved by 90 and the height by 0: 500 * 890 / 410 = 1085.4,
  // rounded to 1085.
  EXPECT_EQ(size(), std::pair(500, 1085));
  EXPECT_EQ(phone_size.get(), (PhoneSize{500, 1085}));

  // Too small to be a user's resize: nothing changes.
  for (auto [w, h] : {std::pair{100, 900}, std::pair{400, 259}, std::pair{119, 2000}}) {
    // Each pair is too small on one side only: 100 and 119 in width, 259 in height. A large other
    // side, even 2000, does not make up for it.
    resize("phone", w, h);
    EXPECT_EQ(phone_size.get(), (PhoneSize{500, 1085}));
    EXPECT_EQ(size(), std::pair(500, 1085));
  }

  // Another window's resize is not the phone's.
  auto main = window("main", 800, 600);
  resize("main", 410, 1000);
  EXPECT_EQ(phone_size.get(), (PhoneSize{500, 1085}));
  EXPECT_EQ(main->state().width, 800);
}

TEST_F(RunEventsTest, TheRuleKeepsTheSizeWhenThePhoneWindowIsGone) {
  // The stored size is still brought to the aspect, 500 wide giving 1085 high, although there is
  // no window to resize.
  resize("phone", 500, 890);
  EXPECT_EQ(phone_size.get(), (PhoneSize{500, 1085}));
}

TEST_F(RunEventsTest, EveryEventStampsTheHeartbeatOnceRegistered) {
  RunEvent ready;
  on_run_event(app(), ready, steps_);  // nothing registered yet: nothing to stamp
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'123));
  // The fixed clock makes the stamp exact. The heartbeat starts at 5, a value this clock does not
  // give, so the change seen below has to come from the event.
  ASSERT_TRUE(app().manage(std::make_unique<MainThreadHeartbeat>(5, [now] { return now; })));
  EXPECT_EQ(app().state<MainThreadHeartbeat>().load(), 5u);
  RunEvent focused;
  focused.kind = RunEvent::Kind::window_focused;
  focused.label = "main";
  on_run_event(app(), focused, steps_);
  EXPECT_EQ(app().state<MainThreadHeartbeat>().load(), 1'700'000'123u);
}

// A real child of the shell service that only ends when it is killed.
platform::SpawnedChild sleeper() {
  platform::SidecarCommand command;
  command.program = "/bin/sleep";
  command.args = {"1000"};
  // The result carries both the child handle, which the clean-up will own, and the event channel
  // from which its termination is read.
  auto spawned = platform::spawn_sidecar(command);
  EXPECT_TRUE(spawned) << spawned.error();
  return std::move(*spawned);
}

TEST_F(RunEventsTest, ExitCleansUpInOrderAndKillsOnlyTheLaunchersOwnListeners) {
  // A listener is killed only if its image name fits its port, as ubo-server.exe does on 3000 and
  // ubo-core on 3100. The core's name on 3000, UBO-CORE.EXE in capitals and an unknown name are
  // left alone. The voice flags add kills by port: 9881 for the API, 9877 and 9882 for the panel.
  struct Case {
    const char* name;
    std::map<std::uint16_t, std::uint32_t> owners;
    std::map<std::uint32_t, std::string> images;
    bool panel, api;
    std::vector<std::string> owner_trace;  // after the core's kill
  } cases[] = {
      {"own server and own core",
       {{3000, 11}, {3100, 12}},
       {{11, "ubo-server.exe"}, {12, "ubo-core"}},
       false,
       false,
       {"owner of 3000", "image of 11", "kill 11", "owner of 3100", "image of 12", "kill 12"}},
      {"foreign programs",
       {{3000, 21}, {3100, 22}},
       {{21, "node.exe"}, {22, "UBO-CORE.EXE"}},
       false,
       false,
       {"owner of 3000", "image of 21", "owner of 3100", "image of 22"}},
      {"core's name on the server port",
       {{3000, 31}},
       {{31, "ubo-core.exe"}},
       false,
       false,
       {"owner of 3000", "image of 31", "owner of 3100"}},
      {"unknown image",
       {{3000, 41}, {3100, 42}},
       {},
       false,
       false,
       {"owner of 3000", "image of 41", "owner of 3100", "image of 42"}},
      {"nothing listening, voice tool started",
       {},
       {},
       true,
       true,
       {"owner of 3000", "owner of 3100", "kill python on 9877", "kill python on 9882",
        "kill python on 9881"}},
      {"only the API started",
       {},
       {},
       false,
       true,
       {"owner of 3000", "owner of 3100", "kill python on 9881"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    owners_ = c.owners;
    images_ = c.images;
    services::VOICE_PANEL_STARTED = c.panel;
    services::VOICE_API_STARTED = c.api;
    trace_.clear();
    exit_clean_up(app(), steps_);
    // The whole trace is compared, so an extra, missing or moved step fails. Window state is saved
    // before the core is asked to stop, and held games are handed back last, after the kills.
    std::vector<std::string> expected = {"sentinel clean",         "log [app] exit",
                                         "stop ime guard",         "stop typing bar",
                                         "save window state 0x37", "core shutdown 3100"};
    expected.insert(expected.end(), c.owner_trace.begin(), c.owner_trace.end());
    expected.push_back("hand back held games");
    EXPECT_EQ(trace_, expected);
  }
}

TEST_F(RunEventsTest, ExitKillsTheHeldServerAndCore) {
  ASSERT_TRUE(app().manage(std::make_unique<services::ServerProcess>()));
  ASSERT_TRUE(app().manage(std::make_unique<services::CoreProcess>()));
  auto& server = app().state<services::ServerProcess>();
  auto& core = app().state<services::CoreProcess>();
  auto server_child = sleeper();
  auto core_child = sleeper();
  // The handles move into the managed state, where the clean-up looks for them; the event channels
  // stay in server_child and core_child for the check at the end.
  server.child = std::move(server_child.child);
  server.game = "sims4";
  core.child = std::move(core_child.child);

  // The server is killed before the core is asked to shut down; the core is out of its state
  // by then (so that its exit is no unexpected one) but still alive, and killed after it.
  const std::uint32_t core_pid = core.child->pid();
  auto alive = [](std::uint32_t pid) {
    // The text reads like "123 (sleep) S": the state letter stands two places after the bracket
    // that closes the name. The last bracket is searched for because a name may hold brackets
    // itself. For a process already reaped the file cannot be read, the text is empty and the
    // answer is false.
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    // The state letter after the name: a killed child is a zombie (Z) until it is reaped.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
  };
  // Replaces the fixture's step to take a snapshot at the moment of the request. Looking after
  // exit_clean_up would find both children gone and tell nothing about the order.
  steps_.request_core_shutdown = [&](std::uint16_t) {
    trace_.push_back(fmt::format("core shutdown, server held {}, core held {}, core alive {}",
                                 server.child != nullptr, core.child != nullptr, alive(core_pid)));
  };
  exit_clean_up(app(), steps_);
  EXPECT_NE(std::find(trace_.begin(), trace_.end(),
                      "core shutdown, server held false, core held false, core alive true"),
            trace_.end())
      << ::testing::PrintToString(trace_);
  EXPECT_EQ(server.child, nullptr);
  EXPECT_EQ(server.game, "");
  EXPECT_EQ(core.child, nullptr);
  // Killing the two on exit sends no event to the pages.
  EXPECT_EQ(take_events(), std::vector<SentEvent>{});

  // Both were killed: each terminates without an exit code.
  for (auto* events : {server_child.events.get(), core_child.events.get()}) {
    std::optional<platform::ChildEvent> termination;
    // Reads until the channel has no more events, passing over any that are not the termination.
    while (auto event = events->next())
      if (event->kind == platform::ChildEvent::Kind::terminated) termination = *event;
    ASSERT_TRUE(termination);
    EXPECT_EQ(termination->exit_code, std::nullopt);
  }
}

}  // namespace
}  // namespace ubo::shell
