// The supervision of the core and the game servers with real children: the stand-in
// service copied into a resource folder of the test's own under the shipped names, an
// application with the three service states, free local ports for the two services (the
// stand-in is told its port), and recorders of the launcher-log lines, the job additions,
// the spawned commands and the events.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/framework/app.h"
#include "platform/framework/shell_service.h"
#include "platform/process/spawn.h"
#include "services/core_service.h"
#include "services/game_server.h"
#include "services/server_log.h"
#include "services/service_state.h"

namespace ubo::services::testing {

namespace fs = std::filesystem;

// A socket of the test process itself listening on 127.0.0.1:port (0: a free port). It
// accepts and closes every connection, as a live server would, so that probes never fill
// its backlog.
class Listener {
 public:
  explicit Listener(std::uint16_t port = 0, bool serve = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1:" << port;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (!serve || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    server_ = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (fds[0].revents) {
          int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (conn >= 0) ::close(conn);
        }
      }
    });
  }
  ~Listener() {
    if (server_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      server_.join();
      ::close(stop_[0]);
      ::close(stop_[1]);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread server_;
  std::uint16_t port_ = 0;
};

// A port that was free a moment ago. Both services get one of their own for each test.
inline std::uint16_t free_port() { return Listener(0, false).port(); }

struct StatusEvent {
  std::string service, status;
  bool operator==(const StatusEvent&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const StatusEvent& e) {
  return os << "(" << e.service << ", " << e.status << ")";
}

struct LogLine {
  std::string tag, message;
  bool operator==(const LogLine&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << "[" << l.tag << "] " << l.message;
}

// One spawn that the code under test asked for.
struct Spawned {
  platform::SidecarCommand command;  // as the launcher built it
  fs::path record;                   // where the stand-in writes its argv and environment
};

class ServiceTest : public ::testing::Test {
 protected:
  // The shipped names the stand-in is copied under; "ubo-server-bg3" is left out so that
  // its look-up fails.
  static constexpr const char* shipped[] = {"ubo-core", "ubo-server", "ubo-server-sims4",
                                            "ubo-server-terraria", "ubo-server-minecraft"};

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / ("ubo-svc-" + std::to_string(::getpid()) + "-" +
                                         info->test_suite_name() + "-" + info->name());
    fs::remove_all(root_);
    resources_ = root_ / "resources";
    fs::create_directories(resources_);
    for (const char* name : shipped) {
      fs::copy_file(UBO_STAND_IN_SERVICE, resources_ / name);
      fs::permissions(resources_ / name, fs::perms::owner_all);
    }
    const char* old = std::getenv("UBO_RESOURCE_DIR");
    old_resource_dir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("UBO_RESOURCE_DIR", resources_.c_str(), 1);

    app_ = std::make_unique<platform::App>("com.ubo.launcher");
    ASSERT_TRUE(app_->manage(std::make_unique<ServerProcess>()));
    ASSERT_TRUE(app_->manage(std::make_unique<CoreProcess>()));
    ASSERT_TRUE(app_->manage(std::make_unique<LogBuffer>()));
    app_->set_event_sink([this](std::string_view, std::string_view event, std::string_view text) {
      {
        std::lock_guard lock(mutex_);
        if (event == "server-status-changed") {
          auto payload = json::parse(text);
          statuses_.push_back(
              {payload->find("service")->as_string(), payload->find("status")->as_string()});
        }
        ++generation_;
      }
      changed_.notify_all();
    });

    seams_.core_port = free_port();
    do seams_.server_port = free_port();
    while (seams_.server_port == seams_.core_port);
    seams_.log = [this](std::string_view tag, std::string_view message) {
      std::lock_guard lock(mutex_);
      log_.push_back({std::string(tag), std::string(message)});
    };
    seams_.add_to_launcher_job = [this](std::uint32_t pid) {
      {
        std::lock_guard lock(mutex_);
        job_.push_back(pid);
      }
      services::add_to_launcher_job(pid);
    };
    seams_.spawn = [this](const platform::SidecarCommand& command) {
      platform::SidecarCommand told = command;
      std::string name = command.program.filename();
      told.set_env("UBO_STANDIN_PORT", std::to_string(port_of(name)));
      fs::path record = root_ / ("record-" + std::to_string(spawned_.size()) + ".json");
      told.set_env("UBO_STANDIN_RECORD", record.string());
      for (const auto& [k, v] : extra_env_) told.set_env(k, v);
      spawned_.push_back({command, record});
      return platform::spawn_sidecar(told);
    };
  }

  void TearDown() override {
    finish();
    if (old_resource_dir_)
      ::setenv("UBO_RESOURCE_DIR", old_resource_dir_->c_str(), 1);
    else
      ::unsetenv("UBO_RESOURCE_DIR");
    fs::remove_all(root_);
  }

  // Takes out and kills what is still held (as the launcher's exit does, so no "stopped"
  // follows) and every orphan the test started, then ends the application, which waits for
  // the output monitors: every event has been sent once it returns.
  void finish() {
    if (!app_) return;
    {
      std::lock_guard lock(core().mutex);
      if (auto child = std::move(core().child)) (void)child->kill();
    }
    {
      std::lock_guard lock(server().mutex);
      if (auto child = std::move(server().child)) (void)child->kill();
    }
    for (auto& orphan : orphans_) {
      (void)orphan.kill();
      (void)orphan.wait();
    }
    orphans_.clear();
    app_.reset();
  }

  std::uint16_t port_of(std::string_view name) const {
    return name.starts_with("ubo-core") ? seams_.core_port : seams_.server_port;
  }

  platform::App& app() { return *app_; }
  CoreProcess& core() { return app_->state<CoreProcess>(); }
  ServerProcess& server() { return app_->state<ServerProcess>(); }
  LogBuffer& buffer() { return app_->state<LogBuffer>(); }

  // The texts of the server log, oldest first.
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : server_logs_get(buffer())) out.push_back(e.text);
    return out;
  }
  bool log_has(std::string_view text) {
    for (const auto& t : log_texts())
      if (t == text) return true;
    return false;
  }

  // Blocks until the condition holds, re-checking whenever the application has sent an
  // event; false when it still does not hold after 20 s (a hang, not a speed check).
  bool wait_until(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(mutex_);
        seen = generation_;
      }
      if (condition()) return true;
      std::unique_lock lock(mutex_);
      if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) return false;
    }
  }
  // The stand-in under `name` is listening: its first line reached the server log.
  bool wait_listening(std::string_view name) {
    std::string line = "stand-in " + std::string(name) +
                       " listening on 127.0.0.1:" + std::to_string(port_of(name));
    return wait_until([&] { return log_has(line); });
  }

  // Starts the stand-in under `name` as a program of an earlier launcher run: not a child
  // the services know of. Returns its pid once it listens.
  std::uint32_t start_orphan(const std::string& name,
                             std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::SpawnSpec spec;
    spec.program = resources_ / name;
    spec.env_set = std::move(env);
    spec.env_set.emplace_back("UBO_STANDIN_PORT", std::to_string(port_of(name)));
    auto child = platform::spawn_process(spec);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) return 0;
    // Its first line on standard output comes after it listens.
    auto line = child->read_stdout_chunk();
    EXPECT_TRUE(line && line->find("listening") != std::string::npos);
    auto pid = static_cast<std::uint32_t>(child->pid());
    orphans_.push_back(std::move(child).value());
    return pid;
  }

  std::vector<StatusEvent> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<LogLine> launcher_log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<std::uint32_t> job() {
    std::lock_guard lock(mutex_);
    return job_;
  }

  // The stand-in's record of its start: argv[0], arguments and environment.
  static json::Value record_of(const Spawned& spawned) {
    std::ifstream in(spawned.record);
    std::stringstream s;
    s << in.rdbuf();
    auto v = json::parse(s.str());
    EXPECT_TRUE(v) << spawned.record << ": " << s.str();
    return v ? *v : json::Value();
  }
  // The image name that the console tools give for this test program.
  static std::string own_image_name() { return program_invocation_short_name; }

  static std::optional<std::string> env_of(const json::Value& record, std::string_view name) {
    const json::Value* env = record.find("env");
    if (!env) return std::nullopt;
    const json::Value* v = env->find(name);
    if (!v) return std::nullopt;
    return v->as_string();
  }

  fs::path root_, resources_;
  std::optional<std::string> old_resource_dir_;
  std::unique_ptr<platform::App> app_;
  ServiceSeams seams_;
  // The door's pass of a start: the tests own the resource folder, so it holds nothing.
  const ResourcePass pass_{nullptr};
  std::vector<std::pair<std::string, std::string>> extra_env_;
  std::vector<Spawned> spawned_;  // only written on the calling thread
  std::vector<platform::Child> orphans_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;  // events sent so far
  std::vector<StatusEvent> statuses_;
  std::vector<LogLine> log_;
  std::vector<std::uint32_t> job_;
};

}  // namespace ubo::services::testing
