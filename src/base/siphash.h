// SipHash, the keyed hash of short inputs, with its numbers of compression rounds (c) and
// finalisation rounds (d) as parameters: SipHash-2-4 is the reference strength, SipHash-1-3
// the faster form that the asset store's file index uses. Both output forms are offered:
// 64 bits, and 128 bits as two 64-bit halves.
#pragma once

#include <cstdint>
#include <string_view>

namespace ubo::base {

struct SipKey {
  std::uint64_t k0 = 0;  // the key's first 8 bytes, read little-endian
  std::uint64_t k1 = 0;  // its last 8 bytes
};

// The 128-bit output: h1 is its first 8 bytes and h2 its last 8, each read little-endian.
struct SipHash128 {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
  bool operator==(const SipHash128&) const = default;
};

std::uint64_t siphash64_for_testing(int c_rounds, int d_rounds, SipKey key, std::string_view data);
SipHash128 siphash128(int c_rounds, int d_rounds, SipKey key, std::string_view data);

inline SipHash128 siphash13_128(SipKey key, std::string_view data) {
  return siphash128(1, 3, key, data);
}

}  // namespace ubo::base
