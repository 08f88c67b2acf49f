// The file-name rules of Windows for names that come from outside (manifest paths, zip
// entries of a restore or a pack): a segment Windows would take for a device ("CON",
// "nul.txt"), a stream ("x:y"), or would fold onto another name ("name." and "name " are
// "name") is refused, and two paths that Windows stores as one file (case, Unicode
// composition) compare equal through `windows_name_key`.
#pragma once

#include <string>
#include <string_view>

namespace ubo::base {

// A single segment: not empty, no ':', not "." or "..", no trailing dot or space, and not a
// device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, and COM or LPT with a superscript
// one to three) in any case, with or without an extension.
bool is_windows_safe_segment(std::string_view segment);

// Every '/'-separated segment of a relative path passes `is_windows_safe_segment`.
bool is_windows_safe_path(std::string_view path);

// The form under which Windows compares names: NFC, then Unicode case folding. Two paths
// with the same key are one file there. Invalid UTF-8 is decoded lossily first.
std::string windows_name_key(std::string_view path);

}  // namespace ubo::base
