#include "platform/system/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ubo::platform {
namespace {

// The flags of the mapping that holds `address`, as this process's memory map lists them
// ("rd wr mr ..."); empty when no mapping holds it.
std::string mapping_flags(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(maps, line)) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    const bool range_line = line.find(' ') > line.find('-');
    if (range_line && range >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
  }
  return {};
}

TEST(HeapTest, LargeBlocksComeFromTheHeapAndItsFreeSpaceIsKept) {
#ifdef UBO_SANITIZED
  GTEST_SKIP() << "the C library's heap tuning is not the allocator of a " UBO_SANITIZED
                  " sanitized build";
#endif
  prepare_heap();
  const auto before = ::mallinfo2();
  void* block = std::malloc(heap_reserve / 4);
  ASSERT_NE(block, nullptr);
  const auto holding = ::mallinfo2();
  // Not a mapping of its own: the heap's end lies above it.
  EXPECT_EQ(holding.hblks, before.hblks);
  EXPECT_EQ(holding.hblkhd, before.hblkhd);
  EXPECT_LT(reinterpret_cast<std::uintptr_t>(block), reinterpret_cast<std::uintptr_t>(::sbrk(0)));
  std::free(block);
  // Freed, it goes back to the heap's top, which keeps the reserve rather than giving it
  // back to the system.
  EXPECT_GE(::mallinfo2().keepcost, heap_reserve);
}

TEST(HeapTest, TheHeapIsMarkedForLargePagesWhenTheSystemTookTheRequest) {
  const bool taken = prepare_heap();
  void* block = std::malloc(heap_reserve / 4);
  ASSERT_NE(block, nullptr);
  const std::string flags = mapping_flags(block);
  std::free(block);
  ASSERT_FALSE(flags.empty());
  EXPECT_EQ(flags.find(" hg ") != std::string::npos, taken) << flags;
}

TEST(HeapTest, ALaterCallChangesNothing) {
  const bool taken = prepare_heap();
  const auto first = ::mallinfo2();
  EXPECT_EQ(prepare_heap(), taken);
  const auto second = ::mallinfo2();
  EXPECT_EQ(second.arena, first.arena);
  EXPECT_EQ(second.keepcost, first.keepcost);
}

}  // namespace
}  // namespace ubo::platform
