#include "base/siphash.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace ubo::base {
namespace {

// The message of the reference vectors: the bytes 0, 1, ..., n - 1.
std::string counting(std::size_t n) {
  std::string m;
  for (std::size_t i = 0; i < n; ++i) m.push_back(static_cast<char>(i));
  return m;
}

// The reference key: the bytes 00 01 ... 0f.
constexpr SipKey reference_key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

std::uint64_t little_endian(const std::uint8_t* bytes) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

struct Vector64 {
  std::size_t length;
  std::array<std::uint8_t, 8> out;
};

struct Vector128 {
  std::size_t length;
  std::array<std::uint8_t, 16> out;
};

// Rows of the published SipHash-2-4 test vectors (reference key, counting message), output
// bytes as the reference lists them.
TEST(SipHash, ReferenceVectorsOfSipHash24In64Bits) {
  const Vector64 vectors[] = {
      {0, {0x31, 0x0e, 0x0e, 0xdd, 0x47, 0xdb, 0x6f, 0x72}},
      {1, {0xfd, 0x67, 0xdc, 0x93, 0xc5, 0x39, 0xf8, 0x74}},
      {2, {0x5a, 0x4f, 0xa9, 0xd9, 0x09, 0x80, 0x6c, 0x0d}},
      {3, {0x2d, 0x7e, 0xfb, 0xd7, 0x96, 0x66, 0x67, 0x85}},
      {15, {0xe5, 0x45, 0xbe, 0x49, 0x61, 0xca, 0x29, 0xa1}},
      {63, {0x72, 0x45, 0x06, 0xeb, 0x4c, 0x32, 0x8a, 0x95}},
  };
  for (const auto& v : vectors)
    EXPECT_EQ(siphash64_for_testing(2, 4, reference_key, counting(v.length)),
              little_endian(v.out.data()))
        << "length " << v.length;
}

TEST(SipHash, ReferenceVectorsOfSipHash24In128Bits) {
  const Vector128 vectors[] = {
      {0,
       {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02,
        0x93}},
      {1,
       {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44, 0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc,
        0x45}},
      {2,
       {0x81, 0x77, 0x22, 0x8d, 0xa4, 0xa4, 0x5d, 0xc7, 0xfc, 0xa3, 0x8b, 0xde, 0xf6, 0x0a, 0xff,
        0xe4}},
  };
  for (const auto& v : vectors) {
    SipHash128 h = siphash128(2, 4, reference_key, counting(v.length));
    EXPECT_EQ(h.h1, little_endian(v.out.data())) << "length " << v.length;
    EXPECT_EQ(h.h2, little_endian(v.out.data() + 8)) << "length " << v.length;
  }
}

// SipHash-1-3 with the all-zero key, 64-bit output, as an independent implementation
// computes it: the bytes hash of a widely used scripting runtime whose string hash is
// SipHash-1-3, run with its hash seed fixed to 0 (which makes its key all zeros). The
// lengths straddle the 8-byte block boundaries.
TEST(SipHash, SipHash13In64BitsAgreesWithAnIndependentImplementation) {
  struct Row {
    std::string message;
    std::uint64_t hash;
  };
  const Row rows[] = {
      {counting(1), 0x68a914128e01e473ULL},  {counting(7), 0x2f098ab0c751325aULL},
      {counting(8), 0xead411e67ebe2eeaULL},  {counting(9), 0x75927f9d95124362ULL},
      {counting(15), 0xf30eb725bb91c9eaULL}, {counting(16), 0x8972188433a5c5b7ULL},
      {counting(63), 0x385d3e39e5f37359ULL}, {"/assets/main.js", 0x75a80c2cd6d4ab2eULL},
  };
  for (const auto& r : rows)
    EXPECT_EQ(siphash64_for_testing(1, 3, SipKey{0, 0}, r.message), r.hash)
        << "length " << r.message.size();
}

}  // namespace
}  // namespace ubo::base
