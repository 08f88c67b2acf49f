/*
 * Answers registry reads and REG_SZ writes from the JSON file named by UBO_REGISTRY_FILE, or from
 * a list in this process's memory when the variable is unset or empty. An open goes through
 * stored_key, which parses the whole file with read_registry and read_value and then picks one
 * key; open_registry_key adds a fallback for the system's name. A write edits the parsed JSON
 * document itself and replaces the file. One mutex guards the memory list and the injected faults,
 * and is held for the whole of each write; file reads do not take it and rely on the atomic
 * replacement.
 */
#include "platform/registry/registry.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/system/environment.h"
#include "platform/system/machine.h"

namespace ubo::platform {

namespace {

// Only the end is trimmed: "abc\0\0" becomes "abc", while a NUL between other characters stays.
std::string strip_trailing_nuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// Two digits make one byte, the high one first: "1f" gives 1 * 16 + 15 = 31. An empty text gives
// no bytes and is not an error.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view hex) {
  // The even length is what keeps hex[i + 1] in range below.
  if (hex.size() % 2 != 0) return Error{"odd number of hex digits"};
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = base::hex_digit_value(hex[i]), lo = base::hex_digit_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return Error{fmt::format("bad hex digit in \"{}\"", hex)};
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// The UTF-16LE storage of a string value as text; none when it is not well-formed.
std::optional<std::string> from_utf16le(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t unit = bytes[i] | (bytes[i + 1] << 8);
    // A high surrogate must be followed by a low one, and both make one character: D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A half without its partner makes the whole text
    // malformed.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      char32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      base::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      // With the loop's own step this passes all four bytes of the pair.
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    } else {
      base::append_utf8(out, unit);
    }
  }
  return out;
}

// Cuts a REG_MULTI_SZ block at its NULs: "a\0b\0\0" gives "a" and "b", then stops at the empty
// string at index 4.
std::vector<std::string> split_multi(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    // A last string without its NUL runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    if (end == start) break;  // the empty string that ends the list
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Names are matched exactly, case included. An unknown name is no error: the value stays in the
// key's enumeration as `other`, without decoded data.
RegistryType type_of(std::string_view name) {
  if (name == "REG_SZ") return RegistryType::sz;
  if (name == "REG_EXPAND_SZ") return RegistryType::expand_sz;
  if (name == "REG_MULTI_SZ") return RegistryType::multi_sz;
  if (name == "REG_DWORD") return RegistryType::dword;
  if (name == "REG_DWORD_BIG_ENDIAN") return RegistryType::dword_big_endian;
  if (name == "REG_QWORD") return RegistryType::qword;
  if (name == "REG_BINARY") return RegistryType::binary;
  return RegistryType::other;
}

bool is_text_type(RegistryType t) { return t == RegistryType::sz || t == RegistryType::expand_sz; }

// Fills at most one of text, strings and number, the one that belongs to the declared type. Data
// of a known form that does not suit the type leaves all three empty, so the value still shows up
// by name; malformed data is an error.
Result<RegistryValue> read_value(const json::Value& v) {
  if (!v.is_object()) return Error{"a value is not an object"};
  const json::Value* name = v.find("name");
  const json::Value* type = v.find("type");
  const json::Value* data = v.find("data");
  if (!name || !name->is_string()) return Error{"a value has no \"name\" string"};
  if (!type || !type->is_string()) return Error{"a value has no \"type\" string"};
  RegistryValue out;
  out.name = name->as_string();
  out.type = type_of(type->as_string());
  // A value without "data" keeps its name and type and has nothing to read.
  if (!data) return out;
  if (data->is_string()) {
    if (is_text_type(out.type)) out.text = strip_trailing_nuls(data->as_string());
  } else if (data->is_array()) {
    std::vector<std::string> strings;
    // The elements are checked whatever the type is, so a mixed array is an error even where its
    // strings would be dropped.
    for (const auto& s : data->as_array()) {
      if (!s.is_string()) return Error{fmt::format("value {}: strings expected", out.name)};
      strings.push_back(strip_trailing_nuls(s.as_string()));
    }
    if (out.type == RegistryType::multi_sz) out.strings = std::move(strings);
  } else if (data->is_integer() && !(data->type() == json::Type::integer)) {
    std::uint64_t n = data->as_unsigned();
    const bool dword =
        out.type == RegistryType::dword || out.type == RegistryType::dword_big_endian;
    // 4294967295 is the largest number taken for the 4-byte types; 4294967296 is an error and is
    // not cut down to 0.
    if (dword && n > 0xFFFFFFFFu)
      return Error{fmt::format("value {}: {} does not fit a REG_DWORD", out.name, n)};
    if (dword || out.type == RegistryType::qword) out.number = n;
  } else if (const json::Value* hex = data->find("hex"); hex && hex->is_string()) {
    // Bad hex digits fail for every type, REG_BINARY included, although the bytes of that type are
    // checked here and then not kept.
    UBO_ASSIGN_OR_RETURN(auto bytes, decode_hex(hex->as_string()));
    if (is_text_type(out.type)) {
      if (auto text = from_utf16le(bytes)) out.text = strip_trailing_nuls(std::move(*text));
    } else if (out.type == RegistryType::multi_sz) {
      // The NULs are left in place because split_multi needs them as separators.
      if (auto text = from_utf16le(bytes)) out.strings = split_multi(*text);
    } else if (out.type == RegistryType::dword && bytes.size() == 4) {
      // Lowest byte first: 02 01 00 00 gives 258. The top byte is widened before its shift, since
      // in a 32-bit int a byte of 0x80 or more would reach the sign bit and spread into the upper
      // half. Any other length leaves the number empty.
      out.number = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                   (static_cast<std::uint64_t>(bytes[3]) << 24);
    } else if (out.type == RegistryType::dword_big_endian && bytes.size() == 4) {
      // Highest byte first: 00 00 01 02 gives 258.
      out.number = (static_cast<std::uint64_t>(bytes[0]) << 24) | (bytes[1] << 16) |
                   (bytes[2] << 8) | bytes[3];
    } else if (out.type == RegistryType::qword && bytes.size() == 8) {
      std::uint64_t n = 0;
      // Runs from the last byte to the first, so the byte at index 0 ends up lowest.
      for (int i = 7; i >= 0; --i) n = (n << 8) | bytes[static_cast<std::size_t>(i)];
      out.number = n;
    }
  } else {
    return Error{fmt::format("value {}: unknown data form", out.name)};
  }
  return out;
}

// One key, either parsed from the file or written to memory. No view means that the key is not
// tied to one.
struct StoredKey {
  RegistryRoot root;
  std::string path;
  std::optional<int> view;
  std::vector<RegistryValue> values;
};

// The first bad key or value rejects the whole file, so callers never see a partly read registry.
// Keys and values keep their file order, on which the first-match look-ups depend.
Result<std::vector<StoredKey>> read_registry(std::string_view text) {
  UBO_ASSIGN_OR_RETURN(auto doc, json::parse(text));
  const json::Value* keys = doc.find("keys");
  if (!keys || !keys->is_array()) return Error{"no \"keys\" array"};
  std::vector<StoredKey> out;
  for (const auto& k : keys->as_array()) {
    const json::Value* root = k.find("root");
    const json::Value* path = k.find("path");
    if (!root || !root->is_string()) return Error{"a key has no \"root\" string"};
    if (!path || !path->is_string()) return Error{"a key has no \"path\" string"};
    StoredKey key;
    if (root->as_string() == "HKCU")
      key.root = RegistryRoot::current_user;
    else if (root->as_string() == "HKLM")
      key.root = RegistryRoot::local_machine;
    else
      return Error{fmt::format("unknown root \"{}\"", root->as_string())};
    key.path = path->as_string();
    // A null "view" counts as absent, and so does a null "values" below.
    if (const json::Value* view = k.find("view"); view && !view->is_null()) {
      if (!view->is_integer() || view->type() == json::Type::integer ||
          (view->as_unsigned() != 32 && view->as_unsigned() != 64))
        return Error{fmt::format("key {}: view must be 32 or 64", key.path)};
      key.view = static_cast<int>(view->as_unsigned());
    }
    if (const json::Value* values = k.find("values"); values && !values->is_null()) {
      if (!values->is_array())
        return Error{fmt::format("key {}: values must be an array", key.path)};
      for (const auto& v : values->as_array()) {
        UBO_ASSIGN_OR_RETURN(auto value, read_value(v));
        key.values.push_back(std::move(value));
      }
    }
    out.push_back(std::move(key));
  }
  return out;
}

// Writes made without a registry file, and the injected write faults.
std::mutex memory_mutex;
// Filled only by writes made while no file is named, and never carried over to a file.
std::vector<StoredKey> memory_keys;  // guarded by memory_mutex
std::string write_fault;             // the same
int write_faults = 0;                // the same

// The reverse of the root names read_registry accepts; the two must agree, or a file written here
// would be refused at the next read.
const char* root_name(RegistryRoot root) {
  return root == RegistryRoot::current_user ? "HKCU" : "HKLM";
}

}  // namespace

// Replaces whatever faults were still pending; a count of 0 switches them off.
void inject_registry_write_fault_for_testing(std::string error, int times) {
  std::lock_guard lock(memory_mutex);
  write_fault = std::move(error);
  write_faults = times;
}

Status write_registry_string(RegistryRoot root, std::string_view path, std::string_view name,
                             std::string_view text) {
  // Held across reading, editing and replacing the file, so that two threads cannot each start
  // from the same old content and lose one of the changes.
  std::lock_guard lock(memory_mutex);
  // Checked before anything is touched, so an injected failure leaves both file and memory as they
  // were. The text is copied because later writes may need it again.
  if (write_faults > 0) {
    --write_faults;
    return Error{write_fault};
  }
  auto file = env_var("UBO_REGISTRY_FILE");
  if (!file || file->empty()) {
    RegistryValue value{std::string(name), RegistryType::sz, std::string(text), std::nullopt,
                        std::nullopt};
    // A key or value that already exists keeps its place and its stored spelling of the path; the
    // value's name takes the new spelling.
    for (auto& key : memory_keys) {
      if (key.root != root || !base::equals_ascii_nocase(key.path, path)) continue;
      for (auto& v : key.values)
        if (base::equals_ascii_nocase(v.name, name)) {
          v = std::move(value);
          return {};
        }
      key.values.push_back(std::move(value));
      return {};
    }
    memory_keys.push_back(StoredKey{root, std::string(path), std::nullopt, {std::move(value)}});
    return {};
  }
  UBO_ASSIGN_OR_RETURN(auto existing, base::read_file_if_exists(*file));
  json::Value doc = json::Value(json::Object());
  if (existing) {
    UBO_ASSIGN_OR_RETURN(doc, json::parse(*existing));
    UBO_TRY(read_registry(*existing));  // a file this module cannot read is not overwritten
  }
  if (!doc.as_object().find("keys")) doc.as_object().set("keys", json::Value(json::Array()));
  // The edit is made in the parsed document and not in StoredKey records, so members this module
  // does not know survive the rewrite.
  json::Array& keys = doc.as_object().find("keys")->as_array();
  json::Object data;
  data.set("name", json::Value(std::string(name)));
  data.set("type", json::Value("REG_SZ"));
  data.set("data", json::Value(std::string(text)));
  json::Value* target = nullptr;
  // For a file that existed, read_registry has already proved that each root and path is a string.
  for (auto& k : keys) {
    const json::Value* r = k.find("root");
    const json::Value* p = k.find("path");
    const json::Value* v = k.find("view");
    // Writes go to the native view, so an entry marked 32 is passed over, even when its path
    // matches.
    if (r && r->as_string() == root_name(root) && p &&
        base::equals_ascii_nocase(p->as_string(), path) &&
        (!v || v->is_null() || *v == json::Value(64)))
      target = &k;
  }
  if (!target) {
    json::Object key;
    key.set("root", json::Value(root_name(root)));
    key.set("path", json::Value(std::string(path)));
    key.set("values", json::Value(json::Array()));
    keys.push_back(json::Value(std::move(key)));
    // Taken after push_back, which may move the array's elements; nothing is added to the keys
    // after this point.
    target = &keys.back();
  }
  json::Object& key = target->as_object();
  // read_registry accepts a key whose "values" is absent or null, so the array may have to be made
  // here.
  if (!key.find("values") || !key.find("values")->is_array())
    key.set("values", json::Value(json::Array()));
  json::Array& values = key.find("values")->as_array();
  bool replaced = false;
  for (auto& v : values)
    if (const json::Value* n = v.find("name");
        n && n->is_string() && base::equals_ascii_nocase(n->as_string(), name)) {
      // Copied, not moved, because the loop goes on and replaces every value of that name.
      v = json::Value(data);
      replaced = true;
    }
  if (!replaced) values.push_back(json::Value(std::move(data)));
  return base::replace_file_atomically(*file, json::to_compact(doc));
}

// The first match wins. The pointer leads into this key's own list, so it must not outlive the
// key.
const RegistryValue* RegistryKey::find(std::string_view name) const {
  for (const auto& v : values_)
    if (base::equals_ascii_nocase(v.name, name)) return &v;
  return nullptr;
}

// Also none for a string value whose raw bytes could not be decoded.
std::optional<std::string> RegistryKey::read_string(std::string_view name) const {
  const RegistryValue* v = find(name);
  if (!v || !is_text_type(v->type)) return std::nullopt;
  return v->text;
}

namespace {

// Looks in the file or in memory, without the fallback of open_registry_key. An unreadable file is
// reported and then looks the same to the caller as a missing key.
std::optional<RegistryKey> stored_key(RegistryRoot root, std::string_view path, RegistryView view) {
  auto file = env_var("UBO_REGISTRY_FILE");
  if (!file || file->empty()) {
    std::lock_guard lock(memory_mutex);
    // Memory keys answer to the native view alone. The values are copied out under the lock, so
    // later writes do not change a key that is already open.
    for (const auto& key : memory_keys)
      if (key.root == root && view == RegistryView::native &&
          base::equals_ascii_nocase(key.path, path))
        return RegistryKey(key.values);
    return std::nullopt;
  }
  auto text = base::read_file_if_exists(*file);
  // A named file that does not exist is an error for reading, though a write would create it.
  Result<std::vector<StoredKey>> keys =
      !text    ? Result<std::vector<StoredKey>>(Error{text.error()})
      : !*text ? Result<std::vector<StoredKey>>(Error{"the file does not exist"})
               : read_registry(**text);
  if (!keys) {
    std::fprintf(stderr, "%s\n",
                 fmt::format("[registry] cannot read {}: {}", *file, keys.error()).c_str());
    return std::nullopt;
  }
  const int bits = view == RegistryView::wow32 ? 32 : 64;
  for (auto& key : *keys) {
    // A key without a view passes for both 32 and 64; the first entry that fits is returned.
    if (key.root != root || (key.view && *key.view != bits)) continue;
    if (base::equals_ascii_nocase(key.path, path)) return RegistryKey(std::move(key.values));
  }
  return std::nullopt;
}

}  // namespace

std::optional<RegistryKey> open_registry_key(RegistryRoot root, std::string_view path,
                                             RegistryView view) {
  // A stored key wins outright: its values are not merged with the ProductName made below, which
  // answers in either view.
  if (auto key = stored_key(root, path, view)) return key;
  if (root == RegistryRoot::local_machine && base::equals_ascii_nocase(path, windows_version_key)) {
    auto name = os_pretty_name();
    if (!name) return std::nullopt;
    return RegistryKey({RegistryValue{"ProductName", RegistryType::sz, std::move(*name),
                                      std::nullopt, std::nullopt}});
  }
  return std::nullopt;
}

}  // namespace ubo::platform
