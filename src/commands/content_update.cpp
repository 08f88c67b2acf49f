/*
 * Checks the content channel for an update, stages its files and applies them, each in a call of
 * its own. Staging runs between begin_content_sync and finish_content_sync on the shared sync
 * state. Applying doesn't read that state: it fetches the manifest again, plans against the
 * resource folder and its receipt, and expects each planned download in the staging folder, named
 * by its SHA-256. An apply with files to bring in therefore needs a download before it. Services
 * are stopped only after all those blobs have been verified.
 */
#include "commands/content_update.h"

#include <fmt/format.h>

#include <system_error>

#include "base/log.h"
#include "services/sidecar_update.h"
#include "updates/receipts.h"
#include "updates/versions.h"

namespace ubo::commands {

namespace {

updates::ProgressSink sink_of(platform::App& app, const ContentCommandSeams& seams) {
  return seams.progress ? seams.progress : updates::progress_to_windows(app);
}

// Writes to the seam's log or to the launcher log, not to both.
void content_log(const ContentCommandSeams& seams, std::string_view message) {
  if (seams.services.log)
    seams.services.log("content", message);
  else
    base::write_launcher_log("content", message);
}

}  // namespace

Result<std::filesystem::path> content_root(platform::App& app) {
  auto dir = app.path().resource_dir();
  if (!dir) return fail("cannot resolve resource dir: {}", dir.error());
  return std::move(*dir);
}

Result<std::optional<updates::ContentCheck>> check_content_update(platform::App& app,
                                                                  const ContentCommandSeams& seams) {
  UBO_ASSIGN_OR_RETURN(auto dir, content_root(app));
  return updates::check_channel(dir, updates::SyncChannel::content(), seams.content);
}

Result<std::optional<std::string>> download_content_update(platform::App& app, updates::ContentSyncState& state,
                                                           const ContentCommandSeams& seams) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // A refusal returns here, before finish_content_sync, so only a call that began a sync also
  // finishes one.
  UBO_TRY(updates::begin_content_sync(state, flag));
  // The early return inside UBO_ASSIGN_OR_RETURN leaves only this lambda, so a resource folder
  // that can't be resolved still reaches finish_content_sync below.
  auto result = [&]() -> Result<std::optional<std::string>> {
    UBO_ASSIGN_OR_RETURN(auto dir, content_root(app));
    return updates::stage_channel(sink_of(app, seams), dir, updates::SyncChannel::content(), *flag, seams.content);
  }();
  updates::finish_content_sync(state, flag);
  return result;
}

Result<std::string> apply_content_update(platform::App& app, const ContentCommandSeams& seams) {
  const auto channel = updates::SyncChannel::content();
  UBO_ASSIGN_OR_RETURN(auto manifest, updates::fetch_manifest(channel, seams.content));
  // Both version checks come before the plan, so a refused manifest changes no files and stops no
  // services.
  UBO_TRY(updates::check_min_launcher_version(updates::running_launcher_version(seams.content), manifest));
  if (updates::refuse_older_content(manifest, seams.content)) {
    return fail("content v{} is older than this build and was not applied", manifest.version);
  }
  UBO_ASSIGN_OR_RETURN(auto dir, content_root(app));
  const auto plan = updates::plan_sync(manifest, dir, updates::load_receipt(dir, channel), channel);
  const auto staging = updates::channel_staging_dir(channel, seams.content);
  // Re-hashes each staged file, since the plan comes from a fresh manifest and may name blobs that
  // were not staged.
  for (const auto& file : plan.downloads) {
    const auto blob = staging / file.sha256;
    std::error_code ec;
    const auto info = std::filesystem::status(blob, ec);
    if (ec || !std::filesystem::exists(info)) return fail("staged blob missing for {}", file.path);
    UBO_ASSIGN_OR_RETURN(bool matches, updates::file_matches_sha256(blob, file.sha256));
    if (!matches) {
      // With the bad blob gone, another apply reports it as missing until it is staged again. A
      // failed removal is ignored.
      std::filesystem::remove(blob, ec);
      return fail("staged blob hash mismatch for {}", file.path);
    }
  }

  const auto progress = sink_of(app, seams);
  // Three downloads and two removals give a total of 5, so the first progress event reads 0 of 5
  // and "complete" reads 5 of 5.
  const std::uint64_t n = plan.downloads.size() + plan.removals.size();
  auto emit = [&](std::string_view status, std::uint64_t done, std::string_view file) {
    progress(channel, updates::SyncProgress{"content", std::string(status), n, done, 0, 0, std::string(file)});
  };
  emit("applying", 0, "stopping services...");
  // Declared outside the locked block so that a failure is reported only after the services are
  // resumed and the lock is released.
  Status applied;
  {
    // Held from stopping the services until they are resumed, so no other holder of this lock runs
    // while they are down.
    std::lock_guard lock(updates::apply_lock());
    const auto stopped = services::stop_sidecars_for_update(app, seams.services);
    content_log(seams, fmt::format("apply v{}: stopped core={} server={}", manifest.version, stopped.core_ran,
                                   stopped.game.value_or("none")));
    applied = updates::apply_staged(progress, channel, manifest, dir, plan, staging, seams.apply);
    emit("applying", n, "starting services...");
    // Runs whether or not the apply succeeded; `stopped` carries what was running beforehand.
    services::resume_sidecars(app, stopped, seams.services);
  }
  if (!applied.ok()) {
    content_log(seams, fmt::format("apply v{} failed: {}", manifest.version, applied.error()));
    return Error{applied.error()};
  }
  emit("complete", n, "");
  const std::string done =
      fmt::format("applied v{}: {} updated, {} removed", manifest.version, plan.downloads.size(), plan.removals.size());
  updates::content_console_line(seams.content, "[content] " + done);
  content_log(seams, done);
  return manifest.version;
}

}  // namespace ubo::commands
