/*
 * Registers the update commands for the content, the game packs and the launcher itself, each row
 * tying a command name to a callable and the sources of its arguments. Most rows only hand their
 * arguments on to the updates functions. The logic written out here is the two status readers, the
 * progress event of the launcher download and the exit after the installer hand-off. A download
 * row and its cancel row ask for the same state type, and that shared state is how a cancel
 * reaches the download. The seams are made anew from the app in each call that needs them.
 */
#include "commands/update_rows.h"

#include <filesystem>
#include <optional>
#include <string>

#include "updates/channel_steps.h"
#include "updates/pack_links.h"
#include "updates/receipts.h"
#include "updates/sync_state.h"
#include "updates/updater.h"

namespace ubo::commands {

namespace {

Result<std::optional<std::string>> get_content_version(platform::App& app) {
  // The version that the settle of an interrupted apply leaves, once it has ended; none while
  // it cannot be made whole.
  const auto channel = updates::SyncChannel::content();
  // Recovery has to come before the receipt is loaded, or the version of a half-finished apply
  // could be reported. When it fails, its error is returned and no receipt is read.
  UBO_TRY(updates::recover_channel(app, channel, updates::content_command_seams(app)));
  UBO_ASSIGN_OR_RETURN(auto dir, updates::content_root(app));
  // Without a receipt the command still succeeds and answers an empty optional, so the page can
  // tell "no version" from a failed call.
  auto receipt = updates::load_receipt(dir, channel);
  if (!receipt) return std::optional<std::string>();
  return std::optional<std::string>(std::move(receipt->version));
}

// An unknown game fails before recover_channel runs, so a made-up name never reaches the recovery
// or the folder lookup. The two empty fields of the link stay so because this command is given a
// game and nothing else to build a link from.
Result<updates::PackStatus> pack_status(platform::App& app, const std::string& game) {
  // The game is judged before the resource folder is looked for.
  if (!updates::is_known_pack(game)) return fail("unknown pack: {}", game);
  // The pack's receipt and files as the settle of an interrupted apply leaves them.
  UBO_TRY(updates::recover_channel(app, updates::SyncChannel::pack(updates::PackLink{game, "", ""}),
                                   updates::content_command_seams(app)));
  UBO_ASSIGN_OR_RETURN(auto dir, updates::content_root(app));
  return updates::pack_status(dir, game);
}

}  // namespace

// In each row the argument sources stand in the order of the callable's parameters, and the quoted
// names are the keys under which the page sends its values. Renaming a key here breaks the
// callers, not the build.
void add_update_rows(CommandTable& table) {
  // Tasks: they may wait for the settle of interrupted applies.
  table.task("get_content_version", &get_content_version, app());
  table.task("pack_status", &pack_status, app(), arg<std::string>("game"));
  table.sync(
      "cancel_content_sync",
      [](updates::ContentSyncState& state) { updates::cancel_content_sync(state); },
      state<updates::ContentSyncState>("state"));
  // One PackSyncState serves the packs together, so the game has to say whose sync is to stop; the
  // content cancel needs no such argument.
  table.sync(
      "cancel_pack_sync",
      [](updates::PackSyncState& state, const std::string& game) {
        updates::cancel_pack_sync(state, game);
      },
      state<updates::PackSyncState>("state"), arg<std::string>("game"));

  // The content channel's check, download and apply (updates/channel_steps.h).
  table.task(
      "check_content_update",
      [](platform::App& app) {
        return updates::check_content_update(app, updates::content_command_seams(app));
      },
      app());
  table.task(
      "download_content_update",
      [](platform::App& app, updates::ContentSyncState& state) {
        // Of the three content steps only the download is given the sync state, so
        // cancel_content_sync has no state through which to touch the check or the apply.
        return updates::download_content_update(app, state, updates::content_command_seams(app));
      },
      app(), state<updates::ContentSyncState>("state"));
  table.task(
      "apply_content_update",
      [](platform::App& app) {
        return updates::apply_content_update(app, updates::content_command_seams(app));
      },
      app());

  // A game's pack: check, download and apply (updates/channel_steps.h).
  table.task(
      "pack_check",
      [](platform::App& app, const std::string& game, const std::string& base,
         const std::string& query) {
        // The game, base and query come with each pack step again, because no row here remembers
        // them from one command to the next.
        return updates::pack_check(app, game, base, query, updates::content_command_seams(app));
      },
      app(), arg<std::string>("game"), arg<std::string>("base"), arg<std::string>("query"));
  table.task(
      "pack_download",
      [](platform::App& app, updates::PackSyncState& state, const std::string& game,
         const std::string& base, const std::string& query) {
        return updates::pack_download(app, state, game, base, query,
                                      updates::content_command_seams(app));
      },
      app(), state<updates::PackSyncState>("state"), arg<std::string>("game"),
      arg<std::string>("base"), arg<std::string>("query"));
  table.task(
      "pack_apply",
      [](platform::App& app, const std::string& game, const std::string& base,
         const std::string& query) {
        return updates::pack_apply(app, game, base, query, updates::content_command_seams(app));
      },
      app(), arg<std::string>("game"), arg<std::string>("base"), arg<std::string>("query"));

  // The launcher's own update: check, package download with pause and status, and the
  // hand-off to its installer, after which the launcher exits (updater.h).
  table.task(
      "check_app_update",
      [](platform::App& app) {
        // The launcher's update takes just the content member of the seams. The temporary that
        // holds it lives until the end of this return statement, which covers the whole call.
        return updates::check_app_update(updates::content_command_seams(app).content);
      },
      app());
  table.task(
      "download_app_update",
      [](platform::App& app, updates::UpdateDownload& state, const std::string& url,
         const std::string& version, const std::string& signature,
         std::optional<std::uint64_t> size) {
        // The outcome of the emit is dropped, so a progress event that cannot be delivered does
        // not end the download.
        auto progress = [&app](const updates::DownloadProgress& p) {
          (void)app.emit_json("update-download-progress", updates::download_progress_json(p));
        };
        return updates::download_app_update(state, url, version, signature, size, progress,
                                            updates::content_command_seams(app).content);
      },
      app(), state<updates::UpdateDownload>("state"), arg<std::string>("url"),
      arg<std::string>("version"), arg<std::string>("signature"), opt<std::uint64_t>("size"));
  table.sync(
      "cancel_app_download",
      [](updates::UpdateDownload& state) { updates::cancel_app_download(state); },
      state<updates::UpdateDownload>("state"));
  table.sync(
      "get_download_status",
      [](const std::string& version) { return updates::get_download_status(version); },
      arg<std::string>("version"));
  table.sync(
      "install_app_update",
      [](platform::App& app, const std::string& path) -> Status {
        // A failed install returns its error from here, so the exit request is reached only after
        // success and the launcher otherwise keeps running. The lambda spells out its Status
        // return type because "return {}" gives the compiler nothing to deduce from.
        UBO_TRY(updates::install_app_update(path, updates::content_command_seams(app).content));
        app.request_exit(0);
        return {};
      },
      app(), arg<std::string>("path"));
}

}  // namespace ubo::commands
