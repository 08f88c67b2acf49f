/*
 * Cuts texts into pieces and reads pieces as numbers, without copying: the pieces are views into
 * the caller's text and must not outlive it.
 */
#include "games/minecraft/version_text.h"

namespace ubo::games::minecraft {

std::vector<std::string_view> split_pieces(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t cut = text.find_first_of(separators);
    pieces.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return pieces;
    text.remove_prefix(cut + 1);
  }
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps n below 2^32 before the next multiplication, so the 64-bit
    // value cannot wrap. "4294967296" is refused at its tenth digit.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace ubo::games::minecraft
