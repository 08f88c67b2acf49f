/*
 * Feeds prepared child events to the core and server output monitors and checks the traces they
 * leave: entries in the log buffer, lines in the launcher log file, and status events sent to the
 * app's sink. The monitors find the buffer and the held children through the app, so the fixture
 * registers those states before any monitor runs. A monitor is called directly with a stream that
 * is already closed, and the results are read as soon as it returns. Whether an exit counts as
 * unexpected depends on the pid of the held child, which a fake child supplies. Tests that loop
 * over cases empty the shared logs and lists between rounds.
 */
#include "services/output_monitors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "services/server_log.h"
#include "services/service_state.h"

namespace ubo::services {
namespace {

namespace fs = std::filesystem;
using platform::ChildEvent;
using Kind = ChildEvent::Kind;

// A held child that only answers its pid; the monitors never kill.
class FakeChild final : public platform::ShellChild {
 public:
  explicit FakeChild(std::uint32_t pid) : pid_(pid) {}
  std::uint32_t pid() const override { return pid_; }
  // ADD_FAILURE records the failure and goes on, which is needed here: the fatal macros return
  // without a value and do not compile in a function that returns a Status.
  Status kill() override {
    ADD_FAILURE() << "a monitor killed a child";
    return {};
  }

 private:
  std::uint32_t pid_;
};

// All events are queued and the stream is closed before a monitor sees it, so the monitor can read
// to the end without a second thread feeding it. Events keep the order of the list.
std::shared_ptr<platform::ChildEventStream> stream_of(std::vector<ChildEvent> events) {
  auto stream = std::make_shared<platform::ChildEventStream>();
  for (auto& e : events) stream->push(std::move(e));
  stream->close();
  return stream;
}

class OutputMonitorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep the folders apart when tests run in parallel.
    root_ = fs::temp_directory_path() /
            ("ubo-monitors-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a folder left by an earlier run is removed before the
    // log is opened in it.
    fs::remove_all(root_);
    base::init_launcher_log(root_);
    // Status payloads are kept as the raw JSON text so that tests can compare them exactly; of the
    // log events only the number matters.
    app_.set_event_sink([this](std::string_view, std::string_view event, std::string_view payload) {
      if (event == "server-status-changed") statuses_.push_back(std::string(payload));
      if (event == "server-log") ++log_events_;
    });
    // The three states must be in the app before a monitor runs, because monitors and helpers
    // fetch them from it by type.
    ASSERT_TRUE(app_.manage(std::make_unique<LogBuffer>()));
    ASSERT_TRUE(app_.manage(std::make_unique<CoreProcess>()));
    ASSERT_TRUE(app_.manage(std::make_unique<ServerProcess>()));
  }
  void TearDown() override {
    // The log is let go of before its folder is deleted, so that nothing writes into a removed
    // path and the next test starts with its own log.
    base::reset_launcher_log_for_testing();
    fs::remove_all(root_);
  }

  // The messages of the launcher log's "sidecar" lines.
  std::vector<std::string> launcher_lines() {
    std::ifstream in(root_ / "logs" / "launcher.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // The marker with its two blanks is 11 characters long, so at + 11 is where the message
      // begins. Lines without it are passed over, and a file that cannot be opened gives an empty
      // list.
      auto at = line.find(" [sidecar] ");
      if (at != std::string::npos) out.push_back(line.substr(at + 11));
    }
    return out;
  }

  std::vector<std::string> server_lines() {
    std::vector<std::string> out;
    for (const auto& e : server_logs_get(app_.state<LogBuffer>()))
      out.push_back(e.stream + ": " + e.text);
    return out;
  }

  // The default pid 100 is the child being monitored: a FakeChild with 100 in the state is that
  // very child, one with 200 is another. The server monitor is always told "sims4", whatever game
  // the state holds.
  void run(bool core, std::vector<ChildEvent> events, std::uint32_t pid = 100) {
    if (core)
      monitor_core_output(app_, stream_of(std::move(events)), pid);
    else
      monitor_server_output(app_, "sims4", stream_of(std::move(events)), pid);
  }

  fs::path root_;
  platform::App app_{"com.ubo.launcher"};
  std::vector<std::string> statuses_;
  int log_events_ = 0;
};

// -1 is an ordinary code and must not be mixed up with "no code". This is the launcher log's form;
// the server log writes the same values as Some(3) and None.
TEST(FormatExitCode, WritesTheCodeOrNone) {
  EXPECT_EQ(format_exit_code(0), "0");
  EXPECT_EQ(format_exit_code(-1), "-1");
  EXPECT_EQ(format_exit_code(3), "3");
  EXPECT_EQ(format_exit_code(std::nullopt), "none");
}

// Core or server × what the state holds × with or without an exit code. A state holding
// another pid is the restart race: the old child ends while the new one is held.
TEST_F(OutputMonitorsTest, ExitIsUnexpectedOnlyWhileTheStateHoldsThatVeryChild) {
  enum class Held { same, other, nothing };
  struct Case {
    bool core;
    Held held;
    std::optional<int> code;
    const char* server_log;
    const char* launcher_log;
  };
  // Twelve rows: two services, three held states, with and without a code. The server log's text
  // does not depend on what is held; only the launcher log tells "unexpected" from "after stop".
  const std::vector<Case> cases = {
      {true, Held::same, 3, "UBO Core exited (code=Some(3))", "core exited code=3 unexpected"},
      {true, Held::same, std::nullopt, "UBO Core exited (code=None)",
       "core exited code=none unexpected"},
      {true, Held::other, 3, "UBO Core exited (code=Some(3))", "core exited code=3 after stop"},
      {true, Held::other, std::nullopt, "UBO Core exited (code=None)",
       "core exited code=none after stop"},
      {true, Held::nothing, 3, "UBO Core exited (code=Some(3))", "core exited code=3 after stop"},
      {true, Held::nothing, std::nullopt, "UBO Core exited (code=None)",
       "core exited code=none after stop"},
      {false, Held::same, 3, "server exited (code=Some(3))",
       "server exited game=sims4 code=3 unexpected"},
      {false, Held::same, std::nullopt, "server exited (code=None)",
       "server exited game=sims4 code=none unexpected"},
      {false, Held::other, 3, "server exited (code=Some(3))",
       "server exited game=sims4 code=3 after stop"},
      {false, Held::other, std::nullopt, "server exited (code=None)",
       "server exited game=sims4 code=none after stop"},
      {false, Held::nothing, 3, "server exited (code=Some(3))",
       "server exited game=sims4 code=3 after stop"},
      {false, Held::nothing, std::nullopt, "server exited (code=None)",
       "server exited game=sims4 code=none after stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.launcher_log);
    server_logs_clear(app_.state<LogBuffer>());
    // Opening with trunc and closing at once empties the file, and the log is then set up again on
    // it, so each row reads only its own lines.
    std::ofstream(root_ / "logs" / "launcher.log", std::ios::trunc).close();
    base::init_launcher_log(root_);
    statuses_.clear();
    auto& core = app_.state<CoreProcess>();
    auto& server = app_.state<ServerProcess>();
    // Both states are emptied, not just the one in use, so nothing held in the previous row can
    // decide this one.
    core.child.reset();
    server.child.reset();
    server.game.clear();
    if (c.held != Held::nothing) {
      std::uint32_t held_pid = c.held == Held::same ? 100 : 200;
      if (c.core) {
        core.child = std::make_unique<FakeChild>(held_pid);
      } else {
        // Only the pid counts: the held game may differ from the monitor's.
        server.child = std::make_unique<FakeChild>(held_pid);
        server.game = "terraria";
      }
    }

    run(c.core, {{Kind::terminated, "", c.code}});

    EXPECT_EQ(server_lines(), std::vector<std::string>{std::string("system: ") + c.server_log});
    EXPECT_EQ(launcher_lines(), std::vector<std::string>{c.launcher_log});
    // Read after the monitor has returned, so null here means that the monitor let go of the child
    // or that none was held.
    auto* still = c.core ? core.child.get() : server.child.get();
    if (c.held == Held::other) {
      // The new child of a restart must survive the old one's exit. Were the state cleared without
      // comparing pids, the launcher would lose hold of a running service.
      ASSERT_NE(still, nullptr);
      EXPECT_EQ(still->pid(), 200u);
      if (!c.core) {
        EXPECT_EQ(server.game, "terraria");
      }
    } else {
      EXPECT_EQ(still, nullptr);
      if (!c.core) {
        // In the "same" row this was "terraria" before the run, so the monitor clears the game
        // together with the child.
        EXPECT_EQ(server.game, "");
      }
    }
    std::vector<std::string> expected_status;
    // The event names the monitor's own game, sims4, and not the held "terraria". In the other
    // rows the monitor stays silent, since whoever stopped or replaced the child reports that.
    if (c.held == Held::same)
      expected_status.push_back(c.core ? R"({"service":"core","status":"stopped"})"
                                       : R"({"service":"sims4","status":"stopped"})");
    EXPECT_EQ(statuses_, expected_status);
  }
}

TEST_F(OutputMonitorsTest, OutputAfterTheTerminationIsStillLogged) {
  app_.state<ServerProcess>().child = std::make_unique<FakeChild>(100);
  // "hal" has no line feed, so it waits across the exit until "f\n" completes it to "half". The
  // exit entry therefore stands before the line whose first part came earlier.
  run(false, {{Kind::stdout_data, "before\nhal", {}},
              {Kind::stderr_data, "warn\n", {}},
              {Kind::terminated, "", -2},
              {Kind::stdout_data, "f\n", {}},
              {Kind::stderr_data, "late\n", {}}});
  EXPECT_EQ(server_lines(), (std::vector<std::string>{"stdout: before", "stderr: warn",
                                                      "system: server exited (code=Some(-2))",
                                                      "stdout: half", "stderr: late"}));
  EXPECT_EQ(launcher_lines(),
            std::vector<std::string>{"server exited game=sims4 code=-2 unexpected"});
  EXPECT_EQ(statuses_.size(), 1u);
}

// A child that floods both pipes without a line feed: each stream gives one entry holding
// the start of its line, and the exit is logged after them as usual.
TEST_F(OutputMonitorsTest, AFloodOnEitherStreamGivesOneEntryEach) {
  // Sixteen rounds make 1 MiB on each stream with no line end. The expected entry is cut from a
  // single chunk, so the test holds only while log_text_limit is at most 65536.
  const std::string out(64 * 1024, 'o'), err(64 * 1024, 'e');
  for (bool core : {true, false}) {
    SCOPED_TRACE(core ? "core" : "server");
    server_logs_clear(app_.state<LogBuffer>());
    log_events_ = 0;
    std::vector<ChildEvent> events;
    // The streams alternate, so a line buffer shared between them would mix the two letters.
    for (int i = 0; i < 16; ++i) {
      events.push_back({Kind::stdout_data, out, {}});
      events.push_back({Kind::stderr_data, err, {}});
    }
    events.push_back({Kind::terminated, "", 0});
    run(core, std::move(events));

    EXPECT_EQ(server_lines(),
              (std::vector<std::string>{"stdout: " + out.substr(0, log_text_limit),
                                        "stderr: " + err.substr(0, log_text_limit),
                                        core ? "system: UBO Core exited (code=Some(0))"
                                             : "system: server exited (code=Some(0))"}));
    // Two cut lines and the exit: the 32 chunks must not turn into 32 events for the page.
    EXPECT_EQ(log_events_, 3);
  }
}

TEST_F(OutputMonitorsTest, ErrorsAreLoggedAndAStreamWithoutTerminationChangesNothing) {
  for (bool core : {true, false}) {
    SCOPED_TRACE(core ? "core" : "server");
    server_logs_clear(app_.state<LogBuffer>());
    std::ofstream(root_ / "logs" / "launcher.log", std::ios::trunc).close();
    base::init_launcher_log(root_);
    // Both children are held in both rounds with the monitored pid, so an error that cleared
    // either state would show.
    app_.state<CoreProcess>().child = std::make_unique<FakeChild>(100);
    app_.state<ServerProcess>().child = std::make_unique<FakeChild>(100);
    app_.state<ServerProcess>().game = "sims4";

    // The stream ends after the error with no terminated event, so the monitor has to return
    // without taking this for an exit.
    run(core, {{Kind::error, "pipe broke", {}}});

    // The two services differ here: a core error goes to the server log alone, a server error also
    // to the launcher log with its game.
    if (core) {
      EXPECT_EQ(server_lines(), std::vector<std::string>{"system: core sidecar error: pipe broke"});
      EXPECT_EQ(launcher_lines(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(server_lines(), std::vector<std::string>{"system: sidecar error: pipe broke"});
      EXPECT_EQ(launcher_lines(), std::vector<std::string>{"server error game=sims4: pipe broke"});
    }
    EXPECT_NE(app_.state<CoreProcess>().child, nullptr);
    EXPECT_NE(app_.state<ServerProcess>().child, nullptr);
    EXPECT_TRUE(statuses_.empty());
  }
}

TEST_F(OutputMonitorsTest, StatusEventCarriesServiceThenStatus) {
  // Compared as text and not as parsed JSON, so the order of the keys counts as well.
  emit_server_status(app_, "bg3", "running");
  EXPECT_EQ(statuses_, std::vector<std::string>{R"({"service":"bg3","status":"running"})"});
}

}  // namespace
}  // namespace ubo::services
