// What the tests of child processes share: a child started from a shell script, its end
// when a test leaves, and what /proc tells about a process.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/process/spawn.h"

namespace ubo::testing {

// Polls the condition with short pauses for at most 10 s.
inline bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Field 4 of /proc/PID/stat.
inline int parent_of(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  auto rest = stat.substr(close_paren + 2);
  std::istringstream fields(rest);
  std::string state;
  int ppid = -1;
  fields >> state >> ppid;
  return ppid;
}

// Whether SIGKILL waits, for the thread or the process, in /proc/PID/status.
inline bool kill_pending(int pid) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  bool pending = false;
  while (std::getline(status, line)) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ULL << (SIGKILL - 1))) pending = true;
    }
  }
  return pending;
}

inline std::map<int, std::string> open_descriptors(int pid) {
  std::map<int, std::string> fds;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    fds[std::stoi(entry.path().filename().string())] =
        std::filesystem::read_symlink(entry.path(), link_ec).string();
  }
  return fds;
}

inline platform::SpawnSpec shell(std::string script) {
  platform::SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

inline platform::Child start(const platform::SpawnSpec& spec) {
  auto child = platform::spawn_process(spec);
  // Thrown exceptions fail the running test.
  if (!child) throw std::runtime_error(child.error());
  return std::move(child).value();
}

// Runs its action when the test leaves, also through a failed assertion, so that a failing
// test leaves no sleeper behind.
class AtExit {
 public:
  explicit AtExit(std::function<void()> action) : action_(std::move(action)) {}
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() { action_(); }

 private:
  std::function<void()> action_;
};

inline void end(platform::Child& child) {
  (void)child.kill();
  (void)child.wait();
}

}  // namespace ubo::testing
