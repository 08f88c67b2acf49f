/*
 * Decides what a channel downloads and deletes, and provides the staging helpers around that
 * decision. Planning first gives each manifest entry a verdict from the receipt and file facts,
 * then settles the doubtful ones by digest in parallel, and finally builds the downloads and
 * removals in sequence. The staging helpers name blobs by digest: a plain blob, a ".br" form and
 * ".partial" forms of both. The check answer is then condensed from a finished plan and a staged
 * byte count.
 */
#include "updates/sync_plan.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <unordered_set>

#include "base/digest.h"
#include "base/fs.h"
#include "base/parallel.h"
#include "base/text.h"
#include "platform/process/affinity.h"
#include "updates/content_manifest.h"
#include "updates/pack_links.h"

namespace ubo::updates {

namespace {

// A manifest path that yields no target gets default facts, so callers need no separate branch for
// it.
FileFacts facts_of(const std::optional<std::filesystem::path>& file) {
  return file ? file_facts(*file) : FileFacts{};
}

// For the content channel the blob base is already the full prefix. For a pack it is joined to the
// link: link base "P/", blob base "b/", digest "ab" and query "k=1" give "P/b/ab?k=1".
std::string blob_url(const SyncChannel& channel, const std::string& base,
                     const std::string& digest) {
  if (!channel.link) return fmt::format("{}{}", base, digest);
  return fmt::format("{}{}{}?{}", channel.link->base, base, digest, channel.link->query);
}

}  // namespace

// Removals are compared with manifest paths as text, so separators must agree: "a\b.txt" below the
// resource folder becomes "a/b.txt".
std::string slash_form(const std::filesystem::path& path,
                       const std::filesystem::path& resource_dir) {
  std::filesystem::path rel =
      base::is_below(path, resource_dir) ? path.lexically_relative(resource_dir) : path;
  std::string text = base::utf8_lossy(rel.string());
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

bool passes_through_link(const std::filesystem::path& resource_dir,
                         const std::filesystem::path& target) {
  // A target outside the resource folder counts as passing through a link, so the removal step
  // skips it.
  if (!base::is_below(target, resource_dir)) return true;
  std::filesystem::path at = resource_dir;
  const auto rel = target.lexically_relative(resource_dir);
  // Stopping before the last component leaves the target itself untested: for a/b/c only a and a/b
  // are examined. Callers that care about the target test it themselves.
  auto last = std::prev(rel.end());
  for (auto it = rel.begin(); it != last; ++it) {
    at /= *it;
    if (base::file_kind(at, base::Follow::no_links) == base::FileKind::link) return true;
  }
  return false;
}

Result<bool> file_matches_sha256(const std::filesystem::path& file, std::string_view expected) {
  UBO_ASSIGN_OR_RETURN(auto digest, base::sha256_file(file));
  return base::hex_lower(digest) == expected;
}

SyncPlan plan_sync(const ContentManifest& manifest, const std::filesystem::path& resource_dir,
                   const std::optional<ContentReceipt>& receipt, const SyncChannel& channel) {
  SyncPlan plan;
  plan.version = manifest.version;
  // A missing receipt is stale from the start; with a receipt, the flag is raised further down
  // when a digest shows that a file is current although the receipt did not vouch for it.
  plan.receipt_stale = !receipt;
  std::unordered_set<std::string> listed;
  const std::size_t n = manifest.files.size();
  // 0: planned, 1: current, 2: current once its digest matches.
  std::vector<char> verdict(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const ManifestFile& f = manifest.files[i];
    listed.insert(f.path);
    const auto target = manifest_target(resource_dir, f.path);
    const FileFacts facts = facts_of(target);
    if (!receipt) {
      // Without a receipt, a readable file of the right size is accepted with no digest, so
      // different content of equal length is not noticed here.
      verdict[i] = facts.readable && facts.size == f.size ? 1 : 0;
      continue;
    }
    auto entry = receipt->files.find(f.path);
    // The receipt vouches for a file only if its digest equals the manifest's and the size and
    // time on disk are those it recorded. A file that was merely touched fails the time test and
    // goes on to be hashed; one whose size differs from the manifest's is planned without hashing.
    if (entry != receipt->files.end() && entry->second.sha256 == f.sha256 && facts.readable &&
        facts.size == entry->second.size && facts.mtime == entry->second.mtime)
      verdict[i] = 1;
    else if (facts.readable && facts.size == f.size)
      verdict[i] = 2;
  }
  std::vector<std::size_t> to_hash;
  for (std::size_t i = 0; i < n; ++i)
    if (verdict[i] == 2) to_hash.push_back(i);
  // Each worker writes only its own element. This must stay a vector of char: vector<bool> packs
  // several elements into one word, and parallel writes to neighbours would race.
  std::vector<char> matches(to_hash.size(), 0);
  base::in_parallel(to_hash.size(), platform::usable_processors(), [&](std::size_t k) {
    const ManifestFile& f = manifest.files[to_hash[k]];
    auto result = file_matches_sha256(*manifest_target(resource_dir, f.path), f.sha256);
    // A file that cannot be hashed counts as a mismatch and is therefore downloaded.
    matches[k] = result.ok() && *result;
  });
  for (std::size_t k = 0; k < to_hash.size(); ++k) {
    verdict[to_hash[k]] = matches[k] ? 1 : 0;
    if (matches[k]) plan.receipt_stale = true;
  }
  // This pass is sequential over the manifest, so the download order does not depend on which
  // digest finished first.
  for (std::size_t i = 0; i < n; ++i) {
    if (verdict[i] == 1) continue;
    const ManifestFile& f = manifest.files[i];
    PlannedFile p{f.path,       f.sha256, f.size, blob_url(channel, manifest.blob_base, f.sha256),
                  std::nullopt, f.br_size};
    if (manifest.br_blob_base && f.br_size)
      p.br_url = blob_url(channel, *manifest.br_blob_base, f.sha256);
    plan.total_download_bytes += p.download_size();
    plan.downloads.push_back(std::move(p));
  }

  std::vector<std::string> protected_roots;
  // The content channel's managed roots may overlap folders that packs fill. Both the built-in
  // pack roots and those recorded in pack receipts are spared, since pack files are not in the
  // content manifest and would otherwise look like leftovers. A pack's own plan spares only the
  // files its manifest lists.
  if (!channel.is_pack()) {
    for (const auto& pack : known_packs()) {
      for (auto root : pack.roots) protected_roots.emplace_back(root);
      auto pack_receipt =
          read_receipt(resource_dir / (".ubo-pack-" + std::string(pack.game) + ".json"));
      if (pack_receipt && pack_receipt->managed_roots)
        for (const auto& root : *pack_receipt->managed_roots) protected_roots.push_back(root);
    }
  }
  auto spared = [&](const std::string& path) {
    if (listed.count(path)) return true;
    for (const auto& root : protected_roots)
      if (path_under_root(root, path)) return true;
    return false;
  };
  for (const auto& root : manifest.managed_roots) {
    // A trailing "/" marks a folder whose contents are managed: "data/" is looked up as "data" and
    // walked. Without it the root names a single file.
    const bool folder_root = !root.empty() && root.back() == '/';
    const auto local =
        manifest_target(resource_dir, folder_root ? root.substr(0, root.size() - 1) : root);
    if (!local || passes_through_link(resource_dir, *local)) continue;
    if (folder_root) {
      // A folder root that is itself a link is not walked.
      if (base::file_kind(*local, base::Follow::no_links) == base::FileKind::link) continue;
      auto files = walk_files(*local);
      // A folder that is absent or cannot be walked contributes no removals, and the other roots
      // are still handled.
      if (!files) continue;
      for (const auto& file : *files) {
        std::string r = slash_form(file, resource_dir);
        if (!spared(r)) plan.removals.push_back(std::move(r));
      }
    } else if (facts_of(local).readable && !spared(root)) {
      plan.removals.push_back(root);
    }
  }
  return plan;
}

std::filesystem::path staging_dir(const SyncChannel& channel) {
  return staging_dir(channel, base::temporary_folder());
}

std::filesystem::path staging_dir(const SyncChannel& channel,
                                  const std::filesystem::path& temp_dir) {
  return temp_dir / "ubo-update" /
         (channel.is_pack() ? "pack-" + channel.name : std::string("content"));
}

// Counts by length alone; no digest is computed here. Each download is credited once, for the most
// complete form found, so leftovers of several forms do not add up beyond its download size.
std::uint64_t staged_bytes(const std::filesystem::path& staging,
                           const std::vector<PlannedFile>& downloads) {
  auto length = [](const std::filesystem::path& p) -> std::optional<std::uint64_t> {
    auto facts = base::entry_facts(p, base::Follow::links);
    if (!facts || facts->kind != base::FileKind::regular) return std::nullopt;
    return facts->size;
  };
  std::uint64_t total = 0;
  for (const auto& d : downloads) {
    // An absent length never equals a number, so a missing blob fails this test. A complete plain
    // blob of 1000 bytes with a Brotli size of 300 counts as 300, to match the plan's total.
    if (length(staging / d.sha256) == d.size) {
      total += d.download_size();
    } else if (d.br_size && length(staging / (d.sha256 + ".br")) == *d.br_size) {
      total += *d.br_size;
    } else {
      const std::uint64_t partial = length(staging / (d.sha256 + ".partial")).value_or(0) +
                                    length(staging / (d.sha256 + ".br.partial")).value_or(0);
      // The cap keeps the sum within the planned total: partial files of 250 and 100 bytes for a
      // 300-byte download count as 300.
      total += std::min(partial, d.download_size());
    }
  }
  return total;
}

Status unpack_brotli_blob(const std::filesystem::path& blob,
                          const std::filesystem::path& destination, std::string_view expected,
                          std::uint64_t size) {
  auto in = base::open_regular_file(blob);
  if (!in) return fail("open br: {}", in.error().text());
  // Unpacked beside the blob's name and renamed onto it once the digest holds, so that the
  // name never stands for a blob that was cut off or is wrong; a link there is replaced, never
  // written through.
  auto out = base::AtomicFile::open(
      destination, {.link = base::LinkAtTarget::replaced, .bits = base::ReplacedBits::ignored});
  if (!out) return fail("create decompressed: {}", out.error());
  // The owning pointer releases the decoder on each early return below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  std::vector<char> input(8192), output(8192);
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = nullptr;
  // The blob's digest as it is written: it is never read back.
  base::Sha256 digest;
  std::uint64_t written = 0;
  while (result != BROTLI_DECODER_RESULT_SUCCESS) {
    // Input is refilled only when the decoder has used up the last chunk. When it stops because
    // the output buffer is full, the unread input stays in place and the next round continues from
    // next_in.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      auto read = in->read(input.data(), input.size());
      if (!read) return fail("brotli decompress: {}", read.error().text());
      available_in = *read;
      if (available_in == 0) return fail("brotli decompress: {}", "unexpected end of stream");
      next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    }
    std::size_t available_out = output.size();
    auto* next_out = reinterpret_cast<std::uint8_t*>(output.data());
    result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    if (result == BROTLI_DECODER_RESULT_ERROR)
      return fail("brotli decompress: {}",
                  BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    // The check below keeps written at or below size, so the subtraction cannot wrap. With size
    // 10000 and 8192 bytes written, 1808 remain, and a chunk of 1809 is refused whole.
    const std::string_view produced(output.data(), output.size() - available_out);
    // A small stream can expand without end: nothing past the declared size is written.
    if (produced.size() > size - written) return Error{more_data_than_declared(size)};
    if (auto put = out->write(produced); !put) return fail("brotli decompress: {}", put.error());
    digest.update(produced);
    written += produced.size();
  }
  // This also catches a stream that ends cleanly but short of the declared size, which the loop
  // lets through.
  if (base::hex_lower(digest.finish()) != expected) return fail("sha256 mismatch after decompress");
  // Staged blobs are checked again before an apply, which makes its own files durable.
  if (auto kept = out->commit(base::Sync::skip); !kept)
    return fail("create decompressed: {}", kept.error());
  return {};
}

const json::Record<ContentCheck>& json_record(const ContentCheck*) {
  static const auto record = [] {
    json::Record<ContentCheck> r("ContentCheck");
    r.required("version", &ContentCheck::version)
        .required("notes", &ContentCheck::notes)
        .required("downloadCount", &ContentCheck::download_count)
        .required("removeCount", &ContentCheck::remove_count)
        .required("totalDownloadBytes", &ContentCheck::total_download_bytes)
        .required("stagedBytes", &ContentCheck::staged_bytes)
        .required("hasBinaryChanges", &ContentCheck::has_binary_changes);
    return r;
  }();
  return record;
}

ContentCheck content_check(const ContentManifest& manifest, const SyncPlan& plan,
                           std::uint64_t staged) {
  // The values are matched to the fields by position, and several share one type, so reordering
  // the struct's fields could swap numbers without an error.
  ContentCheck check{manifest.version,
                     manifest.notes,
                     plan.downloads.size(),
                     plan.removals.size(),
                     plan.total_download_bytes,
                     staged,
                     false};
  // Only downloads are looked at; removing a binary does not set the flag.
  for (const auto& d : plan.downloads)
    if (d.path.ends_with(".exe") || d.path.ends_with(".dll")) check.has_binary_changes = true;
  return check;
}

}  // namespace ubo::updates
