// Stopping the services around a content apply and starting again what ran, with real
// children of the stand-in service.
#include "services/sidecar_update.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "services/service_fixture.h"

namespace ubo::services {
namespace {

using testing::LogLine;
using testing::ServiceTest;
namespace fs = std::filesystem;
using testing::StatusEvent;

class SidecarUpdateTest : public ServiceTest {
 protected:
  std::vector<std::string> spawned_names() const {
    std::vector<std::string> out;
    for (const auto& s : spawned_) out.push_back(s.command.program.filename());
    return out;
  }
  // Waits until the server log holds `line` at least `n` times.
  bool logged_times(const std::string& line, std::size_t n) {
    return wait_until([&] {
      const auto texts = log_texts();
      return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), line)) >= n;
    });
  }
  // `n` cores have said that they listen.
  bool cores_listened(std::size_t n) {
    return logged_times(
        "stand-in ubo-core listening on 127.0.0.1:" + std::to_string(seams_.core_port), n);
  }
};

TEST_F(SidecarUpdateTest, StopEndsBothServicesAndResumeStartsExactlyWhatRan) {
  // The core ignores the shutdown request, so that only the stop's kill ends it.
  extra_env_ = {{"UBO_STANDIN_HANG", "1"}};
  ASSERT_TRUE(start_core(app(), core(), pass_, seams_));
  ASSERT_TRUE(start_server(app(), server(), "sims4", pass_, seams_));
  ASSERT_TRUE(wait_listening("ubo-core"));
  ASSERT_TRUE(wait_listening("ubo-server-sims4"));

  auto stopped = stop_sidecars_for_update(app(), seams_);
  EXPECT_EQ(stopped, (StoppedSidecars{"sims4", true}));
  EXPECT_FALSE(core_status(core()));
  EXPECT_FALSE(server_status(server()).running);
  EXPECT_FALSE(probe_local_port(seams_.server_port));
  EXPECT_FALSE(probe_local_port(seams_.core_port));

  resume_sidecars(app(), stopped, pass_, seams_);
  EXPECT_TRUE(core_status(core()));
  EXPECT_EQ(server_status(server()).game, "sims4");
  EXPECT_EQ(spawned_names(), (std::vector<std::string>{"ubo-core", "ubo-server-sims4", "ubo-core",
                                                       "ubo-server-sims4"}));
  finish();
  EXPECT_EQ(statuses(), (std::vector<StatusEvent>{{"core", "running"},
                                                  {"sims4", "running"},
                                                  {"sims4", "stopped"},
                                                  {"core", "stopped"},
                                                  {"core", "running"},
                                                  {"sims4", "running"}}));
}

TEST_F(SidecarUpdateTest, ACoreThatEndsAtOnceOnTheShutdownRequestCountsAsStoppedAndIsResumed) {
  // The stand-in exits as soon as the request arrives, which may be before the stop's kill:
  // that exit is still the stop's, not an unexpected one.
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(start_core(app(), core(), pass_, seams_));
    ASSERT_TRUE(cores_listened(2 * round + 1));
    auto stopped = stop_sidecars_for_update(app(), seams_);
    EXPECT_EQ(stopped, (StoppedSidecars{std::nullopt, true})) << "round " << round;
    EXPECT_FALSE(core_status(core()));
    resume_sidecars(app(), stopped, pass_, seams_);
    EXPECT_TRUE(core_status(core())) << "round " << round;
    ASSERT_TRUE(cores_listened(2 * round + 2));
    stop_core(app(), core(), seams_);
    // The next round starts once this core has ended and closed its port: a start that
    // still found the dying core listening there would take it for another program's.
    ASSERT_TRUE(wait_until([&] {
      const auto texts = log_texts();
      return std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
               return t.starts_with("UBO Core exited (code=");
             }) >= 2 * (round + 1);
    })) << ::testing::PrintToString(log_texts());
  }
  finish();
  std::vector<StatusEvent> want;
  for (int round = 0; round < 5; ++round)
    want.insert(
        want.end(),
        {{"core", "running"}, {"core", "stopped"}, {"core", "running"}, {"core", "stopped"}});
  EXPECT_EQ(statuses(), want);
}

TEST_F(SidecarUpdateTest, WithNothingRunningTheStopStillReportsTheCoreAndTheResumeStartsNothing) {
  auto stopped = stop_sidecars_for_update(app(), seams_);
  EXPECT_EQ(stopped, StoppedSidecars{});
  EXPECT_EQ(statuses(), (std::vector<StatusEvent>{{"core", "stopped"}}));
  resume_sidecars(app(), stopped, pass_, seams_);
  EXPECT_TRUE(spawned_.empty());
  EXPECT_EQ(statuses().size(), 1u);
  EXPECT_TRUE(launcher_log().empty());
}

// What still listens on a port after the held services were stopped: the launcher's own
// service is ended, any other program is named in the launcher log and left running. A
// core that was reused from another program is not started again.
TEST_F(SidecarUpdateTest, OwnListenersAreEndedAndOtherProgramsLeftRunning) {
  struct Case {
    const char* orphan;    // the launcher's own service left from an earlier run
    bool foreign_on_core;  // else on the server port
  };
  const Case cases[] = {{"ubo-server-minecraft", true}, {"ubo-core", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orphan);
    // A hanging orphan core ends only by the kill, not on the shutdown request.
    std::uint32_t orphan = start_orphan(c.orphan, {{"UBO_STANDIN_HANG", "1"}});
    ASSERT_NE(orphan, 0u);
    std::uint16_t foreign_port = c.foreign_on_core ? seams_.core_port : seams_.server_port;
    testing::Listener foreign(foreign_port);
    if (c.foreign_on_core) {
      ASSERT_TRUE(start_core(app(), core(), pass_, seams_));  // reused
    }

    std::size_t logged = launcher_log().size();
    auto stopped = stop_sidecars_for_update(app(), seams_);
    EXPECT_EQ(stopped, StoppedSidecars{});
    auto ended = orphans_.back().wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, SIGKILL);
    EXPECT_TRUE(probe_local_port(foreign_port));
    auto lines = launcher_log();
    EXPECT_EQ(std::vector<LogLine>(lines.begin() + logged, lines.end()),
              (std::vector<LogLine>{
                  {"sidecar", fmt::format("port {} held by {} (PID {}), left running", foreign_port,
                                          own_image_name(), ::getpid())}}));
    resume_sidecars(app(), stopped, pass_, seams_);
    EXPECT_TRUE(spawned_.empty());
    orphans_.clear();
  }
}

TEST_F(SidecarUpdateTest, AFailedServerResumeIsLoggedAndTheCoreStartsAnyway) {
  testing::Listener foreign(seams_.server_port);
  resume_sidecars(app(), StoppedSidecars{"sims4", true}, pass_, seams_);
  EXPECT_TRUE(core_status(core()));
  EXPECT_FALSE(server_status(server()).running);
  EXPECT_EQ(
      launcher_log().back(),
      (LogLine{"sidecar", fmt::format("resume server failed game=sims4: port_occupied|{} (PID {})",
                                      own_image_name(), ::getpid())}));
  EXPECT_EQ(statuses(), (std::vector<StatusEvent>{{"core", "running"}}));
}

}  // namespace
}  // namespace ubo::services
