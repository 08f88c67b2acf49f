// The small readers that the Minecraft version rules share: a text cut into pieces at any of
// some separator characters, and a piece read as an unsigned 32-bit decimal number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ubo::games::minecraft {

// The pieces between the separators, empty ones included ("1..2" has three).
std::vector<std::string_view> split_pieces(std::string_view text, std::string_view separators);

// Digits only after one optional leading "+", at most 4,294,967,295; none otherwise.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace ubo::games::minecraft
