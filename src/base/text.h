// Text helpers for UTF-8 strings that come from outside (files, pages, child processes):
// validity checks, lossy decoding that never drops text silently, and the Unicode-aware
// trimming and lower-casing that names and search keys are compared with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ubo::base {

bool is_valid_utf8(std::string_view bytes);

// The offset of the first ill-formed sequence, or none for valid UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// Replaces every ill-formed part with U+FFFD, one per maximal subpart, so that the number of
// replacement characters matches what other conforming decoders show for the same bytes.
std::string utf8_lossy(std::string_view bytes);

// UTF-16 text as a platform hands it out (window titles), decoded with every unpaired
// surrogate replaced by U+FFFD; and UTF-8 text turned into UTF-16 (ill-formed parts become
// U+FFFD first).
std::string utf16_lossy(std::u16string_view units);
// Appends the UTF-8 form of a code point (U+0000 to U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);
std::u16string utf8_to_utf16(std::string_view text);

// Strips code points with the White_Space property from both ends (U+3000 and U+00A0 go,
// U+FEFF stays because it is not white space). The result is a view into `text`; ill-formed
// bytes count as content.
std::string_view trim_unicode(std::string_view text);

// The offset and byte length of the first code point with the White_Space property, or none.
struct TextSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};
std::optional<TextSpan> find_unicode_white_space(std::string_view text);

// Full lower-casing in the root locale, which may change the length (U+0130 becomes "i" plus
// a combining dot). Ill-formed input is decoded lossily first.
std::string to_lower_full(std::string_view text);

// Only A-Z lowered; every other byte stays (the case rule of URL schemes and hosts, of
// Windows registry paths and of file names compared "without regard to ASCII case").
std::string ascii_lower(std::string_view text);

// The text up to the next line feed (without it); `rest` moves past that line feed, or to
// the end when there is none. A carriage return before the line feed stays in the line.
constexpr std::string_view take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return line;
}

// The value of a hexadecimal digit (either case), or -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// Whether the text holds an ASCII control character (below U+0020, or U+007F). Such a
// character never belongs in a file name that comes from outside: the system cuts a path at
// U+0000, and the others hide what a name is from whoever reads it.
bool has_control_character(std::string_view text);

// Whether the code point is a letter or a digit in the Unicode sense: it has the Alphabetic
// property or the general category Nd, Nl or No (so Chinese characters and every script's
// digits pass).
bool is_unicode_alphanumeric(char32_t code_point);

// Whether the text is well-formed UTF-8 and every code point of it passes `test`; the empty
// text passes.
bool every_code_point(std::string_view text, bool (*test)(char32_t));

}  // namespace ubo::base
