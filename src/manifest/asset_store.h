// The embedded front end: a read-only table from absolute URL path ("/index.html") to the
// file's bytes, found through a perfect hash fixed when the launcher is built, with the
// SHA-256 sources of the script files for a content security policy. Each file is kept as
// one Brotli stream, or as it is where Brotli does not make it smaller (images, fonts and
// sounds mostly), together with its length.
//
// AssetStore is a descriptor of static data (the generated tables and the blob beside
// them): making or copying one copies nothing and decodes nothing. get() answers a file
// kept as it is with a view of the store's data, and decodes a compressed file on every
// call, in one go, into a buffer of its own of the recorded length; so any number of
// threads may use one store.
//
// The index: SipHash-1-3 (128-bit, k0 = 0, k1 = `key`) of the path's bytes gives h1 and h2;
// g = upper half of h1, f1 = lower half of h1, f2 = lower half of h2; the pair at
// g mod pairs displaces the path to slot ((d2 + f1 * d1 + f2) mod 2^32) mod entries, and
// the entry there holds the path only if its stored path is the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/siphash.h"

namespace ubo::manifest {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// How an entry keeps its file.
enum class AssetEncoding : std::uint8_t {
  brotli,  // one complete Brotli stream of the whole file
  stored,  // the file's bytes as they are
};

struct AssetEntry {
  std::string_view path;  // "/" + the file's path inside the front-end folder, "/"-separated
  std::string_view data;  // the file as `encoding` says
  std::size_t size = 0;   // the file's length: what `data` decodes to
  AssetEncoding encoding = AssetEncoding::brotli;
};

// The content-security-policy directive a source belongs to.
enum class CspDirective { script, style };

struct ScriptHash {
  CspDirective directive = CspDirective::script;
  std::string_view source;  // "'sha256-" + Base64 of the digest + "'"
};

// The script sources that belong to one page only.
struct PageScriptHashes {
  std::string_view path;
  std::span<const ScriptHash> hashes;
};

// One perfect-hash table: the entries stand in slot order. A table without displacement
// pairs holds nothing.
template <class Entry>
struct PerfectHashTable {
  std::uint64_t key = 0;
  std::span<const Displacement> displacements;
  std::span<const Entry> entries;

  const Entry* find(std::string_view path) const;
};

// The parts of a path's hash that the index uses.
struct AssetHash {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

inline AssetHash asset_hash(std::uint64_t key, std::string_view path) {
  base::SipHash128 h = base::siphash13_128({0, key}, path);
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

// The slot that pair `d` sends a hash to, in a table of `entries` slots (not zero).
inline std::size_t asset_slot(const AssetHash& h, const Displacement& d, std::size_t entries) {
  std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;  // mod 2^32
  return mixed % entries;
}

template <class Entry>
const Entry* PerfectHashTable<Entry>::find(std::string_view path) const {
  if (displacements.empty() || entries.empty()) return nullptr;
  AssetHash h = asset_hash(key, path);
  const Displacement& d = displacements[h.g % displacements.size()];
  const Entry& e = entries[asset_slot(h, d, entries.size())];
  return e.path == path ? &e : nullptr;
}

class AssetStore {
 public:
  // Holds nothing.
  AssetStore() = default;
  AssetStore(PerfectHashTable<AssetEntry> entries, std::span<const ScriptHash> script_hashes,
             PerfectHashTable<PageScriptHashes> page_hashes)
      : entries_(entries), script_hashes_(script_hashes), page_hashes_(page_hashes) {}

  // The file's bytes: a file kept as it is comes as a view of the store's data (valid while
  // that data lives: for the embedded store, the whole run), a compressed one decoded anew.
  // Nothing for a path the store does not hold and for an entry whose data does not give
  // exactly its recorded length (a stream that is corrupt, cut short or of another length).
  std::optional<base::Bytes> get(std::string_view path) const;
  // The sources of every script of the store, then those that belong to the page alone.
  std::vector<ScriptHash> hashes_for_page(std::string_view path) const;

  // The entry stored under the path, without decoding it.
  const AssetEntry* find(std::string_view path) const { return entries_.find(path); }
  const PerfectHashTable<AssetEntry>& entries() const { return entries_; }
  std::span<const ScriptHash> script_hashes() const { return script_hashes_; }
  const PerfectHashTable<PageScriptHashes>& page_hashes() const { return page_hashes_; }

 private:
  PerfectHashTable<AssetEntry> entries_;
  std::span<const ScriptHash> script_hashes_;
  PerfectHashTable<PageScriptHashes> page_hashes_;
};

// One Brotli stream decoded whole; nothing when it is corrupt or cut short.
std::optional<std::string> brotli_decode(std::string_view stream);
// One Brotli stream of a known length decoded in one call into a buffer of that length;
// nothing when it is corrupt, cut short, or expands to any other length.
std::optional<base::Bytes> brotli_decode(std::string_view stream, std::size_t size);

// The store compiled into this launcher from its front-end folder (generated at build time;
// defined only in targets that link ubo_assets).
AssetStore embedded_asset_store();

}  // namespace ubo::manifest
