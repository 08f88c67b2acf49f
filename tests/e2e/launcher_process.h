// Runs a built launcher binary with its page bridge on pipes, in an app data folder of
// its own, for the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/temp_folder.h"
#include "support/sanitizer.h"

namespace e2e {

// How long the launcher may fall silent, or take to exit, before a test gives up on it: 20 s,
// three times that in a sanitized build, whose launcher does the same work several times
// slower.
inline constexpr int launcher_wait_ms = ubo::testing::sanitized ? 60000 : 20000;

class LauncherProcess {
 public:
  // Starts `binary` with `args`; APPDATA points into `data_dir`. Its standard input is a
  // pipe of the test's, or `input` when given (a terminal, say, whose other end the test
  // holds; send() and close_input() then do nothing).
  LauncherProcess(const std::string& binary, std::vector<std::string> args,
                  const std::filesystem::path& data_dir, int input = -1) {
    static const bool pipe_signal_ignored = [] {
      std::signal(SIGPIPE, SIG_IGN);
      return true;
    }();
    (void)pipe_signal_ignored;
    int in[2] = {input, -1}, out[2], err[2];
    if ((input < 0 && ::pipe2(in, O_CLOEXEC)) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
      std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      std::signal(SIGPIPE, SIG_DFL);  // the launcher starts as it would from a shell
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::setenv("APPDATA", data_dir.c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(binary.c_str()));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    if (input < 0) ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  ~LauncherProcess() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  pid_t pid() const { return pid_; }

  // Whether a file whose name begins with `name` ("libcurl.so") is mapped into the launcher.
  bool maps_file(const std::string& name) const {
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    for (std::string line; std::getline(maps, line);) {
      const auto slash = line.rfind('/');
      if (slash != std::string::npos && line.compare(slash + 1, name.size(), name) == 0)
        return true;
    }
    return false;
  }
  // The launcher's standard input and output, for tests that pace both ends themselves.
  int input_fd() const { return in_; }
  int output_fd() const { return out_; }

  // Writes the whole line; to a launcher that has ended already it writes nothing (the test
  // then fails on what it reads, not of SIGPIPE).
  void send(const std::string& line) {
    std::string l = line + "\n";
    for (std::size_t done = 0; done < l.size();) {
      ssize_t n = ::write(in_, l.data() + done, l.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line on standard output, or nullopt at its end or after launcher_wait_ms.
  std::optional<std::string> line() {
    for (;;) {
      // Only what came since the last look can hold the line feed: long lines stay linear.
      auto nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return l;
      }
      scanned_ = buffer_.size();
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, launcher_wait_ms) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Lines until one whose "id" is `id` (events on the way are kept in `events`).
  std::optional<ubo::json::Value> reply(std::int64_t id) {
    while (auto l = line()) {
      auto v = ubo::json::parse(*l);
      if (!v) continue;
      if (const auto* i = v->find("id"); i && i->is_integer() && *i == ubo::json::Value(id)) {
        last_reply = *l;
        return *v;
      }
      events.push_back(*v);
      event_lines.push_back(*l);
    }
    return std::nullopt;
  }

  // Waits for the event line `wanted` and takes it out of the events kept: one that came
  // already, else the lines that follow until it comes (other events are kept, a reply on
  // the way becomes last_reply). False when the output ends or falls silent first.
  bool await_event(const std::string& wanted) {
    for (std::size_t i = 0; i < event_lines.size(); ++i)
      if (event_lines[i] == wanted) {
        event_lines.erase(event_lines.begin() + static_cast<std::ptrdiff_t>(i));
        events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
      }
    while (auto l = line()) {
      if (*l == wanted) return true;
      auto v = ubo::json::parse(*l);
      if (!v) continue;
      if (const auto* i = v->find("id"); i && i->is_integer()) {
        last_reply = *l;
        continue;
      }
      events.push_back(*v);
      event_lines.push_back(*l);
    }
    return false;
  }

  // Sends a call and waits for its reply.
  std::optional<ubo::json::Value> call(std::int64_t id, const std::string& cmd,
                                       const std::string& args) {
    send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}");
    return reply(id);
  }

  // Sends a call and gives its reply's value as the launcher wrote it (key order included):
  // "<no reply>" without a reply, "<failed> " and the line for a rejection.
  std::string call_value(std::int64_t id, const std::string& cmd, const std::string& args) {
    if (!call(id, cmd, args)) return "<no reply>";
    const std::string head = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":";
    if (!last_reply.starts_with(head) || !last_reply.ends_with("}"))
      return "<failed> " + last_reply;
    return last_reply.substr(head.size(), last_reply.size() - head.size() - 1);
  }

  // The exit status, waiting at most `limit`; nullopt if it still runs.
  std::optional<int> wait_exit(
      std::chrono::milliseconds limit = std::chrono::milliseconds(launcher_wait_ms)) {
    if (exit_status_) return exit_status_;
    for (auto i = limit.count() / 10; i > 0; --i) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_;
      }
      ::usleep(10000);
    }
    return std::nullopt;
  }

  std::string read_stderr() {
    std::string out;
    char buf[4096];
    int flags = ::fcntl(err_, F_GETFL);
    ::fcntl(err_, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::vector<ubo::json::Value> events;
  std::vector<std::string> event_lines;
  std::string last_reply;  // the raw line of the last reply

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  std::optional<int> exit_status_;
};

// The stand-in service (`stand_in`, the built program) copied into a resource folder of the
// test's own as the core and the Sims 4 server, the names the launcher starts them by.
inline void place_stand_in_services(const std::filesystem::path& resources,
                                    const std::filesystem::path& stand_in) {
  for (const char* name : {"ubo-core", "ubo-server-sims4"}) {
    std::filesystem::copy_file(stand_in, resources / name);
    std::filesystem::permissions(resources / name, std::filesystem::perms::owner_all);
  }
}

// A fixture with an app data folder of the test's own, empty at the start and removed at
// the end; `prefix` keeps the folders of the test files apart.
class DataDirTest : public ::testing::Test {
 protected:
  explicit DataDirTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    data_ = std::filesystem::temp_directory_path() / ubo::testing::test_folder_name(prefix_, false);
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
  }
  void TearDown() override { std::filesystem::remove_all(data_); }

  std::filesystem::path data_;

 private:
  std::string prefix_;
};

// A data folder of the test's own and a launcher on its page bridge in it. Given a binary,
// SetUp starts it with "--pages stdio"; otherwise the test calls start_launcher once its
// machine is in place. The launcher ends before the folder goes.
class LauncherTest : public DataDirTest {
 protected:
  explicit LauncherTest(std::string prefix, std::string binary = {})
      : DataDirTest(std::move(prefix)), binary_(std::move(binary)) {}
  void SetUp() override {
    DataDirTest::SetUp();
    if (!binary_.empty()) start_launcher(binary_);
  }
  void TearDown() override {
    ubo_.reset();
    DataDirTest::TearDown();
  }
  void start_launcher(const std::string& binary,
                      std::vector<std::string> args = {"--pages", "stdio"}) {
    ubo_ = std::make_unique<LauncherProcess>(binary, std::move(args), data_);
  }

  std::unique_ptr<LauncherProcess> ubo_;

 private:
  std::string binary_;
};

}  // namespace e2e
