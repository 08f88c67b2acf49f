// What a channel must fetch and delete: the manifest against its receipt and the installed
// files, with the digest computed only where the receipt does not vouch for a file; and the
// small operations that the check, staging and apply steps share (staging folder, staged
// bytes, digest test, Brotli unpacking, the file walk, the check answer).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_tree.h"
#include "base/json_record.h"
#include "base/result.h"
#include "updates/receipts.h"
#include "updates/records.h"

namespace ubo::updates {

struct ContentManifest;

struct PlannedFile {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  std::string url;
  std::optional<std::string> br_url;
  std::optional<std::uint64_t> br_size;
  // brSize when the entry has one, else size.
  std::uint64_t download_size() const { return br_size ? *br_size : size; }
  bool operator==(const PlannedFile&) const = default;
};

struct SyncPlan {
  std::string version;
  std::vector<PlannedFile> downloads;  // manifest order
  std::vector<std::string> removals;   // "/"-separated, relative to the resource folder
  std::uint64_t total_download_bytes = 0;
  bool receipt_stale = false;
};

// Never fails: an unreadable file is planned, an unreadable folder root removes nothing. The
// digests that the rules call for are computed on several threads; every answer is the one
// the sequential rule gives. Links are never followed out of the resource folder: a link is
// a file of its own to the walk, and a root that passes through a link removes nothing.
SyncPlan plan_sync(const ContentManifest& manifest, const std::filesystem::path& resource_dir,
                   const std::optional<ContentReceipt>& receipt, const SyncChannel& channel);

// {temp}/ubo-update/content or {temp}/ubo-update/pack-{name}; nothing is created.
std::filesystem::path staging_dir(const SyncChannel& channel);
std::filesystem::path staging_dir(const SyncChannel& channel,
                                  const std::filesystem::path& temp_dir);

// The bytes of the downloads already in the staging folder, in download sizes.
std::uint64_t staged_bytes(const std::filesystem::path& staging,
                           const std::vector<PlannedFile>& downloads);

// Whether the file's SHA-256, as lower-case hexadecimal, is exactly `expected`; the error is
// the file system's text.
Result<bool> file_matches_sha256(const std::filesystem::path& file, std::string_view expected);

// Decodes a staged Brotli blob into `destination`, hashing the bytes as they are written,
// and checks their digest; a stream that decodes to more than `size` bytes (the plain
// blob's declared size) fails with more_data_than_declared(size) once it passes it.
Status unpack_brotli_blob(const std::filesystem::path& blob,
                          const std::filesystem::path& destination, std::string_view expected,
                          std::uint64_t size);

// The file walk of the removals (base/file_tree.h): a link is listed as itself, never entered.
using base::walk_files;

// The path relative to the resource folder in "/" form (the whole path when outside it).
std::string slash_form(const std::filesystem::path& path,
                       const std::filesystem::path& resource_dir);

// Whether some folder between the resource folder and `target` (the target itself excluded)
// is a symbolic link.
bool passes_through_link(const std::filesystem::path& resource_dir,
                         const std::filesystem::path& target);

struct ContentCheck {
  std::string version;
  std::string notes;
  std::uint64_t download_count = 0;
  std::uint64_t remove_count = 0;
  std::uint64_t total_download_bytes = 0;
  std::uint64_t staged_bytes = 0;
  bool has_binary_changes = false;
  bool operator==(const ContentCheck&) const = default;
};
const json::Record<ContentCheck>& json_record(const ContentCheck*);

ContentCheck content_check(const ContentManifest& manifest, const SyncPlan& plan,
                           std::uint64_t staged);

}  // namespace ubo::updates
