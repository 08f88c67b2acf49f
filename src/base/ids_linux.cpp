// The random source of the ids on Linux: the kernel's, through getrandom.
#include "base/ids.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ubo::base {

namespace {

// Counts the forks this process came out of.
std::atomic<unsigned> forks{0};

}  // namespace

void fill_random(std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // An id from a weak source would silently collide later; stopping here is the lesser harm.
      std::fputs("getrandom failed; no random source for ids\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
}

unsigned fork_generation() {
  static const bool registered = [] {
    (void)::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return forks.load(std::memory_order_relaxed);
}

}  // namespace ubo::base
