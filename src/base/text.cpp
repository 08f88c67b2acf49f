/*
 * Checks, converts and scans UTF-8 and UTF-16 text, with ICU supplying character properties and
 * full lower-casing. The UTF-8 scans share decode_at, which needs a position before the end and
 * reports a length of at least one byte even for ill-formed input, so adding that length always
 * moves a loop forward. Conversions put U+FFFD in place of what is ill-formed, while trimming and
 * searching answer with views or offsets into the caller's bytes.
 */
#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace ubo::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
  char32_t code_point;  // meaningless when !valid
  std::size_t length;   // bytes taken: the whole sequence, or the maximal subpart when !valid
  bool valid;
};

// Decodes the sequence starting at `pos` following the table of well-formed byte sequences.
// The second byte's range depends on the lead byte; that is where overlongs, surrogates and
// values above U+10FFFF are cut off, so that an ill-formed sequence ends exactly where its
// maximal subpart ends.
Decoded decode_at(std::string_view bytes, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte (80 to BF), C0, C1 or anything from F5 up cannot start a sequence
    // and is taken alone.
    return {0, 1, false};
  }

  std::size_t taken = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (pos + taken >= bytes.size()) return {0, taken, false};
    const std::uint8_t next = byte(pos + taken);
    // The offending byte is not counted, so the caller decodes it afresh as a lead: E2 82 41 gives
    // an invalid sequence of length 2, then "A".
    if (next < low || next > high) return {0, taken, false};
    value = (value << 6) | (next & 0x3F);
    ++taken;
    // Only the second byte can have a narrowed range; later ones accept all of 80 to BF.
    low = 0x80;
    high = 0xBF;
  }
  return {value, taken, true};
}

// An empty result means either empty input or an ICU failure; to_lower_full treats both alike.
std::vector<UChar> to_utf16(std::string_view utf8) {
  std::vector<UChar> out(utf8.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, utf8.data(),
                static_cast<int32_t>(utf8.size()), &status);
  // UTF-16 never needs more units than UTF-8 has bytes, so the first buffer always fits.
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string to_utf8(const std::vector<UChar>& utf16) {
  // Three bytes per unit is the worst case: a single unit needs at most 3, and a surrogate pair
  // needs 4 for its two.
  std::string out(utf16.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, utf16.data(),
              static_cast<int32_t>(utf16.size()), &status);
  // Output that fills the buffer exactly leaves no room for a terminator; ICU only warns about
  // that, and the text is complete.
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t pos = 0; pos < size;) {
    // Runs of ASCII, eight bytes at a time, then one at a time up to the next other byte.
    for (std::uint64_t word; pos + sizeof word <= size; pos += sizeof word) {
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      // A set high bit in one of the eight bytes marks a non-ASCII byte, whatever the machine's
      // byte order.
      if (word & 0x8080808080808080ull) break;
    }
    if (pos == size) break;
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded d = decode_at(bytes, pos);
    if (!d.valid) return pos;
    pos += d.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes).has_value(); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_at(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.length));
    } else {
      // One mark per ill-formed sequence, not per byte: a truncated E2 82 becomes one U+FFFD,
      // while FF FF becomes two.
      out.append(kReplacement);
    }
    pos += d.length;
  }
  return out;
}

// Expects a code point up to U+10FFFF that is no surrogate; utf16_lossy replaces lone surrogates
// before calling. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra
      // increment then skips the low half.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.append(kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  // Repaired up front, so each decode below succeeds and needs no check of d.valid.
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  std::u16string out;
  for (std::size_t pos = 0; pos < valid.size();) {
    const Decoded d = decode_at(valid, pos);
    char32_t cp = d.code_point;
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    pos += d.length;
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  // One forward pass: decoding backwards would have to re-find sequence boundaries, and
  // ill-formed bytes make that ambiguous.
  std::size_t begin = text.size();
  // A begin equal to text.size() means nothing but white space so far. end moves past each later
  // non-space, so inner spaces are kept.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    // Ill-formed bytes count as content, so trimming never removes them.
    const bool space = d.valid && u_isUWhiteSpace(static_cast<UChar32>(d.code_point));
    if (!space) {
      if (begin == text.size()) begin = pos;
      end = pos + d.length;
    }
    pos += d.length;
  }
  // Empty or all-space text gives an empty view that still points into the caller's text.
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

// The span is measured in bytes, so U+3000 has length 3; ill-formed sequences are stepped over.
std::optional<TextSpan> find_unicode_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    if (d.valid && u_isUWhiteSpace(static_cast<UChar32>(d.code_point)))
      return TextSpan{pos, d.length};
    pos += d.length;
  }
  return std::nullopt;
}

std::string to_lower_full(std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  const std::vector<UChar> source = to_utf16(valid);
  if (source.empty()) return {};

  // Lower-casing can lengthen text (U+0130 becomes two units), so this size is a first guess. On
  // overflow ICU returns the length it needs, and the next pass uses that.
  std::vector<UChar> lowered(source.size() + 16);
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(),
                     static_cast<int32_t>(source.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.resize(static_cast<std::size_t>(length));
      continue;
    }
    // On another ICU failure the caller gets the text with its case unchanged, though already
    // repaired.
    if (U_FAILURE(status)) return valid;
    lowered.resize(static_cast<std::size_t>(length));
    break;
  }
  return to_utf8(lowered);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool has_control_character(std::string_view text) {
  // The unsigned type matters: as signed char, bytes from 80 up would be negative and pass for
  // control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Only A to Z are folded; other bytes must match exactly, so "É" and "é" differ.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_unicode_alphanumeric(char32_t code_point) {
  const auto c = static_cast<UChar32>(code_point);
  // The alphabetic property covers letters; the categories below add digits and other numbers such
  // as "½".
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// Empty text gives true, and an ill-formed sequence gives false without reaching test.
bool every_code_point(std::string_view text, bool (*test)(char32_t)) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    if (!d.valid || !test(d.code_point)) return false;
    pos += d.length;
  }
  return true;
}

}  // namespace ubo::base
