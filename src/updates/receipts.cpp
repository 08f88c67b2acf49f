/*
 * Turns an applied manifest and the files on disk into a JSON receipt for each channel, and reads
 * receipts back to tell which pack files are missing. build_receipt only fills a value;
 * write_receipt stores it under the name that load_receipt derives from the same channel. Paths
 * listed in a manifest or receipt are resolved by manifest_target before file_facts looks at the
 * disk.
 */
#include "updates/receipts.h"

#include <algorithm>
#include <vector>

#include "base/fs.h"
#include "base/parallel.h"
#include "updates/content_manifest.h"
#include "updates/pack_links.h"

namespace ubo::updates {

// The pointer only selects the overload and is never read. The record is built once, on the first
// call, and shared by later ones.
const json::Record<ReceiptEntry>& json_record(const ReceiptEntry*) {
  static const auto record = [] {
    json::Record<ReceiptEntry> r("ReceiptEntry");
    r.required("sha256", &ReceiptEntry::sha256)
        .required("size", &ReceiptEntry::size)
        .required("mtime", &ReceiptEntry::mtime);
    return r;
  }();
  return record;
}

const json::Record<ContentReceipt>& json_record(const ContentReceipt*) {
  static const auto record = [] {
    json::Record<ContentReceipt> r("ContentReceipt");
    // The two optional fields differ when absent: source_built_at is written as null,
    // managed_roots is left out.
    r.required("version", &ContentReceipt::version)
        .optional("source_built_at", &ContentReceipt::source_built_at, json::Absent::write_null)
        .required("files", &ContentReceipt::files)
        .optional("managed_roots", &ContentReceipt::managed_roots, json::Absent::omit);
    return r;
  }();
  return record;
}

const json::Record<PackStatus>& json_record(const PackStatus*) {
  static const auto record = [] {
    json::Record<PackStatus> r("PackStatus");
    // For a pack without a readable receipt, installed is false, version null and missing empty.
    r.required("installed", &PackStatus::installed)
        .optional("version", &PackStatus::version, json::Absent::write_null)
        .required("missing", &PackStatus::missing);
    return r;
  }();
  return record;
}

std::string receipt_file_name(const SyncChannel& channel) {
  return channel.is_pack() ? ".ubo-pack-" + channel.name + ".json" : "content-state.json";
}

std::optional<std::filesystem::path> manifest_target(const std::filesystem::path& resource_dir,
                                                     std::string_view manifest_path) {
  return base::path_inside(resource_dir, manifest_path);
}

std::uint64_t mtime_seconds(const base::EntryFacts& facts) {
  const std::int64_t seconds = facts.modified_seconds();
  // The clamp must come before the cast: -1 second would otherwise become 18446744073709551615.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

FileFacts file_facts(const std::filesystem::path& file) {
  auto facts = base::entry_facts(file, base::Follow::links);
  // The default value has readable false, which tells a file that cannot be looked at from an
  // empty one, also of size 0.
  if (!facts) return {};
  return {true, facts->size, mtime_seconds(*facts)};
}

std::uint64_t file_mtime_seconds(const std::filesystem::path& file) {
  return file_facts(file).mtime;
}

std::optional<ContentReceipt> read_receipt(const std::filesystem::path& file) {
  auto text = base::read_regular_file_if_exists(file);
  if (!text || !*text) return std::nullopt;
  auto receipt = json::decode_text<ContentReceipt>(**text);
  if (!receipt) return std::nullopt;
  // An empty list becomes none, the form build_receipt produces, so that a receipt read back
  // compares equal to a built one.
  if (receipt->managed_roots && receipt->managed_roots->empty()) receipt->managed_roots.reset();
  return std::move(*receipt);
}

std::optional<ContentReceipt> load_receipt(const std::filesystem::path& resource_dir,
                                           const SyncChannel& channel) {
  return read_receipt(resource_dir / receipt_file_name(channel));
}

ContentReceipt build_receipt(const ContentManifest& manifest,
                             const std::filesystem::path& resource_dir, const SyncChannel& channel,
                             const KnownTimes& known) {
  ContentReceipt receipt;
  receipt.version = manifest.version;
  receipt.source_built_at = manifest.source_built_at;
  // Each installed file's time, looked at a few at once: on a disk that has to read them, as
  // many reads at once.
  std::vector<std::uint64_t> mtimes(manifest.files.size());
  // Indices into manifest.files of the paths that `known` lacks; only these cost a look at the
  // disk.
  std::vector<std::size_t> unknown;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (auto time = known.find(manifest.files[i].path); time != known.end())
      mtimes[i] = time->second;
    else
      unknown.push_back(i);
  }
  // Each step writes its own element of mtimes, which is already at full size, so the steps need
  // no lock. A path without a target keeps the time 0.
  base::in_parallel(unknown.size(), base::file_steps_at_once, [&](std::size_t k) {
    const std::size_t i = unknown[k];
    if (const auto target = manifest_target(resource_dir, manifest.files[i].path))
      mtimes[i] = file_mtime_seconds(*target);
  });
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const ManifestFile& file = manifest.files[i];
    // Digest and size come from the manifest, not from the file on disk; only the time describes
    // the installed file. Should a path occur twice, the later entry wins.
    receipt.files[file.path] = ReceiptEntry{file.sha256, file.size, mtimes[i]};
  }
  // The content channel's receipt never records managed roots, even when its manifest has some.
  if (channel.is_pack() && !manifest.managed_roots.empty())
    receipt.managed_roots = manifest.managed_roots;
  return receipt;
}

Status write_receipt(const std::filesystem::path& resource_dir, const SyncChannel& channel,
                     const ContentReceipt& receipt) {
  return base::replace_file_atomically(resource_dir / receipt_file_name(channel),
                                       json::encode_pretty(receipt));
}

// Compares the length alone: with an entry size of 10, a file of 10 other bytes counts as present
// and one of 9 as missing. A path that would leave the resource folder counts as missing too.
bool pack_file_missing(const std::filesystem::path& resource_dir, std::string_view path,
                       const ReceiptEntry& entry) {
  const auto target = manifest_target(resource_dir, path);
  if (!target) return true;
  const FileFacts facts = file_facts(*target);
  return !facts.readable || facts.size != entry.size;
}

namespace {

// Here the channel serves only to name the receipt file, so the link needs no location.
SyncChannel pack_channel(std::string_view game) {
  return SyncChannel::pack(PackLink{std::string(game), "", ""});
}

}  // namespace

Result<PackStatus> pack_status(const std::filesystem::path& resource_dir, std::string_view game) {
  if (!is_known_pack(game)) return fail("unknown pack: {}", game);
  auto receipt = load_receipt(resource_dir, pack_channel(game));
  // A receipt that is absent or does not decode means "not installed", not an error; the only
  // error is an unknown game.
  if (!receipt) return PackStatus{};
  PackStatus status{true, receipt->version, {}};
  for (const auto& [path, entry] : receipt->files)
    if (pack_file_missing(resource_dir, path, entry)) status.missing.push_back(path);
  std::sort(status.missing.begin(), status.missing.end());
  return status;
}

// Reads the receipt without looking at the pack's files, so a result does not mean that they are
// still there.
std::optional<PackReceiptInfo> load_pack_receipt_info(const std::filesystem::path& resource_dir,
                                                      std::string_view game) {
  const SyncChannel channel = pack_channel(game);
  auto receipt = load_receipt(resource_dir, channel);
  if (!receipt) return std::nullopt;
  return PackReceiptInfo{std::string(game), receipt->version,
                         resource_dir / receipt_file_name(channel)};
}

}  // namespace ubo::updates
