// The cores this process may run on (its affinity mask), which is what a figure taken under
// `taskset` was measured on: the launcher's own count of them.
#pragma once

#include "platform/process/affinity.h"

namespace ubo::bench {

inline int cores_available() { return static_cast<int>(platform::usable_processors()); }

}  // namespace ubo::bench
