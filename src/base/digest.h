// SHA-256 and SHA-1 digests as the update planner, the content checks and the skins need
// them: one-shot over bytes, streamed over a file, and written as lower-case hexadecimal.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ubo::base {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

// A SHA-256 computed piece by piece. `finish` ends it; the object may then start again.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view bytes);
Sha1Digest sha1(std::string_view bytes);

// Lower-case hexadecimal of any bytes.
std::string hex_lower(std::string_view bytes);
template <std::size_t N>
std::string hex_lower(const std::array<std::uint8_t, N>& digest) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), N));
}

std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);

// The SHA-256 of a file's whole content, read as a stream; the error is the system's text
// ("{} (os error {})"). Only regular files are read, so a FIFO never blocks the caller.
Result<Sha256Digest> sha256_file(const std::filesystem::path& path);

}  // namespace ubo::base
