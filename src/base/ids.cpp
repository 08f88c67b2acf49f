// What the ids make of the system's random bytes (ids_${UBO_SYSTEM}.cpp).
#include "base/ids.h"

#include <cstring>

namespace ubo::base {
namespace {

// Starting used at the full size makes a thread's first call to random_u32 fill the buffer before
// reading from it.
struct RandomBuffer {
  std::array<std::uint8_t, 256> bytes{};
  std::size_t used = 256;
  unsigned generation = 0;
};

}  // namespace

std::uint32_t random_u32() {
  thread_local RandomBuffer buffer;
  const unsigned generation = fork_generation();
  // A full buffer serves 64 calls of four bytes. After a fork the child's copied buffer carries
  // the old generation, so its unread bytes are dropped as well.
  if (buffer.used + 4 > buffer.bytes.size() || buffer.generation != generation) {
    fill_random(buffer.bytes);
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
  fill_random(bytes);
  return format_uuid_v4(bytes);
}

std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes) {
  // Keeps the low four bits and sets the high four to 4, so 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // Replaces only the top two bits with 10, so 0xFF becomes 0xBF.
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
