// The core service's supervision with real children of the stand-in service.
#include "services/core_service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "services/service_fixture.h"

namespace ubo::services {
namespace {

using testing::LogLine;
using testing::ServiceTest;
namespace fs = std::filesystem;
using testing::StatusEvent;

using CoreServiceTest = ServiceTest;

TEST_F(CoreServiceTest, StartSpawnsTheCoreWithItsEnvironmentAndASecondStartOnlyReportsIt) {
  ASSERT_TRUE(start_core(app(), core(), pass_, seams_));
  ASSERT_TRUE(wait_listening("ubo-core"));
  EXPECT_TRUE(core_status(core()));
  ASSERT_EQ(spawned_.size(), 1u);
  auto record = record_of(spawned_[0]);
  EXPECT_EQ(fs::path(record.find("argv0")->as_string()).filename(), "ubo-core");
  EXPECT_EQ(env_of(record, "NODE_OPTIONS"), "--enable-network-family-autoselection");
  std::uint32_t pid;
  {
    std::lock_guard lock(core().mutex);
    pid = core().child->pid();
  }
  EXPECT_EQ(job(), std::vector<std::uint32_t>{pid});
  EXPECT_TRUE(log_has(fmt::format("UBO Core spawned (:{}, resident)", seams_.core_port)));
  auto lines = std::vector<LogLine>{{"sidecar", "BEGIN start core"}, {"sidecar", "END start core"}};
  EXPECT_EQ(launcher_log(), lines);

  // Held already: "running" once more, and nothing else happens.
  ASSERT_TRUE(start_core(app(), core(), pass_, seams_));
  EXPECT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(launcher_log(), lines);
  EXPECT_EQ(statuses(), (std::vector<StatusEvent>{{"core", "running"}, {"core", "running"}}));
}

// A listener that is not the launcher's own core is used as it is and never put into the
// launcher's job; the name test is case-sensitive and an owner without a name is foreign.
TEST_F(CoreServiceTest, AForeignListenerIsReusedAndLeftOutOfTheJob) {
  struct Case {
    const char* what;
    std::function<std::optional<std::string>(std::uint32_t)> image_name;
  };
  const Case cases[] = {
      {"this test program", seams_.image_name_of_pid},
      {"capitals", [](std::uint32_t) { return std::optional<std::string>("UBO-CORE.EXE"); }},
      {"no image name", [](std::uint32_t) { return std::optional<std::string>(); }},
  };
  testing::Listener foreign(seams_.core_port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seams_.image_name_of_pid = c.image_name;
    std::size_t before = statuses().size();
    ASSERT_TRUE(start_core(app(), core(), pass_, seams_));
    EXPECT_TRUE(log_has(fmt::format("UBO Core already listening on 127.0.0.1:{}, reusing (PID {})",
                                    seams_.core_port, ::getpid())));
    EXPECT_FALSE(core_status(core()));
    EXPECT_EQ(statuses().size(), before + 1);
    EXPECT_EQ(statuses().back(), (StatusEvent{"core", "running"}));
  }
  EXPECT_TRUE(spawned_.empty());
  EXPECT_TRUE(job().empty());
  EXPECT_EQ(launcher_log(), std::vector<LogLine>(3, {"sidecar", "BEGIN start core"}));
}

TEST_F(CoreServiceTest, AnOrphanedCoreOfAnEarlierRunIsKilledAndReplaced) {
  std::uint32_t orphan = start_orphan("ubo-core");
  ASSERT_NE(orphan, 0u);
  ASSERT_TRUE(start_core(app(), core(), pass_, seams_));
  auto ended = orphans_[0].wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_TRUE(log_has(
      fmt::format("killing orphaned Core ubo-core (PID {}) on :{}", orphan, seams_.core_port)));
  ASSERT_TRUE(wait_listening("ubo-core"));
  EXPECT_TRUE(core_status(core()));
  EXPECT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(statuses(), (std::vector<StatusEvent>{{"core", "running"}}));
}

// A start right after a stop can meet the old core still listening while it ends, its image
// no longer readable: the port is awaited, and once it falls silent a new core is spawned
// rather than the dying one reused.
TEST_F(CoreServiceTest, ACoreStillEndingAfterAStopIsAwaitedAndReplaced) {
  // It takes the shutdown request without ending at once.
  std::uint32_t dying = start_orphan("ubo-core", {{"UBO_STANDIN_HANG", "1"}});
  ASSERT_NE(dying, 0u);
  stop_core(app(), core(), seams_);
  std::vector<std::uint32_t> looked_up;
  seams_.image_name_of_pid = [&](std::uint32_t pid) {
    // It ends while its image is asked for, which is then gone.
    looked_up.push_back(pid);
    (void)orphans_[0].kill();
    return std::optional<std::string>();
  };
  ASSERT_TRUE(start_core(app(), core(), pass_, seams_));
  EXPECT_EQ(looked_up, std::vector<std::uint32_t>{dying});
  EXPECT_FALSE(log_has(fmt::format("UBO Core already listening on 127.0.0.1:{}, reusing (PID {})",
                                   seams_.core_port, dying)));
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_TRUE(core_status(core()));
  ASSERT_TRUE(wait_listening("ubo-core"));
  EXPECT_EQ(statuses(), (std::vector<StatusEvent>{{"core", "stopped"}, {"core", "running"}}));
}

// With nothing held the request still goes to whatever listens on the core port.
TEST_F(CoreServiceTest, StopSendsTheExact48ByteShutdownRequestAndReportsStopped) {
  fs::path requests = root_ / "requests.bin";
  start_orphan("ubo-core", {{"UBO_STANDIN_REQUESTS", requests.string()}});
  stop_core(app(), core(), seams_);
  auto ended = orphans_[0].wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);  // it ended on the request
  std::ifstream in(requests, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "POST /api/shutdown HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(got.str().size(), 48u);
  EXPECT_FALSE(log_has("stopping UBO Core"));
  EXPECT_EQ(statuses(), (std::vector<StatusEvent>{{"core", "stopped"}}));
}

TEST_F(CoreServiceTest, StopAndRestartKillTheHeldChildAndTheMonitorAddsNoSecondStopped) {
  // The child ignores the shutdown request, so only the kill ends it.
  extra_env_ = {{"UBO_STANDIN_HANG", "1"}};
  ASSERT_TRUE(start_core(app(), core(), pass_, seams_));
  ASSERT_TRUE(wait_listening("ubo-core"));
  ASSERT_TRUE(restart_core(app(), core(), pass_, seams_));
  EXPECT_TRUE(log_has("restarting UBO Core"));
  EXPECT_TRUE(core_status(core()));
  ASSERT_EQ(spawned_.size(), 2u);
  ASSERT_EQ(job().size(), 2u);
  EXPECT_NE(job()[0], job()[1]);

  stop_core(app(), core(), seams_);
  EXPECT_TRUE(log_has("stopping UBO Core"));
  EXPECT_FALSE(core_status(core()));
  finish();
  EXPECT_EQ(
      statuses(),
      (std::vector<StatusEvent>{
          {"core", "running"}, {"core", "stopped"}, {"core", "running"}, {"core", "stopped"}}));
}

TEST_F(CoreServiceTest, ACoreThatEndsOnItsOwnIsReportedStopped) {
  extra_env_ = {{"UBO_STANDIN_EXIT", "3"}};
  ASSERT_TRUE(start_core(app(), core(), pass_, seams_));
  ASSERT_TRUE(wait_until([&] { return statuses().size() == 2; }));
  EXPECT_EQ(statuses(), (std::vector<StatusEvent>{{"core", "running"}, {"core", "stopped"}}));
  EXPECT_FALSE(core_status(core()));
  EXPECT_TRUE(log_has("UBO Core exited (code=Some(3))"));
}

TEST_F(CoreServiceTest, AMissingExecutableFailsWithTheShellServiceText) {
  fs::remove(resources_ / "ubo-core");
  auto expected = platform::sidecar_command(app(), "ubo-core");
  ASSERT_FALSE(expected);
  auto started = start_core(app(), core(), pass_, seams_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), expected.error());
  EXPECT_EQ(launcher_log(), (std::vector<LogLine>{{"sidecar", "BEGIN start core"}}));
  EXPECT_TRUE(statuses().empty());
  EXPECT_FALSE(core_status(core()));
}

}  // namespace
}  // namespace ubo::services
