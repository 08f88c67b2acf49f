#include "base/base64.h"

#include <array>
#include <cstdint>

namespace ubo::base {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::int8_t kNotSymbol = -1;

constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> values{};
  values.fill(kNotSymbol);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}

constexpr std::array<std::int8_t, 256> kValues = make_values();

std::int8_t value_of(char c) { return kValues[static_cast<std::uint8_t>(c)]; }

unsigned byte_of(char c) { return static_cast<std::uint8_t>(c); }

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (byte_of(bytes[i]) << 16) | (byte_of(bytes[i + 1]) << 8) | byte_of(bytes[i + 2]);
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(kAlphabet[(group >> 6) & 0x3F]);
    out.push_back(kAlphabet[group & 0x3F]);
  }
  const std::size_t left = bytes.size() - i;
  if (left == 1) {
    const std::uint32_t group = byte_of(bytes[i]) << 16;
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.append("==");
  } else if (left == 2) {
    const std::uint32_t group = (byte_of(bytes[i]) << 16) | (byte_of(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(kAlphabet[(group >> 6) & 0x3F]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;

  // A lone trailing symbol can never be valid; when it is not even a symbol, that is the
  // more useful thing to report, ahead of anything earlier in the text.
  if (rem == 1 && text.back() != '=' && value_of(text.back()) == kNotSymbol) {
    return fail("Invalid symbol {}, offset {}.", byte_of(text.back()), len - 1);
  }

  // The last group, complete or not, is where padding may appear; everything before it must
  // be plain symbols.
  const std::size_t tail = rem + (rem == 0 ? 4 : 0);
  const std::size_t n = len > tail ? len - tail : 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (value_of(text[i]) == kNotSymbol) {
      return fail("Invalid symbol {}, offset {}.", byte_of(text[i]), i);
    }
  }

  std::size_t data_symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  char last_symbol = 0;
  for (std::size_t k = 0; n + k < len; ++k) {
    const char c = text[n + k];
    if (c == '=') {
      if (k < 2) return fail("Invalid symbol 61, offset {}.", n + k);
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    if (padding > 0) return fail("Invalid symbol 61, offset {}.", n + first_padding);
    if (value_of(c) == kNotSymbol) return fail("Invalid symbol {}, offset {}.", byte_of(c), n + k);
    ++data_symbols;
    last_symbol = c;
  }

  if (len > 0 && data_symbols < 2) return fail("Invalid input length: {}", n + data_symbols);
  if ((padding + data_symbols) % 4 != 0) return fail("Invalid padding");

  // Two symbols carry 12 bits for one byte, three carry 18 for two; the bits left over must
  // be zero or two different texts would decode to the same bytes.
  const unsigned unused_mask = data_symbols == 2 ? 0x0F : data_symbols == 3 ? 0x03 : 0x00;
  if ((static_cast<unsigned>(value_of(last_symbol)) & unused_mask) != 0) {
    return fail("Invalid last symbol {}, offset {}.", byte_of(last_symbol), n + data_symbols - 1);
  }

  std::string out;
  out.reserve(len / 4 * 3);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < n + data_symbols; ++i) {
    bits = (bits << 6) | static_cast<std::uint32_t>(value_of(text[i]));
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  return out;
}

}  // namespace ubo::base
