// The shell service with real children: the stand-in service program from a resource
// folder of the test's own, and /bin/sh where a child must do something the stand-in
// does not.
#include "platform/framework/shell_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/framework/app.h"
#include "platform/process/spawn.h"

namespace ubo::platform {
namespace {

namespace fs = std::filesystem;
using Kind = ChildEvent::Kind;

// Every event up to the end of the stream.
std::vector<ChildEvent> drain(ChildEventStream& events) {
  std::vector<ChildEvent> all;
  while (auto event = events.next()) all.push_back(std::move(*event));
  return all;
}

std::string joined(const std::vector<ChildEvent>& events, Kind kind) {
  std::string text;
  for (const auto& e : events)
    if (e.kind == kind) text += e.data;
  return text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ShellServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("ubo-shell-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "resources");
    // A copy, not a link: the stand-in takes its name from argv[0].
    fs::copy_file(UBO_STAND_IN_SERVICE, root_ / "resources" / "ubo-core");
    ::setenv("UBO_RESOURCE_DIR", (root_ / "resources").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("UBO_RESOURCE_DIR");
    fs::remove_all(root_);
  }

  // The stand-in core on a free port.
  SidecarCommand stand_in() {
    auto command = sidecar_command(app_, "ubo-core");
    EXPECT_TRUE(command) << command.error();
    command->set_env("UBO_STANDIN_PORT", "0");
    return *command;
  }

  SpawnedChild spawn(const SidecarCommand& command) {
    auto spawned = spawn_sidecar(command);
    EXPECT_TRUE(spawned) << spawned.error();
    return std::move(*spawned);
  }

  fs::path root_;
  App app_{"com.ubo.launcher"};
};

TEST_F(ShellServiceTest, LooksUpShippedProgramsInTheResourceFolder) {
  auto found = sidecar_command(app_, "ubo-core");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->program, root_ / "resources" / "ubo-core");
  EXPECT_TRUE(found->env.empty());

  fs::create_directories(root_ / "resources" / "ubo-server");  // a folder, not a program
  for (const char* name : {"ubo-server-sims4", "ubo-server"}) {
    SCOPED_TRACE(name);
    auto missing = sidecar_command(app_, name);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find((root_ / "resources" / name).string()), std::string::npos)
        << missing.error();
  }
}

TEST_F(ShellServiceTest, DeliversEachStreamAndTheExitCodeWithTheEnvironmentAdded) {
  auto command = stand_in();
  command.args = {"--flag", "two words"};
  command.set_env("UBO_STANDIN_RECORD", (root_ / "record.json").string())
      .set_env("UBO_STANDIN_PARTIAL", "half")
      .set_env("UBO_STANDIN_EXIT", "1")
      .set_env("UBO_STANDIN_EXIT", "3");  // the later entry wins
  auto spawned = spawn(command);
  ASSERT_NE(spawned.child, nullptr);
  EXPECT_GT(spawned.child->pid(), 0u);
  auto events = drain(*spawned.events);

  EXPECT_TRUE(
      std::regex_match(joined(events, Kind::stdout_data),
                       std::regex("stand-in ubo-core listening on 127\\.0\\.0\\.1:[0-9]+\nhalf")))
      << joined(events, Kind::stdout_data);
  EXPECT_EQ(joined(events, Kind::stderr_data), "stand-in ubo-core ready\n");
  EXPECT_EQ(joined(events, Kind::error), "");
  // What the child wrote before it ended comes before its termination.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, Kind::terminated);
  EXPECT_EQ(events.back().exit_code, std::optional<int>(3));

  auto record = json::parse(read_file(root_ / "record.json"));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(json::to_compact(*record->as_object().find("argv0")),
            json::to_compact(json::Value((root_ / "resources" / "ubo-core").string())));
  EXPECT_EQ(json::to_compact(*record->as_object().find("args")), R"(["--flag","two words"])");
  const auto& env = record->as_object().find("env")->as_object();
  EXPECT_EQ(json::to_compact(*env.find("UBO_STANDIN_EXIT")), R"("3")");
  EXPECT_NE(env.find("PATH"), nullptr);  // the launcher's own environment is passed on
}

TEST_F(ShellServiceTest, AKilledChildTerminatesWithoutACodeAndIsReaped) {
  auto spawned = spawn(stand_in());
  // Once it has said it listens, it serves until it is killed.
  std::string out;
  while (out.find('\n') == std::string::npos) {
    auto event = spawned.events->next();
    ASSERT_TRUE(event);
    if (event->kind == Kind::stdout_data) out += event->data;
  }
  ASSERT_TRUE(spawned.child->kill());
  auto rest = drain(*spawned.events);
  std::vector<ChildEvent> terminations;
  for (const auto& e : rest)
    if (e.kind == Kind::terminated) terminations.push_back(e);
  ASSERT_EQ(terminations.size(), 1u);
  EXPECT_EQ(terminations[0].exit_code, std::nullopt);

  // The stream ends only after the child was reaped: no zombie is left, and the handle
  // refuses to kill what has gone.
  auto pid = static_cast<pid_t>(spawned.child->pid());
  EXPECT_FALSE(pid_alive_for_testing(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(spawned.child->kill());
}

TEST_F(ShellServiceTest, TerminationArrivesWhileAGrandchildHoldsThePipes) {
  fs::path fifo = root_ / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SidecarCommand command;
  command.program = "/bin/sh";
  // The grandchild keeps both pipes and writes only when the test lets it.
  command.args = {"-c", "(read line < \"$1\"; echo late; echo late-err >&2) & echo early; exit 4",
                  "sh", fifo.string()};
  auto spawned = spawn(command);

  std::vector<ChildEvent> before;
  for (;;) {
    auto event = spawned.events->next();
    ASSERT_TRUE(event);
    before.push_back(*event);
    if (event->kind == Kind::terminated) break;
  }
  EXPECT_EQ(joined(before, Kind::stdout_data), "early\n");
  EXPECT_EQ(before.back().exit_code, std::optional<int>(4));

  {
    std::ofstream go(fifo);
    go << "go\n";
  }
  auto after = drain(*spawned.events);
  EXPECT_EQ(joined(after, Kind::stdout_data), "late\n");
  EXPECT_EQ(joined(after, Kind::stderr_data), "late-err\n");
  for (const auto& e : after) EXPECT_NE(e.kind, Kind::terminated);
}

TEST_F(ShellServiceTest, ChildrenGetOnlyDescriptorsZeroToTwo) {
  // A descriptor of the launcher that would be inherited by a plain fork and exec.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  SidecarCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0"};
  auto spawned = spawn(command);
  auto events = drain(*spawned.events);
  ::close(leaky);
  EXPECT_EQ(joined(events, Kind::stdout_data), "0\n1\n2\n/dev/null\n");
  EXPECT_EQ(events.back().exit_code, std::optional<int>(0));
}

TEST_F(ShellServiceTest, AProgramThatCannotStartIsAnError) {
  SidecarCommand command;
  command.program = root_ / "resources";  // a folder
  auto spawned = spawn_sidecar(command);
  ASSERT_FALSE(spawned);
  EXPECT_NE(spawned.error().find((root_ / "resources").string()), std::string::npos)
      << spawned.error();
}

}  // namespace
}  // namespace ubo::platform
