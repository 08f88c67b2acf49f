// Putting a channel's staged files into the resource folder so that an end of the process at
// any point leaves the old files or the new ones, never a mix. Before anything moves, every
// target and backup name is settled (a target that is a folder or lies through a link
// refuses the apply with nothing changed; a backup name that is taken gets another, so an
// existing file is never overwritten) and the journal (apply_journal.h) is written. Then every
// new file is made: the first of each blob is the staged blob itself where the file layer
// allows it, every other one a copy in a new temporary beside its target. All of them are
// flushed to the disk together, and only then does each old file get its backup, as a second
// name where the file system gives one (else by a rename), and its new file (the blob, or the
// temporary) is renamed into place; removals are renamed to backups. The
// new receipt commits the apply; the backups, the journal and the staging folder go last, the
// backups and the staged blobs a few at once. A failure before the commit undoes everything
// from the journal, the blobs that went into place back into the staging folder among it; a
// journal that a killed apply left is settled the same way by the next start or update
// command. Applies of every channel run one
// at a time under an ApplyClaim, which launchers sharing the resource folder respect too.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "base/result.h"
#include "platform/system/folder_lock.h"
#include "updates/apply_journal.h"
#include "updates/records.h"
#include "updates/sync_plan.h"
#include "updates/sync_progress.h"

namespace ubo::updates {

struct ContentManifest;

// The one process-wide lock that every apply is held under, exclusively, and every reader of
// the resource folder's shipped files shared.
std::shared_mutex& apply_lock();

// The right to change the resource folder's files: apply_lock held, and the folder itself
// claimed against other processes (platform::FolderLock), for as long as the claim lives.
class ApplyClaim {
 public:
  // Waits for both; an error with the system's text when the folder cannot be claimed.
  static Result<ApplyClaim> wait(const std::filesystem::path& resource_dir);
  // None while an apply or a reader holds either, in this process or another.
  static Result<std::optional<ApplyClaim>> try_now(const std::filesystem::path& resource_dir);

  ApplyClaim(ApplyClaim&&) noexcept = default;
  ApplyClaim& operator=(ApplyClaim&&) noexcept = default;

 private:
  ApplyClaim(std::unique_lock<std::shared_mutex> lock, platform::FolderLock folder)
      : lock_(std::move(lock)), folder_(std::move(folder)) {}
  std::unique_lock<std::shared_mutex> lock_;
  platform::FolderLock folder_;  // released before the lock
};

// The right to read the resource folder's files while no apply or settle changes them:
// apply_lock shared, and the folder claimed for reading against other processes. Any number
// of readers hold one at once; an ApplyClaim waits for all of them, and they for it.
class ReadClaim {
 public:
  // Waits for both; an error with the system's text when the folder cannot be claimed.
  static Result<ReadClaim> wait(const std::filesystem::path& resource_dir);

  ReadClaim(ReadClaim&&) noexcept = default;
  ReadClaim& operator=(ReadClaim&&) noexcept = default;

 private:
  ReadClaim(std::shared_lock<std::shared_mutex> lock, platform::FolderLock folder)
      : lock_(std::move(lock)), folder_(std::move(folder)) {}
  std::shared_lock<std::shared_mutex> lock_;
  platform::FolderLock folder_;  // released before the lock
};

using ConsoleLine = std::function<void(std::string_view line)>;

// The caller holds an ApplyClaim for `resource_dir`, the plan is plan_sync's of the same
// inputs and every staged blob was checked. Texts, with nothing changed: "install {} failed:
// {}" for a target that is a folder or passes through a link, "the journal {} of an earlier
// apply is still there" (settle_interrupted_apply first), "cannot write {}: {}" (the
// journal). Rolled back: "create dir for {}: {}", "install {} failed: {}", "cannot flush the
// new files: {}", "backup {} failed: {}", "cannot write {}: {}" (the committed journal).
// write_receipt's text: the new files stay, the staging folder stays. An undo or a finish that is
// not whole keeps the journal, which says what is left, for the next settle, and writes the line of
// settle_interrupted_apply for it to `console`; the apply's own result stays as it is.
Status apply_staged(const ProgressSink& progress, const SyncChannel& channel,
                    const ContentManifest& manifest, const std::filesystem::path& resource_dir,
                    const SyncPlan& plan, const std::filesystem::path& staging,
                    const ApplyTiming& timing = {}, const ConsoleLine& console = {});

// Settles the journal that an apply of `channel` left when its process ended: "applying" is
// undone (undo_apply, each rename back tried as `timing` says) with the line "{prefix} an
// interrupted apply of v{} was rolled back ({} files restored)", "committed" is finished
// (finish_apply) with "{prefix} an interrupted apply of v{} was finished" (prefix:
// pack_log_prefix), and the journal is removed; the staging folder stays (an undo puts back
// the blobs that went into place), so that the same apply can be run again. True when there was a
// journal. An undo or a finish that is not whole keeps the journal for the next settle and is the
// error "an interrupted apply of v{} could not be rolled back ({path}: {error}); it is tried again
// at the next start" (or "could not be finished"), also written as the prefix's line; an undo
// gives up at its first step that fails every try. What stands at the journal's name and is no
// journal (bytes that are not a journal of this channel, an empty file left by a power cut, a
// folder, a link that leads to nothing) is set aside as "{journal}.unreadable-{unix seconds}" with
// the line "{prefix} the journal {} of an interrupted apply could not be read and was set aside as
// {}: {}", and nothing else is changed (false); when it cannot be moved either, the error "the
// journal {} of an interrupted apply cannot be read, so nothing was changed: {}" and its line. A
// journal whose read fails (too many open files, a file another program holds open) is that error
// with the system's text, and nothing is changed: the next settle reads it again. `before_step` is
// called before each step that changes a file, `progress` after each entry of the journal is undone
// or finished. First it removes the temporaries that a cut-off write of the channel's receipt or
// journal left at the top of the resource folder (those older than a minute).
Result<bool> settle_interrupted_apply(const ApplyClaim& claim,
                                      const std::filesystem::path& resource_dir,
                                      const SyncChannel& channel, const ConsoleLine& console,
                                      const ApplyTiming& timing = {},
                                      const std::function<void()>& before_step = {},
                                      const SettleProgress& progress = {});

// Whether an apply of the channel may have left its journal: anything at its name, or a look
// that failed for another reason than that nothing is there.
bool journal_left(const std::filesystem::path& resource_dir, const SyncChannel& channel);

// settle_interrupted_apply under a claim of its own, when something stands at the channel's
// journal name: it waits for the claim, so a live apply (of this process or another launcher
// on the folder) ends first and then leaves nothing to settle. Nothing at that name: only the
// temporaries of cut-off receipt and journal writes are removed, when the claim can be had
// now. The claim's or the settle's error, so that an apply refuses before it stops
// anything and a reader refuses a folder that is not whole. `progress` as
// settle_interrupted_apply's.
Status recover_interrupted_apply(const std::filesystem::path& resource_dir,
                                 const SyncChannel& channel, const ConsoleLine& console,
                                 const ApplyTiming& timing = {},
                                 const SettleProgress& progress = {});

}  // namespace ubo::updates
