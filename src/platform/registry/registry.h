// Reads and writes of the Windows registry. On this system the registry is a JSON file named by
// UBO_REGISTRY_FILE, the stand-in's description of the machine (like UBO_DRIVE_ROOTS for the
// drives); without it the registry is empty. The file:
//
//   {"keys":[{"root":"HKCU","path":"Software\\Valve\\Steam","view":64,
//             "values":[{"name":"SteamPath","type":"REG_SZ","data":"/srv/steam"}]}]}
//
// "root" is "HKCU" or "HKLM"; "view" is 32 or 64, absent meaning both; values keep their
// order in the file, which is the order in which a key enumerates them. "data" is a string
// (REG_SZ, REG_EXPAND_SZ; it may end in NULs), an array of strings (REG_MULTI_SZ), a number
// (REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_QWORD) or {"hex":"…"} with the raw bytes for any type (for
// the string types: their UTF-16LE storage, as the system keeps it). Key paths and value names
// compare without regard to ASCII letter case. A file that cannot be read or parsed gives an empty
// registry and one "[registry] cannot read {path}: {why}" line on standard error.
//
// Nothing is cached: every open reads the file again, as every read of the system's
// registry sees its present state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ubo::platform {

enum class RegistryRoot { current_user, local_machine };

// Which view of the registry a key is opened in: a 64-bit program's own view, or the 32-bit
// view (KEY_WOW64_32KEY) in which 32-bit programs keep their keys.
enum class RegistryView { native, wow32 };

enum class RegistryType { sz, expand_sz, multi_sz, dword, dword_big_endian, qword, binary, other };

struct RegistryValue {
  std::string name;
  RegistryType type = RegistryType::other;
  // The value as text, for REG_SZ and REG_EXPAND_SZ (not expanded), trailing NULs removed;
  // none for other types and for raw bytes that are not UTF-16LE text.
  std::optional<std::string> text;
  // REG_MULTI_SZ: the strings, trailing NULs of each removed.
  std::optional<std::vector<std::string>> strings;
  // REG_DWORD, REG_DWORD_BIG_ENDIAN (4 bytes each, read in their byte order) and REG_QWORD.
  std::optional<std::uint64_t> number;
};

class RegistryKey {
 public:
  explicit RegistryKey(std::vector<RegistryValue> values) : values_(std::move(values)) {}

  // In the key's enumeration order.
  const std::vector<RegistryValue>& values() const { return values_; }
  // The value of that name (ASCII case ignored), or nullptr.
  const RegistryValue* find(std::string_view name) const;
  // The text of a REG_SZ or REG_EXPAND_SZ value, as stored; none when the value is missing
  // or of another type.
  std::optional<std::string> read_string(std::string_view name) const;

 private:
  std::vector<RegistryValue> values_;
};

// The key of the system's name and build under HKLM. Where the registry file does not give
// it, the stand-in answers it with one value, "ProductName", the PRETTY_NAME of the
// system's os-release file (none when that has none).
inline constexpr std::string_view windows_version_key =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Opens a key for reading; none when it does not exist in that view.
std::optional<RegistryKey> open_registry_key(RegistryRoot root, std::string_view path,
                                             RegistryView view = RegistryView::native);

// Creates the key when needed (RegCreateKeyExW) and sets a REG_SZ value (RegSetValueExW)
// in the native view. With UBO_REGISTRY_FILE set the file is rewritten whole and atomically
// (a missing file starts empty); without it the write stays in this process's memory, where
// later opens see it. Fails with the file's read, parse or write error, or the injected one.
Status write_registry_string(RegistryRoot root, std::string_view path, std::string_view name,
                             std::string_view text);
// Test seam: the next `times` writes fail with `error`.
void inject_registry_write_fault_for_testing(std::string error, int times = 1);

}  // namespace ubo::platform
