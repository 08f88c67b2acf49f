#include "base/ids.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ubo::base {
namespace {

void fill_random(std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = getrandom(data + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // An id from a weak source would silently collide later; stopping here is the lesser harm.
      std::fputs("getrandom failed; no random source for ids\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
}

// Counts the forks this process came out of, so that a child does not hand out the random
// bytes its parent's buffer still held.
std::atomic<unsigned> fork_generation{0};

struct RandomBuffer {
  std::array<std::uint8_t, 256> bytes{};
  std::size_t used = 256;
  unsigned generation = 0;
};

}  // namespace

std::uint32_t random_u32() {
  static const bool registered = [] {
    (void)::pthread_atfork(nullptr, nullptr,
                           [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  thread_local RandomBuffer buffer;
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  if (buffer.used + 4 > buffer.bytes.size() || buffer.generation != generation) {
    fill_random(buffer.bytes.data(), buffer.bytes.size());
    buffer.used = 0;
    buffer.generation = generation;
  }
  std::uint32_t out;
  std::memcpy(&out, buffer.bytes.data() + buffer.used, sizeof out);
  buffer.used += sizeof out;
  return out;
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes.data(), bytes.size());
  return format_uuid_v4(bytes);
}

std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);

  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace ubo::base
