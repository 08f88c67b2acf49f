/*
 * Mixes a key and then the input, in blocks of eight bytes, into four 64-bit words and folds them
 * into the hash. Both output widths share absorb; its wide flag must agree with the finish calls
 * that follow, since each width has its own constants.
 */
#include "base/siphash.h"

#include <bit>
#include <cstring>

namespace ubo::base {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
  void compress(std::uint64_t m, int c_rounds) {
    v3 ^= m;
    rounds(c_rounds);
    v0 ^= m;
  }
  std::uint64_t finish(std::uint8_t mark, int d_rounds) {
    v2 ^= mark;
    rounds(d_rounds);
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

// Initialises the state and absorbs the whole input, the last block carrying the length.
State absorb(int c_rounds, SipKey key, std::string_view data, bool wide) {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
          key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    // Copied because the input may start at any address, aligned or not.
    std::memcpy(&m, p + i, 8);
    if constexpr (std::endian::native == std::endian::big) m = load_le(p + i, 8);
    s.compress(m, c_rounds);
  }
  // Carries the 0 to 7 leftover bytes, with the length's low byte on top: 11 bytes give 3
  // leftovers and 11 << 56. It is absorbed even without leftovers.
  std::uint64_t last = (std::uint64_t{n} << 56) | load_le(p + whole, n - whole);
  s.compress(last, c_rounds);
  return s;
}

}  // namespace

std::uint64_t siphash64_for_testing(int c_rounds, int d_rounds, SipKey key, std::string_view data) {
  State s = absorb(c_rounds, key, data, false);
  return s.finish(0xff, d_rounds);
}

SipHash128 siphash128(int c_rounds, int d_rounds, SipKey key, std::string_view data) {
  State s = absorb(c_rounds, key, data, true);
  SipHash128 out;
  out.h1 = s.finish(0xee, d_rounds);
  // The second half continues from the state that the first finish left behind, so h1 must be
  // computed before h2.
  s.v1 ^= 0xdd;
  out.h2 = s.finish(0, d_rounds);
  return out;
}

}  // namespace ubo::base
