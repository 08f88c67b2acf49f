#include "platform/system/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace ubo::platform {

namespace {

bool set_up() {
  // glibc makes an arena for each thread that allocates while the others are busy, up to
  // eight per core, each reserving 64 MiB and faulting in pages of its own. Two serve here:
  // the main thread, which reads and builds the store trees, allocates the most; the bridge's
  // reader and writer and the workers allocate little beside it and share the second arena
  // (or the main heap when they find it free), each thread's cache of small blocks taking
  // most of their traffic without a lock. Set before any other thread allocates.
  ::mallopt(M_ARENA_MAX, 2);
  // Setting these by hand also stops glibc from moving the mapping threshold and the trim
  // threshold by itself as blocks come and go.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(heap_reserve));
  ::mallopt(M_TOP_PAD, static_cast<int>(heap_reserve));
  // A block larger than what the heap holds free at start-up makes it grow by the block
  // and the reserve; once it is freed, the heap trims back to the reserve, which stays the
  // free space at its top. The request covers what the heap grew by, from its top before:
  // below lie only the pages that the start has used so far, which share at most one large
  // page's span with it. (The heap shrinks below that only when less is in use than at
  // start-up; what it grows by later is not covered.)
  const auto top = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  void* block = std::malloc(heap_reserve / 2);
  if (block == nullptr) return false;
  const auto in_heap = reinterpret_cast<std::uintptr_t>(block);
  std::free(block);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = (top + page - 1) / page * page;
  const auto to = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  // A heap that could not grow in place (the block came from elsewhere) is left as it is.
  if (top == static_cast<std::uintptr_t>(-1) || in_heap < top || in_heap >= to) return false;
  return ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE) == 0;
}

}  // namespace

bool prepare_heap() {
  static const bool taken = set_up();
  return taken;
}

}  // namespace ubo::platform
