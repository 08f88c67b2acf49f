#include "base/windows_names.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <array>

#include "base/text.h"

namespace ubo::base {
namespace {

// The characters that Windows keeps out of every name, besides the control characters.
constexpr std::string_view refused_characters = "<>:\"/\\|?*";

bool is_device_stem(std::string_view stem) {
  static constexpr std::array<std::string_view, 6> plain = {"con", "prn",    "aux",
                                                            "nul", "conin$", "conout$"};
  for (auto name : plain)
    if (equals_ascii_nocase(stem, name)) return true;
  if (stem.size() < 4) return false;
  const bool com = equals_ascii_nocase(stem.substr(0, 3), "com");
  const bool lpt = equals_ascii_nocase(stem.substr(0, 3), "lpt");
  if (!com && !lpt) return false;
  const std::string_view number = stem.substr(3);
  // Windows counts the Latin-1 superscripts one to three as digits of a port too.
  using namespace std::string_view_literals;
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\u00B9"sv ||
         number == "\u00B2"sv || number == "\u00B3"sv;
}

}  // namespace

bool is_windows_safe_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (const char c : segment)
    if (static_cast<unsigned char>(c) < 0x20 ||
        refused_characters.find(c) != std::string_view::npos)
      return false;
  if (segment.back() == '.' || segment.back() == ' ') return false;
  // Windows takes the part before the first dot, less trailing spaces, for the device.
  std::string_view stem = segment.substr(0, segment.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  return !is_device_stem(stem);
}

bool is_windows_safe_path(std::string_view path) {
  for (std::string_view rest = path;;) {
    const std::size_t slash = rest.find('/');
    if (!is_windows_safe_segment(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::string windows_name_key(std::string_view path) {
  const std::string valid = is_valid_utf8(path) ? std::string(path) : utf8_lossy(path);
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(valid);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) nfc = nullptr;
  // Composed and decomposed letters ("\u00E9" and "e\u0301") are one name. A character that
  // NFC replaces by another single one (the Kelvin sign by "K", the Ohm sign by omega, a CJK
  // compatibility ideograph by its unified one) is no spelling of that character, and NTFS
  // keeps the two apart: it stays as it is, and the text around it is normalised on its own.
  icu::UnicodeString normal;
  icu::UnicodeString run;
  const auto flush = [&] {
    if (run.isEmpty()) return;
    UErrorCode run_status = U_ZERO_ERROR;
    const icu::UnicodeString composed = nfc ? nfc->normalize(run, run_status) : run;
    normal.append(U_SUCCESS(run_status) ? composed : run);
    run.remove();
  };
  for (int32_t at = 0; at < text.length();) {
    const UChar32 c = text.char32At(at);
    at += U16_LENGTH(c);
    icu::UnicodeString mapping;
    if (nfc && nfc->getRawDecomposition(c, mapping) && mapping.countChar32() == 1) {
      flush();
      normal.append(c);
    } else {
      run.append(c);
    }
  }
  flush();
  // NTFS upper-cases a name through a table of one UTF-16 unit for each: a character beyond
  // the Basic Multilingual Plane (two units) stays as it is, and so does one whose upper case
  // would lie beyond it.
  std::string key;
  key.reserve(valid.size());
  for (int32_t at = 0; at < normal.length();) {
    const UChar32 c = normal.char32At(at);
    at += U16_LENGTH(c);
    UChar32 upper = c;
    if (c <= 0xFFFF) {
      upper = u_toupper(c);
      if (upper > 0xFFFF) upper = c;
    }
    append_utf8(key, static_cast<char32_t>(upper));
  }
  return key;
}

}  // namespace ubo::base
