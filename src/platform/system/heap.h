// The launcher's heap: how the process's allocator is set up at start-up.
#pragma once

#include <cstddef>

namespace ubo::platform {

// The free space that the main heap keeps ready above what is in use, and the size from
// which a block gets a mapping of its own instead of coming from the heap.
inline constexpr std::size_t heap_reserve = std::size_t{32} << 20;

// Sets the heap up for a process that builds and drops large trees of small blocks
// (the values of the store files it reads): blocks below heap_reserve come from the heap;
// the heap grows by heap_reserve at a time and keeps up to that much free space when blocks
// are given back, so that the next read reuses pages already in memory; and the space it
// holds is asked to be backed by large pages where the system grants them on request, so
// that the first touches of a new tree take a fault per 2 MB rather than per 4 KB. Beside the
// main heap there is one arena more, which every other thread shares with it. The
// price is resident memory: up to heap_reserve is kept after a large tree is freed, and
// memory becomes resident in steps of a large page.
//
// Called once at start-up, before other threads start; later calls change nothing and give
// the first call's answer: whether the system took the large-page request (the rest holds
// either way).
bool prepare_heap();

}  // namespace ubo::platform
