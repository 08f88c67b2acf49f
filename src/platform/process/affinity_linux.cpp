#include "platform/process/affinity.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"

namespace ubo::platform {

namespace {

Result<CpuSet> read_affinity(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(tid, sizeof set, &set) != 0) return Error{base::os_error_text(errno)};
  CpuSet cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// 0, or the errno of the failure.
int write_affinity(pid_t tid, const CpuSet& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) {
    if (cpu < 0 || cpu >= CPU_SETSIZE) return EINVAL;
    CPU_SET(cpu, &set);
  }
  return ::sched_setaffinity(tid, sizeof set, &set) == 0 ? 0 : errno;
}

}  // namespace

Result<CpuSet> this_thread_affinity() { return read_affinity(0); }

unsigned usable_processors() {
  if (auto cpus = this_thread_affinity(); cpus && !cpus->empty())
    return static_cast<unsigned>(cpus->size());
  return std::max(1u, std::thread::hardware_concurrency());
}

Status set_this_thread_affinity(const CpuSet& cpus) {
  if (int error = write_affinity(0, cpus)) return Error{base::os_error_text(error)};
  return {};
}

Result<CpuSet> thread_affinity_for_testing(int tid) {
  if (tid <= 0) return Error{base::os_error_text(ESRCH)};
  return read_affinity(tid);
}

namespace {

// The thread ids of /proc/PID/task; none when the process is gone.
std::optional<std::vector<int>> process_threads(int pid) {
  auto entries = base::sorted_folder_entries("/proc/" + std::to_string(pid) + "/task");
  if (!entries) return std::nullopt;
  std::vector<int> tids;
  for (const auto& entry : *entries) {
    int tid = 0;
    try {
      tid = std::stoi(entry.filename().string());
    } catch (...) {
      continue;
    }
    if (tid > 0) tids.push_back(tid);
  }
  return tids;
}

// The state letter of /proc/PID/task/TID/stat ('?' when it cannot be read).
char thread_state(int pid, int tid) {
  auto stat = base::read_regular_file_if_exists("/proc/" + std::to_string(pid) + "/task/" +
                                                std::to_string(tid) + "/stat");
  if (!stat || !*stat) return '?';
  const std::string& text = **stat;
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

bool stopped_or_gone(char state) {
  return state == 'T' || state == 't' || state == 'Z' || state == 'X' || state == '?';
}

bool all_threads_stopped(int pid) {
  auto tids = process_threads(pid);
  if (!tids) return true;
  for (int tid : *tids)
    if (!stopped_or_gone(thread_state(pid, tid))) return false;
  return true;
}

// Stops another process that is not stopped yet, so that it makes no threads while their
// sets change, and continues it when the passes are done.
class ProcessPause {
 public:
  explicit ProcessPause(int pid) : pid_(pid) {
    if (pid == ::getpid() || stopped_or_gone(thread_state(pid, pid))) return;
    if (::kill(pid, SIGSTOP) != 0) return;
    paused_ = true;
    // A thread stops on its way back to user space; one in the middle of making a thread
    // finishes that first (or starts it over once continued).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!all_threads_stopped(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ~ProcessPause() {
    if (paused_) (void)::kill(pid_, SIGCONT);
  }
  ProcessPause(const ProcessPause&) = delete;
  ProcessPause& operator=(const ProcessPause&) = delete;

 private:
  int pid_;
  bool paused_ = false;
};

}  // namespace

Status set_process_affinity(int pid, const CpuSet& cpus) {
  if (pid <= 0) return Error{base::os_error_text(ESRCH)};
  // A thread copies its maker's set while it is being made but shows in the listing only
  // later: one made during the passes could keep the old set. A stopped process makes none.
  ProcessPause pause(pid);
  std::set<int> done;
  for (;;) {
    auto tids = process_threads(pid);
    if (!tids) return Error{base::os_error_text(ESRCH)};
    bool found_new = false;
    for (int tid : *tids) {
      if (done.contains(tid)) continue;
      found_new = true;
      done.insert(tid);
      int error = write_affinity(tid, cpus);
      if (error == ESRCH) continue;  // the thread has ended since the listing
      if (error != 0) return Error{base::os_error_text(error)};
    }
    if (!found_new) return {};
  }
}

}  // namespace ubo::platform
