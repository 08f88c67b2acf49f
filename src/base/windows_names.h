// The file-name rules of Windows for names that come from outside (manifest paths, zip
// entries of a restore or a pack): a segment that Windows refuses (a character it keeps out
// of names, "a*b", "a|b"), that it would take for a device ("CON", "nul.txt", "CONIN$") or a
// stream ("x:y"), or that it would fold onto another name ("name." and "name " are "name") is
// refused, and two paths that NTFS stores as one file (letter case, Unicode composition)
// compare equal through `windows_name_key`.
#pragma once

#include <string>
#include <string_view>

namespace ubo::base {

// A single segment: not empty, not "." or "..", none of the characters < > : " / \ | ? * and
// no control character (U+0000 to U+001F), no trailing dot or space, and not a device name
// (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-COM9, LPT0-LPT9, and COM or LPT with a
// superscript one to three) in any case, with or without an extension, with or without
// spaces before the extension.
bool is_windows_safe_segment(std::string_view segment);

// Every '/'-separated segment of a relative path passes `is_windows_safe_segment`.
bool is_windows_safe_path(std::string_view path);

// The form under which NTFS compares names: NFC, then each character of the Basic
// Multilingual Plane upper-cased on its own (its simple mapping, one character for one:
// "ß" stays "ß", the ligature "ﬁ" stays one character, the Kelvin sign is not "K"), every
// other character as it is. Two paths with the same key are one file there. Invalid UTF-8 is
// decoded lossily first.
std::string windows_name_key(std::string_view path);

}  // namespace ubo::base
