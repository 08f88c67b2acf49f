// The content channel's three steps as the pages call them: the check, the download into the
// staging folder (one at a time, paused through ContentSyncState), and the apply, which
// verifies every staged blob before it stops the local services, installs under the apply
// claim, and starts again what ran. Each first waits for the settle at start
// (recover_interrupted_applies), then settles what an apply of its channel that was cut off
// left behind; an apply is refused while that settle cannot be made whole.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "platform/framework/app.h"
#include "services/core_service.h"
#include "services/resource_pass.h"
#include "updates/apply.h"
#include "updates/content_updater.h"
#include "updates/sync_state.h"

namespace ubo::updates {

// Test seams of the content and pack commands; the program passes none.
struct ContentCommandSeams {
  ContentSeams content;
  services::ServiceSeams services = services::real_service_seams();
  ApplyTiming apply;
  ProgressSink progress;  // empty: the application's windows
};

// The seams of the rows: the application's registered update seams, if any.
ContentCommandSeams content_command_seams(const platform::App& app);

// Makes `settle` due in the app's recovery (registered on first use) and has it run once the
// first answer to a page has gone out: for work at start that a cut-off run of the launcher
// left, which every reader of the resource folder waits for (enter_resource_folder).
void add_start_recovery(platform::App& app, std::function<void()> settle);

// At start, before any service can start: looks whether applies of the content channel or of
// a pack that their process did not finish left a journal in the resource folder (one look
// per channel, on the calling thread, nothing else). When one did, an ApplyRecovery is due
// from now on that settles each such journal, unless an apply holds the folder, sending the
// channel's progress as "recovering": on a worker once the first answer to a page has gone
// out, or in the first command that touches the resource folder before then. A settle that is
// not whole keeps its journal, which each command below tries again for its own channel.
void recover_interrupted_applies(platform::App& app, const ContentCommandSeams& seams);

// Before a command of the channel looks at the resource folder: the settle at start has
// ended, and what an apply of the channel that was cut off left is settled (waiting while an
// apply holds the folder). The settle's error while it cannot be made whole, which the
// channel's commands answer.
Status recover_channel(platform::App& app, const SyncChannel& channel,
                       const ContentCommandSeams& seams);

// The door to the files the launcher ships in its resource folder, which every reader of them
// goes through: it waits for the settle at start, then while an apply or a settle of the folder
// runs (in this process or in another launcher on the folder), and settles first what an apply
// of any channel that was cut off left. The pass holds the folder for reading while it (or a
// copy) lives, so that no apply starts meanwhile. Refused with the settle's text ("an
// interrupted apply of v{} could not be rolled back (...)...") for as long as that settle
// cannot be made whole (once a settle of this run has failed, the door answers its text
// without trying again: the next start and the channel's update commands try), or with the
// claim's text. A resource folder that cannot be resolved,
// or that does not exist, gives a pass that holds nothing: the reader then reports it.
Result<services::ResourcePass> enter_resource_folder(platform::App& app,
                                                     const ContentCommandSeams& seams);
// The door with the app's own seams (content_command_seams), as the commands go through it.
Result<services::ResourcePass> enter_resource_folder(platform::App& app);

// The resource folder, or "cannot resolve resource dir: {}".
Result<std::filesystem::path> content_root(platform::App& app);

Result<std::optional<ContentCheck>> check_content_update(platform::App& app,
                                                         const ContentCommandSeams& seams = {});
Result<std::optional<std::string>> download_content_update(platform::App& app,
                                                           ContentSyncState& state,
                                                           const ContentCommandSeams& seams = {});
Result<std::string> apply_content_update(platform::App& app, const ContentCommandSeams& seams = {});

// A pack's three steps; the link is checked first, against this build's packs base (or the
// seams' origin). A pack apply never stops a service: it defers (null) while a planned blob
// is not fully staged or the pack's game server runs.
Result<std::optional<ContentCheck>> pack_check(platform::App& app, const std::string& game,
                                               const std::string& base, const std::string& query,
                                               const ContentCommandSeams& seams = {});
Result<std::optional<std::string>> pack_download(platform::App& app, PackSyncState& state,
                                                 const std::string& game, const std::string& base,
                                                 const std::string& query,
                                                 const ContentCommandSeams& seams = {});
Result<std::optional<std::string>> pack_apply(platform::App& app, const std::string& game,
                                              const std::string& base, const std::string& query,
                                              const ContentCommandSeams& seams = {});

// The wait for a cancelled predecessor: 400 steps of 100 ms, counted, not read from a clock.
inline constexpr int pack_predecessor_steps = 400;
inline constexpr std::chrono::milliseconds pack_predecessor_step{100};

}  // namespace ubo::updates
