// For the backup's own two files, the writing of archives (backup.cpp) and the restore
// (backup_restore.cpp): the steps of the test seam, the files that a safety archive carries
// beside the backup's sections, the temporaries that both make, the notes of archives'
// temporaries that the start's recovery settles, and the safety archive that a restore
// writes before it replaces anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"
#include "platform/framework/app_context.h"
#include "stores/backup.h"

namespace ubo::stores::backup_internal {

// The steps of the test seam BackupSeams::at_step, counted across one backup or restore.
class Steps {
 public:
  explicit Steps(const std::function<void(int)>& hook) : hook_(hook) {}
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;
  void operator()() {
    if (hook_) hook_(count_.fetch_add(1) + 1);
  }

 private:
  const std::function<void(int)>& hook_;
  std::atomic<int> count_{0};
};

// A file that goes into an archive beside the backup's own sections, under `name`.
struct ExtraFile {
  std::filesystem::path path;
  std::string name;
};

// The notes of archives' temporaries in `backups`: "{prefix}{eight random hexadecimal
// digits}.json", each naming the one temporary of a backup that is being written. Not a
// temporary's name, so the start's sweep of temporaries leaves them to the start's recovery.
inline constexpr std::string_view temporary_note_prefix = ".ubo-backup-note.";

// The most that a note or a restore's journal is read of: a path or two.
inline constexpr std::uint64_t small_file_bytes = 64 * 1024;

// A note or a journal: none when nothing is there; the system's text when it cannot be read.
Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path);

// Removes the temporary that the note names, when it is still there at that name as an
// archive's temporary and its folder is reached through no link, then the note. A note that
// cannot be read, or a temporary that cannot be removed, stays for the next start.
void settle_temporary_note(const std::filesystem::path& note);

// A new file "{prefix}{eight random hexadecimal digits}.tmp" in `folder`, another name tried
// when one is taken; the creation's failure as the system's text.
Result<base::NewFile> new_temporary(const std::filesystem::path& folder, std::string_view prefix,
                                    unsigned mode);

// Writes "ubo-pre-restore-{local time}.zip" in `folder`, or, when that name is taken (a
// restore within the same second, perhaps of that very archive), the same name with "~1",
// "~2", ... before ".zip". The archive is written to a temporary in `folder`, flushed, and
// renamed to the first of those names that nothing stands at, in one step that never
// replaces: nothing stands at the name until the archive is whole, and a failure removes the
// temporary.
Result<std::string> write_safety_archive(const platform::AppContext& app,
                                         const std::filesystem::path& folder,
                                         const BackupSeams& seams, Steps& steps,
                                         std::span<const ExtraFile> extras);

}  // namespace ubo::stores::backup_internal
