// The build step that turns the front-end folder into the embedded asset store: every file
// compressed whole into one Brotli stream, or kept as it is where the stream comes out no
// smaller than the file, with its length; laid out under a perfect hash, the script files'
// SHA-256 sources beside them; then written as a small generated C++ file with the tables
// and one binary blob of the files' data, which that file pulls in with the assembler's
// .incbin (never as a C array).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "manifest/asset_store.h"

namespace ubo::tools {

// Brotli quality 8 of 11: its streams of script and style text are within 10 per cent of
// those of quality 11 (images, fonts and sounds do not compress at any quality), while a
// front end of 400 files and 50 MB builds in about a second instead of twenty: qualities
// 10 and 11 take many seconds on each large incompressible file, and 9 pays for a large
// match table on every small one.
inline constexpr int asset_brotli_quality = 8;
inline constexpr int asset_brotli_window_bits = 22;
// The first key tried; further keys follow from it, so a file set always gets the same tables.
inline constexpr std::uint64_t asset_key_seed = 0x5542'4f5f'6173'7365ULL;

struct AssetGenOptions {
  int quality = asset_brotli_quality;
  unsigned threads = 0;  // 0: one per hardware thread
};

struct GeneratedEntry {
  std::string path;      // "/index.html"
  std::string data;      // the Brotli stream, or the file itself when stored
  std::size_t size = 0;  // the file's length
  manifest::AssetEncoding encoding = manifest::AssetEncoding::brotli;
};

struct GeneratedStore {
  std::uint64_t key = 0;
  std::vector<manifest::Displacement> displacements;  // ceil(entries / 5) pairs
  std::vector<GeneratedEntry> entries;                // in slot order
  std::vector<std::string> script_sources;            // in path order, case ignored
  std::uint64_t expanded_bytes = 0;
};

// Walks `dist` (links to folders are not followed; links to files are read through) and
// builds the tables. Fails on a file that cannot be read and on a folder without an
// "index.html" at its top, the page every unknown path falls back to.
Result<GeneratedStore> build_asset_tables(const std::filesystem::path& dist,
                                          const AssetGenOptions& options = {});

// Writes the blob and the C++ file that defines manifest::embedded_asset_store() over it.
// A file whose content would not change is left alone, so nothing downstream rebuilds.
Status write_asset_sources(const GeneratedStore& store, const std::filesystem::path& cpp_file,
                           const std::filesystem::path& blob_file);

// A store that reads the generated tables in place, for tests and benchmarks. It stays
// valid while `tables` lives unchanged; the views move with it.
struct AssetStoreView {
  AssetStoreView() = default;
  AssetStoreView(AssetStoreView&&) = default;
  AssetStoreView& operator=(AssetStoreView&&) = default;
  AssetStoreView(const AssetStoreView&) = delete;  // the store would read the source's views
  AssetStoreView& operator=(const AssetStoreView&) = delete;

  std::vector<manifest::AssetEntry> entries;
  std::vector<manifest::ScriptHash> scripts;
  manifest::AssetStore store;
};
AssetStoreView view_of(const GeneratedStore& tables);

}  // namespace ubo::tools
