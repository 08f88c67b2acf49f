/*
 * Brings one channel from its published manifest to a staging folder that holds the blobs its plan
 * asks for. Checking and staging take the same road: fetch and verify the manifest, apply the age
 * gates, load the receipt, plan; the check then sums up the plan, while staging works through its
 * downloads in order. An empty optional means a refusal, a pause or nothing to do, and an error
 * means failure. What lies in the staging folder, named by digest, is the state that carries over
 * from one run to the next.
 */
#include "updates/content_updater.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "base/fs.h"
#include "base/text.h"
#include "manifest/app_manifest.h"
#include "platform/system/private_folder.h"
#include "updates/apply.h"
#include "updates/build_manifest.h"
#include "updates/built_in.h"
#include "updates/net_get.h"
#include "updates/pack_links.h"
#include "updates/receipts.h"
#include "updates/signatures.h"
#include "updates/versions.h"

namespace ubo::updates {

namespace {

// The address builders append "content/…" directly, so an origin given here has to end in a slash.
std::string origin_of(const ContentSeams& seams) {
  return seams.origin.empty() ? update_origin() : seams.origin;
}

// A failed removal may be dropped: a blob left behind is hashed again before stage_file counts it,
// and a leftover .br still has to unpack to the expected digest.
void remove_quietly(const std::filesystem::path& path) {
  (void)base::remove_entry_or_empty_folder(path);
}

// The manifest's time that the downgrade gate compares: sourceBuiltAt, else pubDate.
const std::string& manifest_time(const ContentManifest& manifest) {
  // The reference points into the manifest, so it must not outlive it.
  return manifest.source_built_at ? *manifest.source_built_at : manifest.pub_date;
}

}  // namespace

ContentSeams content_seams(const UpdateSeams* seams) {
  ContentSeams content;
  if (!seams) return content;
  content.download.net = update_net_seams(seams);
  if (!seams->origin.empty()) content.origin = update_origin_of(seams);
  content.pubkey = seams->pubkey;
  return content;
}

void content_console_line(const ContentSeams& seams, std::string_view line) {
  if (seams.console) {
    seams.console(line);
    return;
  }
  // A string_view need not end in a zero byte, so the length is passed as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

std::string running_launcher_version(const ContentSeams& seams) {
  return seams.launcher_version.empty() ? std::string(manifest::app_version())
                                        : seams.launcher_version;
}

std::filesystem::path channel_staging_dir(const SyncChannel& channel, const ContentSeams& seams) {
  return seams.temp_dir.empty() ? staging_dir(channel) : staging_dir(channel, seams.temp_dir);
}

Status ensure_private_staging(const std::filesystem::path& staging) {
  // The parent comes first: whoever can write in it could rename or replace the staging folder,
  // however strict that folder's own permissions are.
  UBO_TRY(platform::ensure_private_folder(staging.parent_path()));
  return platform::ensure_private_folder(staging);
}

Status check_private_staging(const std::filesystem::path& staging) {
  for (const auto& folder : {staging.parent_path(), staging}) {
    // The walk goes from the outside in, so an absent parent also settles that there is no staging
    // folder, and absence counts as success. Links are not followed, so a link is judged as itself
    // and not as its target.
    if (base::file_kind(folder, base::Follow::no_links) == base::FileKind::absent) return {};
    UBO_TRY(platform::check_private_folder(folder));
  }
  return {};
}

bool refuse_older_content(const ContentManifest& manifest, const ContentSeams& seams) {
  // The outer optional tells whether a time was given at all, the inner one whether that time is
  // known. An outer value holding nothing therefore stands for a build without a time and does not
  // fall back to build_time_utc().
  const std::optional<std::string>& built = seams.build_time ? *seams.build_time : build_time_utc();
  if (!predates_build(manifest, built)) return false;
  content_console_line(
      seams,
      fmt::format(
          "[content] refusing downgrade: live content v{} (built {}) predates this build ({})",
          manifest.version, manifest_time(manifest), built.value_or("")));
  return true;
}

std::optional<std::string> refuse_older_than_installed(const ContentManifest& manifest,
                                                       const std::optional<ContentReceipt>& receipt,
                                                       const SyncChannel& channel,
                                                       const ContentSeams& seams) {
  // Without a receipt there is nothing to compare with, so a first install passes. With 1.4 in the
  // receipt and 1.3 live, the answer is "1.4"; the callers here test only whether there is one.
  if (!receipt || !older_than_installed(manifest.version, receipt->version)) return std::nullopt;
  content_console_line(
      seams, fmt::format("{} refusing downgrade: live v{} is older than the installed v{}",
                         pack_log_prefix(channel), manifest.version, receipt->version));
  return receipt->version;
}

std::string manifest_url(const SyncChannel& channel, const ContentSeams& seams) {
  if (channel.link)
    return fmt::format("{}manifest.json?{}", channel.link->base, channel.link->query);
  return origin_of(seams) + "content/manifest.json";
}

// Built separately and not by adding to manifest_url's result: for a pack, ".sig" must stand
// before the "?", or it would become part of the query.
std::string manifest_signature_url(const SyncChannel& channel, const ContentSeams& seams) {
  if (channel.link)
    return fmt::format("{}manifest.json.sig?{}", channel.link->base, channel.link->query);
  return origin_of(seams) + "content/manifest.json.sig";
}

Result<ContentManifest> fetch_manifest(const SyncChannel& channel, const ContentSeams& seams) {
  const NetSeams& net = seams.download.net;
  auto body =
      net_get(manifest_url(channel, seams), manifest_request_timeout, manifest_max_bytes, net);
  // The error text may contain the requested address, and a pack's address carries the link's
  // query, so queries are cut out before the text is passed on.
  if (!body)
    return Error{strip_url_queries(fmt::format("manifest fetch failed: {}", body.error()))};
  // An answer such as 404 ends here, so its error page is reported by status and never reaches the
  // signature check.
  if (body->status < 200 || body->status > 299)
    return fail("manifest fetch failed: HTTP {}", body->status);
  auto sig = net_get(manifest_signature_url(channel, seams), signature_request_timeout,
                     signature_max_bytes, net);
  if (!sig)
    return Error{strip_url_queries(fmt::format("manifest sig fetch failed: {}", sig.error()))};
  if (sig->status < 200 || sig->status > 299)
    return fail("manifest sig fetch failed: HTTP {}", sig->status);

  // Surrounding whitespace, such as a final newline, is not part of the signature. The result gets
  // a string of its own because the converted text is a temporary that ends with this statement.
  const std::string signature(base::trim_unicode(base::utf8_lossy(sig->body)));
  const SignatureVerifier verifier =
      seams.pubkey.empty() ? SignatureVerifier() : SignatureVerifier(seams.pubkey);
  UBO_TRY(verifier.verify_manifest_signature(body->body, signature));

  auto manifest = parse_manifest(body->body);
  if (!manifest) return fail("manifest parse error: {}", manifest.error());
  // A valid signature does not tell which channel a manifest belongs to, so its paths are still
  // held to this channel's rules.
  UBO_TRY(validate_pack_manifest(*manifest, channel));
  return std::move(*manifest);
}

Result<std::optional<ContentManifest>> fetch_checked_manifest(const SyncChannel& channel,
                                                              const ContentSeams& seams) {
  UBO_ASSIGN_OR_RETURN(auto manifest, fetch_manifest(channel, seams));
  // This precedes the age gate, so content that demands a newer launcher is an error for packs and
  // global content alike, not a quiet refusal.
  UBO_TRY(check_min_launcher_version(running_launcher_version(seams), manifest));
  // Packs skip the comparison with the build time; what holds them back from a downgrade is
  // refuse_older_than_installed, which the callers run once they have the receipt.
  if (channel.is_pack()) return std::optional<ContentManifest>(std::move(manifest));
  if (refuse_older_content(manifest, seams)) return std::optional<ContentManifest>();
  return std::optional<ContentManifest>(std::move(manifest));
}

void refresh_stale_receipt(const ContentManifest& manifest,
                           const std::filesystem::path& resource_dir, const SyncChannel& channel,
                           const std::optional<ContentReceipt>& receipt, const SyncPlan& plan) {
  const bool stale = !receipt || receipt->version != manifest.version || plan.receipt_stale;
  // A receipt that cannot be written is tried again by the next check.
  if (stale)
    (void)write_receipt(resource_dir, channel, build_receipt(manifest, resource_dir, channel));
}

Result<std::optional<ContentCheck>> check_channel(const std::filesystem::path& resource_dir,
                                                  const SyncChannel& channel,
                                                  const ContentSeams& seams) {
  UBO_ASSIGN_OR_RETURN(auto manifest, fetch_checked_manifest(channel, seams));
  if (!manifest) return std::optional<ContentCheck>();
  const auto receipt = load_receipt(resource_dir, channel);
  if (refuse_older_than_installed(*manifest, receipt, channel, seams))
    return std::optional<ContentCheck>();
  const SyncPlan plan = plan_sync(*manifest, resource_dir, receipt, channel);
  // Removals alone still make a check worth reporting: with no downloads and two removals the
  // caller gets a ContentCheck, not none.
  if (plan.downloads.empty() && plan.removals.empty()) {
    // Written only while no apply or settle holds the folder and the receipt is still the one
    // planned with; else the next check tries again.
    auto claim = ApplyClaim::try_now(resource_dir);
    // The attempt can fail, or succeed without getting the claim, hence the two tests. The receipt
    // is read again under the claim because an apply may have finished since the first read, and
    // the plan would then describe an older state.
    if (claim && *claim && load_receipt(resource_dir, channel) == receipt)
      refresh_stale_receipt(*manifest, resource_dir, channel, receipt, plan);
    return std::optional<ContentCheck>();
  }
  const auto staging = channel_staging_dir(channel, seams);
  return std::optional<ContentCheck>(
      content_check(*manifest, plan, staged_bytes(staging, plan.downloads)));
}

namespace {

// One planned file of a staging: finished with the bytes it counts, or ended with an outcome.
struct FileEnd {
  // When this is set the file is complete and stage_channel adds it to its sum; the outcome is
  // read only when it is empty.
  std::optional<std::uint64_t> counted;
  DownloadOutcome outcome;
};

FileEnd finished(std::uint64_t bytes) { return {bytes, {DownloadOutcome::Done{bytes}}}; }
FileEnd ended(DownloadOutcome outcome) { return {std::nullopt, std::move(outcome)}; }
FileEnd ended_fatal(std::string text) { return ended({DownloadOutcome::Fatal{std::move(text)}}); }

// Tries the cheapest source first: a finished blob, a leftover .br, a Brotli download, then the
// plain download. Names come from the digest, so two planned files with equal content share one
// blob, and the second finds it ready.
FileEnd stage_file(const ProgressSink& progress, const SyncChannel& channel,
                   const std::atomic<bool>& cancel, const std::filesystem::path& staging,
                   const PlannedFile& file, std::uint64_t index, std::uint64_t count,
                   std::uint64_t total, std::uint64_t bytes_before, const ContentSeams& seams) {
  const std::filesystem::path blob = staging / file.sha256;
  const std::filesystem::path br = staging / (file.sha256 + ".br");
  const std::string prefix = pack_log_prefix(channel);
  std::error_code ec;

  if (base::path_exists(blob)) {
    auto matches = file_matches_sha256(blob, file.sha256);
    if (!matches) return ended_fatal(matches.error());
    // Counted as if it had been downloaded now, so that a resumed staging keeps its place: with
    // files of 100 and 50 bytes and the first already there, the second starts at 100.
    if (*matches) return finished(file.download_size());
    remove_quietly(blob);
  }

  auto fetch = [&](const std::string& url, const std::filesystem::path& partial,
                   const std::filesystem::path& final, DownloadExpect expect) {
    return fetch_blob(
        progress, channel, cancel,
        BlobFetch{url, file.path, partial, final, bytes_before, index, count, total, expect},
        seams.download);
  };

  if (file.br_url) {
    // An earlier run may have ended between the download and the unpacking. If unpacking fails,
    // both files go, since the blob may be partly written, and the .br is fetched anew.
    if (base::path_exists(br)) {
      if (unpack_brotli_blob(br, blob, file.sha256, file.size).ok()) {
        remove_quietly(br);
        return finished(file.download_size());
      }
      remove_quietly(br);
      remove_quietly(blob);
    }
    const std::filesystem::path br_partial = staging / (file.sha256 + ".br.partial");
    // The limit is the compressed size, so br_size must be set whenever br_url is. No digest is
    // asked for, because sha256 describes the unpacked content and is checked by the unpacking.
    DownloadOutcome got = fetch(*file.br_url, br_partial, br, {*file.br_size, false});
    if (auto* done = std::get_if<DownloadOutcome::Done>(&got.form)) {
      auto unpacked = unpack_brotli_blob(br, blob, file.sha256, file.size);
      if (unpacked.ok()) {
        remove_quietly(br);
        return finished(done->size);
      }
      content_console_line(seams, fmt::format("{} brotli verify failed ({}): {}", prefix, file.path,
                                              unpacked.error()));
      remove_quietly(br);
      remove_quietly(blob);
    } else if (auto* http = std::get_if<DownloadOutcome::Http>(&got.form);
               http && (http->status == 403 || http->status == 410)) {
      // 403 and 410 end the file with their status kept, without trying the plain address; a 404,
      // by contrast, goes on to the fallback below.
      return ended(std::move(got));
    } else if (std::holds_alternative<DownloadOutcome::Http>(got.form) ||
               std::holds_alternative<DownloadOutcome::Fatal>(got.form)) {
      // http is still in scope from the condition above and is null when the outcome is Fatal.
      const std::string& text = http ? http->text : std::get<DownloadOutcome::Fatal>(got.form).text;
      content_console_line(
          seams, fmt::format("{} brotli download failed ({}): {}", prefix, file.path, text));
      remove_quietly(br_partial);
      remove_quietly(br);
    } else {
      // The .br.partial stays, so the next staging can continue from its size.
      return ended(std::move(got));  // Cancelled or Retryable: no fallback
    }
  }

  // Runs at most twice. If 300 of 1000 bytes were kept and the digest is wrong, the second round
  // starts at byte 0, and a mismatch there is final.
  for (bool first = true;; first = false) {
    DownloadOutcome got =
        fetch(file.url, staging / (file.sha256 + ".partial"), blob, {file.size, true});
    auto* done = std::get_if<DownloadOutcome::Done>(&got.form);
    if (!done) return ended(std::move(got));
    if (done->sha256 == file.sha256) return finished(done->size);
    // fetch_blob has already renamed the partial file to this name, so removing it discards the
    // kept bytes too.
    remove_quietly(blob);
    // Bytes kept from an earlier pass or run may be what is wrong (a blob that changed on
    // the server meanwhile, a damaged partial file): once more, from the first byte.
    if (!first || !done->resumed)
      return ended_fatal(
          fmt::format("SHA256 mismatch for {} (expected {})", file.path, file.sha256));
  }
}

}  // namespace

// Fetches and plans anew instead of relying on an earlier check, as the manifest or the installed
// files may have changed since.
Result<std::optional<std::string>> stage_channel(const ProgressSink& progress,
                                                 const std::filesystem::path& resource_dir,
                                                 const SyncChannel& channel,
                                                 const std::atomic<bool>& cancel,
                                                 const ContentSeams& seams) {
  UBO_ASSIGN_OR_RETURN(auto manifest, fetch_checked_manifest(channel, seams));
  if (!manifest) return std::optional<std::string>();
  const auto receipt = load_receipt(resource_dir, channel);
  if (refuse_older_than_installed(*manifest, receipt, channel, seams))
    return std::optional<std::string>();
  const SyncPlan plan = plan_sync(*manifest, resource_dir, receipt, channel);
  auto emit = [&](std::string_view status, std::uint64_t files_done, std::uint64_t bytes_done,
                  std::string_view file) {
    if (progress)
      progress(channel,
               SyncProgress{channel.name, std::string(status), plan.downloads.size(), files_done,
                            plan.total_download_bytes, bytes_done, std::string(file)});
  };
  // Also taken when the plan holds only removals: the version is returned as staged, and no
  // staging folder is made.
  if (plan.downloads.empty()) {
    if (progress) progress(channel, SyncProgress{channel.name, "staged", 0, 0, 0, 0, ""});
    return std::optional<std::string>(manifest->version);
  }
  const auto staging = channel_staging_dir(channel, seams);
  UBO_TRY(ensure_private_staging(staging));

  const std::uint64_t n = plan.downloads.size();
  const std::uint64_t total = plan.total_download_bytes;
  const std::string prefix = pack_log_prefix(channel);
  std::uint64_t bytes = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const PlannedFile& file = plan.downloads[i];
    // Files are handled strictly in order, so the index is also the number of files done, and
    // bytes is the sum before this one.
    FileEnd end = stage_file(progress, channel, cancel, staging, file, i, n, total, bytes, seams);
    if (end.counted) {
      bytes += *end.counted;
      continue;
    }
    // Blobs finished so far stay and are found again by the next run. The caller gets none, as
    // after a refusal; the "paused" progress tells them apart.
    if (std::holds_alternative<DownloadOutcome::Cancelled>(end.outcome.form)) {
      emit("paused", i, bytes, file.path);
      content_console_line(
          seams, fmt::format("{} paused at {}/{} files ({}/{} bytes)", prefix, i, n, bytes, total));
      return std::optional<std::string>();
    }
    // One failed file ends the whole staging, but the blobs before it are kept.
    return Error{failure_text(end.outcome)};
  }
  emit("staged", n, bytes, "");
  content_console_line(seams, fmt::format("{} staging complete: v{} ({} files, {} bytes)", prefix,
                                          manifest->version, n, bytes));
  return std::optional<std::string>(manifest->version);
}

}  // namespace ubo::updates
