// The core and a game server through the page bridge of the built launcher, with the
// stand-in service in a resource folder of the test's own on the fixed ports 3000 and 3100.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e/launcher_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ubo::json::Value;

class ServicesE2E : public DataDirTest {
 protected:
  ServicesE2E() : DataDirTest("ubo-e2e-svc-") {}
  void SetUp() override {
    DataDirTest::SetUp();
    resources_ = data_ / "resources";
    fs::create_directories(resources_);
    place_stand_in_services(resources_, UBO_STAND_IN_SERVICE);
    ::setenv("UBO_RESOURCE_DIR", resources_.c_str(), 1);
    ::unsetenv("UBO_STANDIN_PORT");
  }
  // The variable goes before the folder does, so a later test in this process cannot hand its
  // launcher a path that was removed.
  void TearDown() override {
    ::unsetenv("UBO_RESOURCE_DIR");
    DataDirTest::TearDown();
  }

  // The pids of the processes started from the resource folder.
  std::vector<pid_t> stand_ins() const {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      // Only all-digit names in /proc are processes; this also keeps std::stoi below from throwing
      // on names such as "self".
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process may end between the listing and this read, or its link may be unreadable; the
      // error code makes that a skipped entry, not an exception.
      std::error_code ec;
      fs::path exe = fs::read_symlink(e.path() / "exe", ec);
      if (!ec && exe.parent_path() == resources_) out.push_back(std::stoi(name));
    }
    return out;
  }

  // Reads bridge lines until a "server-log" event with this text arrives.
  static bool wait_log_event(LauncherProcess& p, const std::string& text) {
    // An earlier call() may have read the event already while it looked for its reply, so the kept
    // events come first. A match stays in the list and would match again.
    for (const auto& e : p.events)
      if (is_log_event(e, text)) return true;
    while (auto line = p.line()) {
      auto v = ubo::json::parse(*line);
      if (!v) continue;
      // Kept before the comparison, so statuses() also sees what passed by during a wait.
      p.events.push_back(*v);
      if (is_log_event(*v, text)) return true;
    }
    return false;
  }
  static bool is_log_event(const Value& e, const std::string& text) {
    const Value* name = e.find("event");
    if (!name || *name != Value("server-log")) return false;
    const Value* t = e.find("payload")->find("text");
    return t && *t == Value(text);
  }
  static std::vector<std::string> statuses(const LauncherProcess& p) {
    std::vector<std::string> out;
    for (const auto& e : p.events)
      if (const Value* name = e.find("event"); name && *name == Value("server-status-changed"))
        out.push_back(ubo::json::to_compact(*e.find("payload")));
    return out;
  }
  static Value ok_value(const std::optional<Value>& reply) {
    EXPECT_TRUE(reply && reply->find("ok") && *reply->find("ok") == Value(true))
        << (reply ? ubo::json::to_compact(*reply) : "<no reply>");
    // EXPECT_TRUE does not stop the test, so a missing value yields a text that makes the caller's
    // comparison fail too, without a null dereference.
    return reply && reply->find("value") ? *reply->find("value") : Value("<no value>");
  }

  fs::path resources_;
};

TEST_F(ServicesE2E, CoreAndServerRunThroughThePagesAndNothingOutlivesTheExit) {
  LauncherProcess ubo(UBO_BINARY, {"--pages", "stdio"}, data_);
  ASSERT_TRUE(ubo.call(1, "get_close_behavior", "{}")) << ubo.read_stderr();

  EXPECT_EQ(ok_value(ubo.call(2, "start_core", "{}")), Value());
  EXPECT_EQ(ok_value(ubo.call(3, "start_server", R"({"game":"sims4"})")), Value());
  ASSERT_TRUE(wait_log_event(ubo, "stand-in ubo-core listening on 127.0.0.1:3100"))
      << ubo.read_stderr();
  ASSERT_TRUE(wait_log_event(ubo, "stand-in ubo-server-sims4 listening on 127.0.0.1:3000"));
  ASSERT_TRUE(wait_log_event(ubo, "stand-in ubo-server-sims4 ready"));

  Value entries = ok_value(ubo.call(4, "server_logs_get", "{}"));
  ASSERT_TRUE(entries.is_array());
  // A set, since only presence matters: order and repeated entries are ignored.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& e : entries.as_array())
    seen.insert({e.find("stream")->as_string(), e.find("text")->as_string()});
  for (const auto& want : std::vector<std::pair<std::string, std::string>>{
           {"system", "UBO Core spawned (:3100, resident)"},
           {"system", "UBO Server spawned (sims4)"},
           {"stdout", "stand-in ubo-server-sims4 listening on 127.0.0.1:3000"},
           {"stderr", "stand-in ubo-server-sims4 ready"},
       })
    EXPECT_TRUE(seen.count(want)) << want.first << ": " << want.second;
  EXPECT_EQ(ok_value(ubo.call(5, "server_status", "{}")),
            *ubo::json::parse(R"({"game":"sims4","running":true})"));
  EXPECT_EQ(ok_value(ubo.call(6, "core_status", "{}")), Value(true));

  // Every process of the resource folder, watched through a descriptor that becomes
  // readable when it ends.
  std::vector<pid_t> running = stand_ins();
  // Requiring both processes here keeps the final emptiness check from passing merely because
  // stand_ins() recognised nothing.
  ASSERT_EQ(running.size(), 2u);
  std::vector<pollfd> watched;
  for (pid_t pid : running) {
    // A pidfd stays bound to its process even if the pid is reused, so it must be opened before
    // anything is stopped.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(fd, 0) << pid;
    watched.push_back({fd, POLLIN, 0});
  }

  EXPECT_EQ(ok_value(ubo.call(7, "stop_server", "{}")), Value());
  EXPECT_EQ(ok_value(ubo.call(8, "server_status", "{}")),
            *ubo::json::parse(R"({"game":null,"running":false})"));
  // The core has no "stopped" entry: stop_server ends only the game server, and the list covers
  // events read up to reply 8.
  EXPECT_EQ(statuses(ubo), (std::vector<std::string>{R"({"service":"core","status":"running"})",
                                                     R"({"service":"sims4","status":"running"})",
                                                     R"({"service":"sims4","status":"stopped"})"}));

  ubo.send(R"({"do":"exit"})");
  EXPECT_EQ(ubo.wait_exit(), 0);
  for (auto& w : watched) {
    // poll gives 1 once the process has ended and 0 after 20 s; the server stopped earlier can
    // answer at once.
    EXPECT_EQ(::poll(&w, 1, 20000), 1) << "a stand-in outlived the launcher";
    ::close(w.fd);
  }
  EXPECT_TRUE(stand_ins().empty());
}

}  // namespace
}  // namespace e2e
