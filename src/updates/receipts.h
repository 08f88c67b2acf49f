// The receipts of what is installed: one JSON file per channel in the resource folder
// ("content-state.json", ".ubo-pack-{game}.json") naming the applied manifest version and,
// per file, the manifest's digest and size and the installed file's modification time; and
// the pack status that the pages read from them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "updates/records.h"

namespace ubo::base {
struct EntryFacts;
}  // namespace ubo::base

namespace ubo::updates {

struct ContentManifest;

struct ReceiptEntry {
  std::string sha256;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // whole seconds since the epoch, 0 when unknown
  bool operator==(const ReceiptEntry&) const = default;
};

struct ContentReceipt {
  std::string version;
  std::optional<std::string> source_built_at;
  std::map<std::string, ReceiptEntry> files;  // by manifest path as written
  // A pack's managed roots in manifest order; none (left out of the file) when empty.
  std::optional<std::vector<std::string>> managed_roots;
  bool operator==(const ContentReceipt&) const = default;
};

const json::Record<ReceiptEntry>& json_record(const ReceiptEntry*);
const json::Record<ContentReceipt>& json_record(const ContentReceipt*);

// "content-state.json" for the content channel, ".ubo-pack-{name}.json" for a pack.
std::string receipt_file_name(const SyncChannel& channel);

// The file under `resource_dir` that a manifest path names, or none for a path that would
// leave it (never the case for a manifest that passed validate_pack_manifest).
std::optional<std::filesystem::path> manifest_target(const std::filesystem::path& resource_dir,
                                                     std::string_view manifest_path);

// What the planner and the receipts read of an installed file (links followed): whether its
// metadata reads, its length, and its last-write time in whole seconds (0 before 1970).
struct FileFacts {
  bool readable = false;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};
FileFacts file_facts(const std::filesystem::path& file);

// The last-write time in whole seconds (links followed), 0 when unreadable or before 1970.
std::uint64_t file_mtime_seconds(const std::filesystem::path& file);
// The same of a file already looked at.
std::uint64_t mtime_seconds(const base::EntryFacts& facts);

// Never an error: a missing, unreadable or malformed file is none.
std::optional<ContentReceipt> read_receipt(const std::filesystem::path& file);
std::optional<ContentReceipt> load_receipt(const std::filesystem::path& resource_dir,
                                           const SyncChannel& channel);

// The times of installed files that a caller already knows, by manifest path as written: a
// file renamed into place has the time it had before.
using KnownTimes = std::unordered_map<std::string_view, std::uint64_t>;

// From the manifest and the installed files' times, those not in `known` looked at; nothing is
// read or hashed.
ContentReceipt build_receipt(const ContentManifest& manifest,
                             const std::filesystem::path& resource_dir, const SyncChannel& channel,
                             const KnownTimes& known = {});

// Pretty JSON (keys in order, no final line break), replacing the file atomically; the
// error is the file system's text.
Status write_receipt(const std::filesystem::path& resource_dir, const SyncChannel& channel,
                     const ContentReceipt& receipt);

// True when the file is absent or unreadable or its length differs from the entry's size.
bool pack_file_missing(const std::filesystem::path& resource_dir, std::string_view path,
                       const ReceiptEntry& entry);

struct PackStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::vector<std::string> missing;  // sorted by bytes
  bool operator==(const PackStatus&) const = default;
};
const json::Record<PackStatus>& json_record(const PackStatus*);

// "unknown pack: {}" for a game other than sims3 and sims4, checked before any file.
Result<PackStatus> pack_status(const std::filesystem::path& resource_dir, std::string_view game);

struct PackReceiptInfo {
  std::string game;
  std::string version;
  std::filesystem::path receipt;
};
std::optional<PackReceiptInfo> load_pack_receipt_info(const std::filesystem::path& resource_dir,
                                                      std::string_view game);

}  // namespace ubo::updates
