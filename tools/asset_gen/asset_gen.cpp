#include "asset_gen.h"

#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

#include "base/base64.h"
#include "base/digest.h"
#include "base/fs.h"

namespace ubo::tools {

namespace fs = std::filesystem;

namespace {

struct SourceFile {
  std::string path;  // the key
  std::string bytes;
};

Result<std::vector<SourceFile>> walk(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) return fail("{} is not a folder", dist.string());
  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(dist, fs::directory_options::none, ec);
  if (ec) return fail("walk {} failed: {}", dist.string(), ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail("walk {} failed: {}", dist.string(), ec.message());
    // A link to a folder is not entered (the iterator does not follow it) and not a file.
    if (!it->is_regular_file(ec)) continue;
    auto bytes = base::read_file_if_exists(it->path());
    if (!bytes) return fail("read {} failed: {}", it->path().string(), bytes.error());
    if (!*bytes) return fail("read {} failed: the file went away", it->path().string());
    files.push_back(
        {"/" + it->path().lexically_relative(dist).generic_string(), std::move(**bytes)});
  }
  if (ec) return fail("walk {} failed: {}", dist.string(), ec.message());
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

Result<std::string> compress(std::string_view bytes, int quality) {
  std::size_t size = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(bytes.size()), 64);
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, asset_brotli_window_bits, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return Error{"brotli compression failed"};
  out.resize(size);
  return out;
}

// Runs job(i) for every i below n on up to `threads` threads.
template <class Job>
void parallel_for(std::size_t n, unsigned threads, Job job) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, n));
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) job(i);
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
}

std::string sha256(std::string_view bytes) {
  const auto digest = base::sha256(bytes);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

bool is_script(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

bool less_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end(),
                                [&](char x, char y) { return lower(x) == lower(y); });
  if (ia == a.end() || ib == b.end()) return a.size() != b.size() ? a.size() < b.size() : a < b;
  return static_cast<unsigned char>(lower(*ia)) < static_cast<unsigned char>(lower(*ib));
}

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

struct Layout {
  std::uint64_t key = 0;
  std::vector<manifest::Displacement> displacements;
  std::vector<std::size_t> slot_of;  // by input index
};

// Hash, displace and compress: the paths fall into ceil(n / 5) buckets by g; the fullest
// buckets are placed first, each with the first pair (d1, d2) that sends all its paths to
// free slots. A bucket that finds no pair makes the search start over with the next key.
std::optional<Layout> try_layout(std::uint64_t key,
                                 const std::vector<manifest::AssetHash>& hashes) {
  const std::size_t n = hashes.size();
  const std::size_t pairs = (n + 4) / 5;
  std::vector<std::vector<std::size_t>> buckets(pairs);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % pairs].push_back(i);
  std::vector<std::size_t> order(pairs);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  Layout layout{key, std::vector<manifest::Displacement>(pairs), std::vector<std::size_t>(n)};
  std::vector<bool> taken(n);
  std::vector<std::size_t> slots;
  for (std::size_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) break;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        manifest::Displacement d{d1, d2};
        slots.clear();
        bool fits = true;
        for (std::size_t i : members) {
          std::size_t s = manifest::asset_slot(hashes[i], d, n);
          if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
            fits = false;
            break;
          }
          slots.push_back(s);
        }
        if (!fits) continue;
        for (std::size_t k = 0; k < members.size(); ++k) {
          taken[slots[k]] = true;
          layout.slot_of[members[k]] = slots[k];
        }
        layout.displacements[b] = d;
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return layout;
}

Result<Layout> find_layout(const std::vector<SourceFile>& files) {
  constexpr int attempts = 256;
  std::uint64_t state = asset_key_seed;
  std::vector<manifest::AssetHash> hashes(files.size());
  for (int a = 0; a < attempts; ++a) {
    std::uint64_t key = splitmix64(state);
    for (std::size_t i = 0; i < files.size(); ++i)
      hashes[i] = manifest::asset_hash(key, files[i].path);
    if (auto layout = try_layout(key, hashes)) return std::move(*layout);
  }
  return fail("no perfect hash found for {} files after {} keys", files.size(), attempts);
}

// A C++ string literal of any bytes: every byte outside a plain set is an octal escape,
// which never runs into the next character.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '.' || c == '-' || c == '_' || c == ' ' || c == '\'' ||
                 c == '+' || c == '=' || c == ':';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  out += '"';
  return out;
}

Status write_if_changed(const fs::path& file, std::string_view bytes) {
  auto old = base::read_file_if_exists(file);
  if (old && *old && **old == bytes) return {};
  return base::replace_file_atomically(file, bytes);
}

}  // namespace

Result<GeneratedStore> build_asset_tables(const fs::path& dist, const AssetGenOptions& options) {
  auto files = walk(dist);
  if (!files) return std::move(files).take_error();
  if (std::none_of(files->begin(), files->end(),
                   [](const SourceFile& f) { return f.path == "/index.html"; }))
    return fail("{} has no index.html", dist.string());

  std::vector<std::string> streams(files->size());
  std::vector<std::string> errors(files->size());
  parallel_for(files->size(), options.threads, [&](std::size_t i) {
    auto stream = compress((*files)[i].bytes, options.quality);
    if (stream)
      streams[i] = std::move(*stream);
    else
      errors[i] = fmt::format("compress {} failed: {}", (*files)[i].path, stream.error());
  });
  for (const auto& e : errors)
    if (!e.empty()) return Error{e};

  auto layout = find_layout(*files);
  if (!layout) return std::move(layout).take_error();

  GeneratedStore out;
  out.key = layout->key;
  out.displacements = std::move(layout->displacements);

  std::vector<const SourceFile*> scripts;
  for (const auto& f : *files)
    if (is_script(f.path)) scripts.push_back(&f);
  std::sort(scripts.begin(), scripts.end(), [](const SourceFile* a, const SourceFile* b) {
    return less_ignoring_case(a->path, b->path);
  });
  for (const SourceFile* f : scripts)
    out.script_sources.push_back("'sha256-" + base::base64_encode(sha256(f->bytes)) + "'");

  // The files' bytes move into the entries that keep them as they are.
  out.entries.resize(files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    SourceFile& f = (*files)[i];
    out.expanded_bytes += f.bytes.size();
    GeneratedEntry& e = out.entries[layout->slot_of[i]];
    e.path = f.path;
    e.size = f.bytes.size();
    // A stream no smaller than the file buys nothing but a decode on every request.
    if (streams[i].size() >= f.bytes.size()) {
      e.data = std::move(f.bytes);
      e.encoding = manifest::AssetEncoding::stored;
    } else {
      e.data = std::move(streams[i]);
      e.encoding = manifest::AssetEncoding::brotli;
    }
  }
  return out;
}

Status write_asset_sources(const GeneratedStore& store, const fs::path& cpp_file,
                           const fs::path& blob_file) {
  std::string blob;
  for (const auto& e : store.entries) blob += e.data;

  // The assembler reads the blob's name as a string of its own, inside a C++ literal.
  std::string asm_name = literal(literal(fs::absolute(blob_file).string()));
  asm_name = asm_name.substr(1, asm_name.size() - 2);
  std::string cpp;
  cpp += "// Generated from the front-end folder by ubo_asset_gen: do not edit.\n";
  cpp += "#include \"manifest/asset_store.h\"\n\n";
  // The digest keeps a compiler cache from handing back an object built over other bytes.
  cpp += fmt::format(
      "asm(\".pushsection .rodata.ubo_assets,\\\"a\\\"\\n\"\n"
      "    \".globl ubo_asset_blob\\n\"\n"
      "    \".hidden ubo_asset_blob\\n\"\n"
      "    \".balign 16\\n\"\n"
      "    \"ubo_asset_blob:\\n\"\n"
      "    \".incbin {}\\n\"\n"
      "    \".popsection\\n\"\n"
      "    \"/* sha256 {} */\");\n\n",
      asm_name, base::sha256_hex(blob));
  cpp += fmt::format(
      "extern \"C\" __attribute__((visibility(\"hidden\"))) const char ubo_asset_blob[{}];\n\n",
      std::max<std::size_t>(blob.size(), 1));
  cpp += "namespace {\n\n";
  cpp += "using namespace ubo::manifest;\n";
  cpp += "constexpr AssetEncoding brotli = AssetEncoding::brotli;\n";
  cpp += "constexpr AssetEncoding stored = AssetEncoding::stored;\n\n";
  cpp += fmt::format("constexpr std::uint64_t key = {:#x}ULL;\n\n", store.key);

  cpp += "constinit const Displacement displacements[] = {\n";
  for (const auto& d : store.displacements) cpp += fmt::format("    {{{}u, {}u}},\n", d.d1, d.d2);
  cpp += "};\n\n";

  cpp += "constinit const AssetEntry entries[] = {\n";
  std::size_t offset = 0, stored = 0;
  for (const auto& e : store.entries) {
    cpp += fmt::format(
        "    {{std::string_view({}, {}), std::string_view(ubo_asset_blob + {}, {}), {}u, {}}},\n",
        literal(e.path), e.path.size(), offset, e.data.size(), e.size,
        e.encoding == manifest::AssetEncoding::stored ? "stored" : "brotli");
    offset += e.data.size();
    if (e.encoding == manifest::AssetEncoding::stored) ++stored;
  }
  cpp += "};\n\n";

  if (!store.script_sources.empty()) {
    cpp += "constinit const ScriptHash script_hashes[] = {\n";
    for (const auto& s : store.script_sources)
      cpp += fmt::format("    {{CspDirective::script, {}}},\n", literal(s));
    cpp += "};\n\n";
  }
  cpp += "}  // namespace\n\n";
  cpp += fmt::format(
      "// {} files ({} kept as they are), {} bytes of data expanding to {} bytes.\n"
      "AssetStore ubo::manifest::embedded_asset_store() {{\n"
      "  return AssetStore({{key, displacements, entries}}, {}, {{key, {{}}, {{}}}});\n"
      "}}\n",
      store.entries.size(), stored, blob.size(), store.expanded_bytes,
      store.script_sources.empty() ? "{}" : "script_hashes");

  if (auto st = write_if_changed(blob_file, blob); !st) return st;
  return write_if_changed(cpp_file, cpp);
}

AssetStoreView view_of(const GeneratedStore& tables) {
  AssetStoreView v;
  for (const auto& e : tables.entries) v.entries.push_back({e.path, e.data, e.size, e.encoding});
  for (const auto& s : tables.script_sources)
    v.scripts.push_back({manifest::CspDirective::script, s});
  v.store = manifest::AssetStore({tables.key, tables.displacements, v.entries}, v.scripts,
                                 {tables.key, {}, {}});
  return v;
}

}  // namespace ubo::tools
