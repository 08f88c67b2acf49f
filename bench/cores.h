// The cores this process may run on (its affinity mask), which is what a figure taken under
// `taskset` was measured on; the machine's count when the mask cannot be read.
#pragma once

#include <sched.h>

#include <thread>

namespace ubo::bench {

inline int cores_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return static_cast<int>(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

}  // namespace ubo::bench
