// The signed description of one update channel (the content channel or a game's pack): every
// file it installs by path, SHA-256 and size, where the blobs are, which parts of the resource
// folder it owns, and its version and dates. Decoded only after its signature held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace ubo::updates {

struct ManifestFile {
  std::string path;    // "/"-separated, relative to the resource folder
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  std::optional<std::uint64_t> br_size;  // "brSize"
  bool operator==(const ManifestFile&) const = default;
};

struct ContentManifest {
  std::uint32_t schema = 0;
  std::string version;
  std::string pub_date;              // "pubDate"
  std::string min_launcher_version;  // "minLauncherVersion"
  std::string notes;
  std::string blob_base;                   // "blobBase"
  std::vector<std::string> managed_roots;  // "managedRoots"
  std::vector<ManifestFile> files;
  std::optional<std::string> br_blob_base;     // "brBlobBase"
  std::optional<std::string> source_built_at;  // "sourceBuiltAt"
  std::optional<std::string> game;
  bool operator==(const ContentManifest&) const = default;
};

const json::Record<ManifestFile>& json_record(const ManifestFile*);
const json::Record<ContentManifest>& json_record(const ContentManifest*);

// Decodes the verified bytes exactly as received: object or array form, unknown members
// dropped, a declared key given twice refused ("duplicate field `{}`", also after a null),
// the first missing required key named ("missing field `{}`"); every message ends with the
// line and column where decoding stopped.
Result<ContentManifest> parse_manifest(std::string_view bytes);

}  // namespace ubo::updates
