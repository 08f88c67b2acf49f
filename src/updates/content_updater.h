// The content road of one channel (the global content or a game's pack): the signed manifest
// fetched, verified over the exact bytes received and held to the channel's own files, with
// the two freshness gates (a newer launcher demanded; global content older than this build);
// the check of what bringing the channel up to date would do; and the staging of every blob
// it needs, Brotli first, verified by digest, resumable across pauses.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updates/content_manifest.h"
#include "updates/download.h"
#include "updates/receipts.h"
#include "updates/records.h"
#include "updates/sync_plan.h"
#include "updates/sync_progress.h"
#include "updates/update_seams.h"

namespace ubo::updates {

// Test seams of the content road; the program passes none.
struct ContentSeams {
  DownloadSeams download;  // .net also serves the manifest requests
  // "https://{host}/" of the update server; empty: this build's update_origin().
  std::string origin;
  // Base64 of the minisign public-key file; empty: the built-in key.
  std::string pubkey;
  // The build time compared with a content manifest's; unset: build_time_utc().
  std::optional<std::optional<std::string>> build_time;
  // The running launcher's version; empty: the build's app_version().
  std::string launcher_version;
  // Where "ubo-update" lies; empty: the system's temporary folder.
  std::filesystem::path temp_dir;
  // The "[content]" and "[pack …]" lines; empty: standard error.
  std::function<void(std::string_view)> console;
};

// The content road's seams from the update seams (null: none): origin, CA and key.
ContentSeams content_seams(const UpdateSeams* seams);

// One "[content]" or "[pack …]" line to the seams' console, else standard error.
void content_console_line(const ContentSeams& seams, std::string_view line);

// The seams' launcher version, else the build's.
std::string running_launcher_version(const ContentSeams& seams);
// staging_dir of the channel under the seams' temporary folder, else the system's.
std::filesystem::path channel_staging_dir(const SyncChannel& channel, const ContentSeams& seams);

// The staging folder and the "ubo-update" folder holding it are made when missing and must
// be real folders of this user that no one else can write in: staged files are checked and
// then applied, so no one may swap one between the two. Fails naming the folder.
Status ensure_private_staging(const std::filesystem::path& staging);
// The same checks on what exists of the two folders, creating nothing.
Status check_private_staging(const std::filesystem::path& staging);

// Whether content is older than this build (predates_build with the seams' build time);
// when it is, the "[content] refusing downgrade: …" line is written.
bool refuse_older_content(const ContentManifest& manifest, const ContentSeams& seams);

// The installed version when the manifest's is lower than the one the channel's receipt
// names (a genuine older manifest replayed by the channel), with the line "{prefix}
// refusing downgrade: live v{} is older than the installed v{}" written; none otherwise.
std::optional<std::string> refuse_older_than_installed(const ContentManifest& manifest,
                                                       const std::optional<ContentReceipt>& receipt,
                                                       const SyncChannel& channel,
                                                       const ContentSeams& seams);

inline constexpr std::chrono::seconds manifest_request_timeout{20};
inline constexpr std::chrono::seconds signature_request_timeout{10};
// The most a manifest and its signature file may hold.
inline constexpr std::uint64_t manifest_max_bytes = 16 * 1024 * 1024;
inline constexpr std::uint64_t signature_max_bytes = 64 * 1024;

// The manifest and signature addresses: "{origin}content/manifest.json[.sig]", or for a pack
// "{base}manifest.json?{query}" and "{base}manifest.json.sig?{query}".
std::string manifest_url(const SyncChannel& channel, const ContentSeams& seams = {});
std::string manifest_signature_url(const SyncChannel& channel, const ContentSeams& seams = {});

// The manifest, then (only when it arrived with a 2xx) its signature; the signature checked
// over the bytes as received before anything parses them; the channel's path rules.
Result<ContentManifest> fetch_manifest(const SyncChannel& channel, const ContentSeams& seams = {});

// fetch_manifest and the minimum launcher version; none (with the "refusing downgrade" line)
// for global content older than this build. Packs are never refused as older.
Result<std::optional<ContentManifest>> fetch_checked_manifest(const SyncChannel& channel,
                                                              const ContentSeams& seams = {});

// For a channel with nothing to do: writes a fresh receipt when there is none, when its
// version differs from the manifest's, or when the plan found it stale; a failed write is
// dropped.
void refresh_stale_receipt(const ContentManifest& manifest,
                           const std::filesystem::path& resource_dir, const SyncChannel& channel,
                           const std::optional<ContentReceipt>& receipt, const SyncPlan& plan);

// What bringing the channel up to date would do; none when it is current (the receipt then
// rewritten if it no longer describes the installed state, unless an apply or a settle holds
// the folder; a failed write is dropped) or when the manifest is refused as older.
Result<std::optional<ContentCheck>> check_channel(const std::filesystem::path& resource_dir,
                                                  const SyncChannel& channel,
                                                  const ContentSeams& seams = {});

// Fills the channel's staging folder with every planned blob; the staged version, or none
// when paused by the cancel flag or refused as older. Progress goes to `progress`. No blob
// is taken past its declared size (brSize, size); a plain blob is checked by the digest
// computed while it arrived, and one that was continued from bytes kept before and fails it
// is fetched once more from its first byte before the mismatch is reported.
Result<std::optional<std::string>> stage_channel(const ProgressSink& progress,
                                                 const std::filesystem::path& resource_dir,
                                                 const SyncChannel& channel,
                                                 const std::atomic<bool>& cancel,
                                                 const ContentSeams& seams = {});

}  // namespace ubo::updates
