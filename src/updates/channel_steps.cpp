/*
 * Runs the check, download and apply commands for the content and the packs, and settles what an
 * apply cut off half way left in the resource folder. A command waits for the start's recovery and
 * settles its own channel before it plans or stages anything. An apply claims the folder, plans,
 * changes the files and lets the claim go before stopped services start again. Readers come in
 * through enter_resource_folder, which grants a shared read claim only when no journal is left.
 * Settles write their errors to one app-wide table, which that door consults.
 */
#include "updates/channel_steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "services/game_server.h"
#include "services/sidecar_update.h"
#include "updates/built_in.h"
#include "updates/pack_links.h"
#include "updates/receipts.h"
#include "updates/versions.h"

namespace ubo::updates {

namespace {

ProgressSink sink_of(platform::App& app, const ContentCommandSeams& seams) {
  return seams.progress ? seams.progress : progress_to_windows(app);
}

void tagged_log(const ContentCommandSeams& seams, std::string_view tag, std::string_view message) {
  if (seams.services.log)
    seams.services.log(tag, message);
  else
    base::write_launcher_log(tag, message);
}

void content_log(const ContentCommandSeams& seams, std::string_view message) {
  tagged_log(seams, "content", message);
}

// The returned function refers to `seams` and does not copy it, so it must not outlive the object
// passed in.
ConsoleLine console_of(const ContentCommandSeams& seams) {
  return [&seams](std::string_view line) { content_console_line(seams.content, line); };
}

// The settles of this run that could not be made whole, by channel, with their texts: the door
// refuses with such a text without trying again (an undo that cannot be made takes its tries
// at every attempt), which the next start and each update command of the channel do.
struct KeptJournals {
  // Held for every access to `errors`.
  std::mutex mutex;
  // A channel without an entry may still have a journal; it only means that no failed settle of it
  // is on record.
  std::map<std::string, std::string, std::less<>> errors;  // by channel name
};

// Made on first use. The result of manage is dropped and the state looked up afterwards, so the
// caller works on the object the app really holds.
KeptJournals& kept_journals(platform::App& app) {
  if (auto* kept = app.try_state<KeptJournals>()) return *kept;
  (void)app.manage(std::make_unique<KeptJournals>());
  return app.state<KeptJournals>();
}

// Settles what an apply of the channel that its process did not finish left, waiting while an
// apply holds the folder. The error of a settle that is not whole, which refuses an apply, is
// kept for the door until a settle of the channel is whole.
Status settle_channel(platform::App& app, const std::filesystem::path& dir,
                      const SyncChannel& channel, const ContentCommandSeams& seams,
                      const SettleProgress& progress = {}) {
  Status settled =
      recover_interrupted_apply(dir, channel, console_of(seams), seams.apply, progress);
  // The lock is taken only after the settle has ended, so a long undo, or the wait for another
  // apply, does not block those who read the table.
  KeptJournals& kept = kept_journals(app);
  std::lock_guard lock(kept.mutex);
  if (settled)
    kept.errors.erase(channel.name);
  else
    kept.errors.insert_or_assign(channel.name, settled.error());
  return settled;
}

// The channels, content first, whose apply may have left a journal in the folder.
std::vector<SyncChannel> channels_left(const std::filesystem::path& dir) {
  std::vector<SyncChannel> left;
  if (journal_left(dir, SyncChannel::content())) left.push_back(SyncChannel::content());
  for (const auto& pack : known_packs()) {
    // The game alone is enough to find and settle a pack's journal, so the other parts of the link
    // stay empty. Such a channel is not fit for fetching.
    auto channel = SyncChannel::pack(PackLink{std::string(pack.game), "", ""});
    if (journal_left(dir, channel)) left.push_back(std::move(channel));
  }
  return left;
}

// Under the claim, before the folder is planned: what an apply of the channel that was cut off
// left (in another launcher on the folder too, while this one waited for it) is settled, so
// that the plan is made on the files as they now stand.
Status settle_claimed(const ApplyClaim& claim, const std::filesystem::path& dir,
                      const SyncChannel& channel, const ContentCommandSeams& seams) {
  // Works under the claim the caller already holds, where settle_channel would wait for the
  // folder. A failure ends the apply before anything is planned, and is not entered in the kept
  // errors.
  UBO_TRY(settle_interrupted_apply(claim, dir, channel, console_of(seams), seams.apply));
  return {};
}

// Every planned blob in the staging folder, as the plan names it: "staged blob missing for {}",
// or a wrong one removed and "staged blob hash mismatch for {}".
Status check_staged_blobs(const SyncPlan& plan, const std::filesystem::path& staging) {
  // Comes before the loop, so that a staging folder that is refused has none of its blobs read or
  // removed.
  UBO_TRY(check_private_staging(staging));
  for (const auto& file : plan.downloads) {
    const auto blob = staging / file.sha256;
    if (!base::path_exists(blob)) return fail("staged blob missing for {}", file.path);
    UBO_ASSIGN_OR_RETURN(bool matches, file_matches_sha256(blob, file.sha256));
    // Only a blob that was read and found different is removed; one that could not be read has
    // already returned its error and stays. Whether the removal succeeds does not matter, as the
    // apply is refused either way.
    if (!matches) {
      (void)base::remove_entry_or_empty_folder(blob);
      return fail("staged blob hash mismatch for {}", file.path);
    }
  }
  return {};
}

Result<SyncChannel> pack_channel(const std::string& game, const std::string& base,
                                 const std::string& query, const ContentCommandSeams& seams) {
  // An origin given in the seams must end in a slash, because "packs/" is appended to it as it
  // stands.
  const std::string packs =
      seams.content.origin.empty() ? packs_base() : seams.content.origin + "packs/";
  UBO_ASSIGN_OR_RETURN(auto link, validate_pack_link(game, base, query, packs));
  return SyncChannel::pack(std::move(link));
}

}  // namespace

ContentCommandSeams content_command_seams(const platform::App& app) {
  ContentCommandSeams seams;
  const auto* update = registered_update_seams(app);
  seams.content = content_seams(update);
  // Without registered seams the apply keeps the defaults of ApplyTiming: five tries, 300 ms
  // apart, and no step hook.
  if (update) seams.apply.at_step = update->apply_step;
  return seams;
}

void add_start_recovery(platform::App& app, std::function<void()> settle) {
  (void)app.manage(std::make_unique<ApplyRecovery>());
  ApplyRecovery& recovery = app.state<ApplyRecovery>();
  recovery.begin(std::move(settle));
  // The work is handed over above but runs only after the first reply. The callback keeps a
  // reference, so the recovery must stay managed by the app until then.
  app.after_first_reply([&recovery] { recovery.run(); });
}

void recover_interrupted_applies(platform::App& app, const ContentCommandSeams& seams) {
  auto dir = app.path().resource_dir();
  if (!dir) return;
  std::vector<SyncChannel> left = channels_left(*dir);
  if (left.empty()) return;
  // The folder, the channels and the seams are moved or copied into the function, since it runs
  // after this one has returned; only `app` is held by reference and must still be there.
  add_start_recovery(app, [&app, dir = std::move(*dir), left = std::move(left), seams] {
    const ProgressSink sink = sink_of(app, seams);
    // A failed settle does not stop the next channel's. Its error is dropped here because
    // settle_channel has already kept it for the door.
    for (const auto& channel : left)
      (void)settle_channel(app, dir, channel, seams, recovering_progress(sink, channel));
  });
}

Status recover_channel(platform::App& app, const SyncChannel& channel,
                       const ContentCommandSeams& seams) {
  wait_for_apply_recovery(app);
  auto dir = app.path().resource_dir();
  // No resource folder means nothing to settle, which is a success here; the commands get the
  // error from content_root later. The kept errors are not consulted on this path, so a settle
  // that failed before is tried again.
  if (!dir) return {};
  return settle_channel(app, *dir, channel, seams);
}

Result<services::ResourcePass> enter_resource_folder(platform::App& app,
                                                     const ContentCommandSeams& seams) {
  wait_for_apply_recovery(app);
  auto dir = app.path().resource_dir();
  // Nothing shipped to guard: the reader reports what it does not find.
  if (!dir || base::file_kind(*dir, base::Follow::links) == base::FileKind::absent)
    return services::ResourcePass(nullptr);
  KeptJournals& kept = kept_journals(app);
  // Each round either returns or settles every journal it saw. It then looks again under a new
  // claim, because another apply may have taken the folder, and been cut off, between the two
  // claims.
  for (;;) {
    std::vector<SyncChannel> left;
    {
      UBO_ASSIGN_OR_RETURN(auto claim, ReadClaim::wait(*dir));
      // No apply holds the folder now, so a journal there is one that its process left.
      left = channels_left(*dir);
      std::lock_guard lock(kept.mutex);
      // Drops errors whose journal is gone, as when another launcher settled it. With errors kept
      // for content and one pack but only the pack's journal left, content's text goes and the
      // pack's still refuses below.
      std::erase_if(kept.errors, [&left](const auto& error) {
        return std::ranges::none_of(left, [&](const auto& c) { return c.name == error.first; });
      });
      // The claim moves into the pass, so the folder stays claimed for reading until the last copy
      // of that shared pointer is gone.
      if (left.empty())
        return services::ResourcePass(std::make_shared<const ReadClaim>(std::move(claim)));
      // One left channel with a kept error refuses the entry, even if others could be settled.
      // This is decided before any settle starts.
      for (const auto& channel : left)
        if (auto it = kept.errors.find(channel.name); it != kept.errors.end())
          return Error{it->second};
    }
    // The read claim ended with the block above; a settle must not start while this call still
    // holds the folder. The first that fails returns its error, which the next entry then finds in
    // the table.
    for (const auto& channel : left) UBO_TRY(settle_channel(app, *dir, channel, seams));
  }
}

Result<services::ResourcePass> enter_resource_folder(platform::App& app) {
  return enter_resource_folder(app, content_command_seams(app));
}

Result<std::filesystem::path> content_root(platform::App& app) {
  auto dir = app.path().resource_dir();
  if (!dir) return fail("cannot resolve resource dir: {}", dir.error());
  return std::move(*dir);
}

Result<std::optional<ContentCheck>> check_content_update(platform::App& app,
                                                         const ContentCommandSeams& seams) {
  // Settled first, so that the check does not compare the manifest with the files of a half-made
  // apply.
  UBO_TRY(recover_channel(app, SyncChannel::content(), seams));
  UBO_ASSIGN_OR_RETURN(auto dir, content_root(app));
  return check_channel(dir, SyncChannel::content(), seams.content);
}

Result<std::optional<std::string>> download_content_update(platform::App& app,
                                                           ContentSyncState& state,
                                                           const ContentCommandSeams& seams) {
  UBO_TRY(recover_channel(app, SyncChannel::content(), seams));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Begun only after the settle, so a failure up to here leaves no sync to finish.
  UBO_TRY(begin_content_sync(state, flag));
  // The macros return from this inner function only, so finish_content_sync below also runs when
  // the folder or the staging fails.
  auto result = [&]() -> Result<std::optional<std::string>> {
    UBO_ASSIGN_OR_RETURN(auto dir, content_root(app));
    return stage_channel(sink_of(app, seams), dir, SyncChannel::content(), *flag, seams.content);
  }();
  finish_content_sync(state, flag);
  return result;
}

Result<std::string> apply_content_update(platform::App& app, const ContentCommandSeams& seams) {
  const auto channel = SyncChannel::content();
  UBO_TRY(recover_channel(app, channel, seams));
  // Fetched before the claim is taken, so that a slow network does not keep others out of the
  // folder.
  UBO_ASSIGN_OR_RETURN(auto manifest, fetch_manifest(channel, seams.content));
  UBO_TRY(check_min_launcher_version(running_launcher_version(seams.content), manifest));
  if (refuse_older_content(manifest, seams.content)) {
    return fail("content v{} is older than this build and was not applied", manifest.version);
  }
  UBO_ASSIGN_OR_RETURN(auto dir, content_root(app));

  const auto progress = sink_of(app, seams);
  services::StoppedSidecars stopped;
  Status applied;
  std::uint64_t n = 0;
  SyncPlan plan;
  {
    // The folder is claimed before it is planned: a second apply (of this launcher or of
    // another on the folder) waits for the first and plans on what that one left.
    UBO_ASSIGN_OR_RETURN(auto claim, ApplyClaim::wait(dir));
    UBO_TRY(settle_claimed(claim, dir, channel, seams));
    const auto receipt = load_receipt(dir, channel);
    // Compared under the claim, with the receipt loaded after the settle: an apply that held the
    // folder before this one may have installed a newer version.
    if (auto installed = refuse_older_than_installed(manifest, receipt, channel, seams.content))
      return fail("content v{} is older than the installed v{} and was not applied",
                  manifest.version, *installed);
    plan = plan_sync(manifest, dir, receipt, channel);
    const auto staging = channel_staging_dir(channel, seams.content);
    // Checked before the services are stopped, so a missing or wrong blob refuses the apply while
    // they still run.
    UBO_TRY(check_staged_blobs(plan, staging));

    // Counts files to install and to remove together: three downloads and two removals give 5, the
    // total in each progress message of this function.
    n = plan.downloads.size() + plan.removals.size();
    auto emit = [&](std::string_view status, std::uint64_t done, std::string_view file) {
      progress(channel,
               SyncProgress{"content", std::string(status), n, done, 0, 0, std::string(file)});
    };
    emit("applying", 0, "stopping services...");
    // From here to the resume nothing returns early. The outcome of the apply is held in
    // `applied`, so that what was stopped is started again after a failure too.
    stopped = services::stop_sidecars_for_update(app, seams.services);
    content_log(seams, fmt::format("apply v{}: stopped core={} server={}", manifest.version,
                                   stopped.core_ran, stopped.game.value_or("none")));
    applied = apply_staged(progress, channel, manifest, dir, plan, staging, seams.apply,
                           console_of(seams));
    // Sent after a failed apply as well, since the services start again in both cases. A refusal
    // by the door is handed to resume_sidecars as a value and does not end this function.
    emit("applying", n, "starting services...");
  }
  // Once the claim is let go: what ran starts again through the door like every start, which
  // refuses a folder that the apply could not roll back whole.
  if (stopped.core_ran || stopped.game)
    services::resume_sidecars(app, stopped, enter_resource_folder(app, seams), seams.services);
  if (!applied.ok()) {
    content_log(seams, fmt::format("apply v{} failed: {}", manifest.version, applied.error()));
    return Error{applied.error()};
  }
  progress(channel, SyncProgress{"content", "complete", n, n, 0, 0, ""});
  const std::string done = fmt::format("applied v{}: {} updated, {} removed", manifest.version,
                                       plan.downloads.size(), plan.removals.size());
  content_console_line(seams.content, "[content] " + done);
  content_log(seams, done);
  return manifest.version;
}

Result<std::optional<ContentCheck>> pack_check(platform::App& app, const std::string& game,
                                               const std::string& base, const std::string& query,
                                               const ContentCommandSeams& seams) {
  // A link that does not validate is refused before any waiting or settling.
  UBO_ASSIGN_OR_RETURN(auto channel, pack_channel(game, base, query, seams));
  UBO_TRY(recover_channel(app, channel, seams));
  UBO_ASSIGN_OR_RETURN(auto dir, content_root(app));
  return check_channel(dir, channel, seams.content);
}

Result<std::optional<std::string>> pack_download(platform::App& app, PackSyncState& state,
                                                 const std::string& game, const std::string& base,
                                                 const std::string& query,
                                                 const ContentCommandSeams& seams) {
  UBO_ASSIGN_OR_RETURN(auto channel, pack_channel(game, base, query, seams));
  UBO_TRY(recover_channel(app, channel, seams));
  auto flags = std::make_shared<PackSyncEntry>();
  // Puts this download's flags in the state and hands back those of an earlier download of the
  // same game, if there is one to wait for.
  UBO_ASSIGN_OR_RETURN(auto predecessor, register_pack_download(state, game, flags));
  if (predecessor) {
    // Looks at `finished` before each pause and once more after the last. With a limit of 3 it
    // would pause at most three times, then log and go on.
    for (int steps = 0; !predecessor->finished.load(); ++steps) {
      if (steps >= pack_predecessor_steps) {
        tagged_log(
            seams, "pack",
            fmt::format("{}: the cancelled download has not stopped, starting anyway", game));
        break;
      }
      if (seams.content.download.sleep)
        seams.content.download.sleep(pack_predecessor_step);
      else
        std::this_thread::sleep_for(pack_predecessor_step);
    }
  }
  // The result when this download was itself cancelled while it waited: no error and no version,
  // with nothing staged.
  Result<std::optional<std::string>> result = std::optional<std::string>();
  if (!flags->cancel.load()) {
    result = [&]() -> Result<std::optional<std::string>> {
      UBO_ASSIGN_OR_RETURN(auto dir, content_root(app));
      return stage_channel(sink_of(app, seams), dir, channel, flags->cancel, seams.content);
    }();
  }
  // Reached after success, failure and cancel alike, so the entry registered above is closed in
  // each case.
  finish_pack_download(state, game, flags);
  return result;
}

// An empty result means that nothing was applied and nothing failed: no manifest, no changes, a
// blob not ready, or the game's server running. A later call goes through all the steps again.
Result<std::optional<std::string>> pack_apply(platform::App& app, const std::string& game,
                                              const std::string& base, const std::string& query,
                                              const ContentCommandSeams& seams) {
  UBO_ASSIGN_OR_RETURN(auto channel, pack_channel(game, base, query, seams));
  UBO_TRY(recover_channel(app, channel, seams));
  UBO_ASSIGN_OR_RETURN(auto manifest, fetch_checked_manifest(channel, seams.content));
  if (!manifest) return std::optional<std::string>();
  UBO_ASSIGN_OR_RETURN(auto dir, content_root(app));
  const std::string prefix = pack_log_prefix(channel);
  const auto progress = sink_of(app, seams);
  std::uint64_t n = 0;
  SyncPlan plan;
  Status applied;
  {
    // Claimed before it is planned, as the content apply does.
    UBO_ASSIGN_OR_RETURN(auto claim, ApplyClaim::wait(dir));
    UBO_TRY(settle_claimed(claim, dir, channel, seams));
    const auto receipt = load_receipt(dir, channel);
    if (auto installed = refuse_older_than_installed(*manifest, receipt, channel, seams.content))
      return fail("pack {} v{} is older than the installed v{} and was not applied", game,
                  manifest->version, *installed);
    plan = plan_sync(*manifest, dir, receipt, channel);
    const auto staging = channel_staging_dir(channel, seams.content);
    // Decided before the staging folder is checked, so an installed pack with nothing to change
    // does not need one.
    if (plan.downloads.empty() && plan.removals.empty()) {
      refresh_stale_receipt(*manifest, dir, channel, receipt, plan);
      return std::optional<std::string>();
    }
    UBO_TRY(check_private_staging(staging));
    for (const auto& file : plan.downloads) {
      const auto blob = staging / file.sha256;
      // A blob that is missing or has the wrong hash only puts the install off, and is left where
      // it is; the content apply removes a wrong one and fails.
      bool complete = base::path_exists(blob);
      if (complete) {
        UBO_ASSIGN_OR_RETURN(complete, file_matches_sha256(blob, file.sha256));
      }
      if (!complete) {
        content_console_line(seams.content,
                             fmt::format("{} v{} not fully downloaded yet ({}), installing later",
                                         prefix, manifest->version, file.path));
        return std::optional<std::string>();
      }
    }
    // Asked while the claim is held, so a start that comes through enter_resource_folder meanwhile
    // waits until the files are changed. Unlike the content apply, this one stops no service.
    if (services::server_running_for_game(app, game)) {
      content_console_line(
          seams.content,
          fmt::format("{} v{} staged, the server is running: installing on the next card click",
                      prefix, manifest->version));
      return std::optional<std::string>();
    }
    // With two downloads and one removal the progress runs from 0 of 3 here to 3 of 3 at
    // "complete", which is sent only after success.
    n = plan.downloads.size() + plan.removals.size();
    progress(channel, SyncProgress{channel.name, "applying", n, 0, 0, 0, ""});
    applied = apply_staged(progress, channel, *manifest, dir, plan, staging, seams.apply,
                           console_of(seams));
  }
  if (!applied.ok()) {
    tagged_log(seams, "pack",
               fmt::format("{} apply v{} failed: {}", game, manifest->version, applied.error()));
    return Error{applied.error()};
  }
  progress(channel, SyncProgress{channel.name, "complete", n, n, 0, 0, ""});
  const std::string done =
      fmt::format("{} applied v{}: {} updated, {} removed", game, manifest->version,
                  plan.downloads.size(), plan.removals.size());
  content_console_line(seams.content, prefix + " " + done);
  tagged_log(seams, "pack", done);
  return std::optional<std::string>(manifest->version);
}

}  // namespace ubo::updates
