#include "base/windows_names.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <array>

#include "base/text.h"

namespace ubo::base {
namespace {

bool is_device_stem(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
  for (auto name : plain)
    if (equals_ascii_nocase(stem, name)) return true;
  if (stem.size() < 4) return false;
  const bool com = equals_ascii_nocase(stem.substr(0, 3), "com");
  const bool lpt = equals_ascii_nocase(stem.substr(0, 3), "lpt");
  if (!com && !lpt) return false;
  const std::string_view number = stem.substr(3);
  // Windows counts the Latin-1 superscripts one to three as digits of a port too.
  using namespace std::string_view_literals;
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\u00B9"sv ||
         number == "\u00B2"sv || number == "\u00B3"sv;
}

}  // namespace

bool is_windows_safe_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  if (segment.find(':') != std::string_view::npos) return false;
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
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(valid);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString normal = nfc->normalize(text, status);
    if (U_SUCCESS(status)) text = normal;
  }
  text.foldCase();
  std::string key;
  text.toUTF8String(key);
  return key;
}

}  // namespace ubo::base
