#include "platform/process/affinity.h"

#include <sched.h>

#include <cerrno>
#include <set>
#include <string>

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

Status set_this_thread_affinity(const CpuSet& cpus) {
  if (int error = write_affinity(0, cpus)) return Error{base::os_error_text(error)};
  return {};
}

Result<CpuSet> thread_affinity(int tid) {
  if (tid <= 0) return Error{base::os_error_text(ESRCH)};
  return read_affinity(tid);
}

Status set_process_affinity(int pid, const CpuSet& cpus) {
  if (pid <= 0) return Error{base::os_error_text(ESRCH)};
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::set<int> done;
  for (;;) {
    auto entries = base::sorted_folder_entries(tasks);
    if (!entries) return Error{base::os_error_text(ESRCH)};
    bool found_new = false;
    for (const auto& entry : *entries) {
      int tid = 0;
      try {
        tid = std::stoi(entry.filename().string());
      } catch (...) {
        continue;
      }
      if (tid <= 0 || done.contains(tid)) continue;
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
