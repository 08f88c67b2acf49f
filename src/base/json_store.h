// JSON store files: one record per file in the app data directory, read whole and
// rewritten whole as pretty JSON.
//
// A missing file ("not found" only) reads as the store's default; any other failure to
// read it, text that is not UTF-8, and every parse failure is an error, so a store that
// exists but cannot be read is never replaced by a default. Saving replaces the file
// atomically. Each store names its failures with its own template family and chooses
// whether the first placeholder is the file's bare name or its full path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/result.h"

namespace ubo::base {

struct StoreTexts {
  std::string_view read;
  std::string_view parse;
  std::string_view serialize;
  std::string_view write;
};

// The family most stores use ("api.json", "profiles.json", ...).
inline constexpr StoreTexts failed_texts{"read {} failed: {}", "parse {} failed: {}",
                                         "serialize {} failed: {}", "write {} failed: {}"};
// The family of the appearance files.
inline constexpr StoreTexts colon_texts{"read {}: {}", "parse {}: {}", "serialize {}: {}",
                                        "write {}: {}"};

struct StoreFile {
  std::filesystem::path path;
  std::string label;  // the first placeholder of every text: bare name or full path
  StoreTexts texts = failed_texts;
  const FileFaults* faults = nullptr;
  unsigned mode = 0666;  // permission bits of a newly written file
};

// The file's text, checked to be UTF-8 throughout, or nullopt when it does not exist.
Result<std::optional<std::string>> read_store_text(const StoreFile& file);
Status write_store_text(const StoreFile& file, std::string_view text);
Error store_error(const StoreFile& file, std::string_view which_text, std::string_view why);

// Loads the record with a parser of its text (by default the record's own text codec), which
// is handed the text as checked UTF-8.
template <class T, class Parse>
Result<T> load_json_store(const StoreFile& file, T fallback, Parse parse) {
  UBO_ASSIGN_OR_RETURN(auto text, read_store_text(file));
  if (!text) return fallback;
  Result<T> record = parse(json::CheckedUtf8{*text});
  if (!record) return store_error(file, file.texts.parse, record.error());
  return record;
}

template <class T>
Result<T> load_json_store(const StoreFile& file, T fallback) {
  return load_json_store(file, std::move(fallback),
                         [](json::CheckedUtf8 text) { return json::decode_text<T>(text); });
}

template <class T>
Status save_json_store(const StoreFile& file, const T& record) {
  return write_store_text(file, json::encode_pretty(record));
}

}  // namespace ubo::base
