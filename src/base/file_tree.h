// Whole folders as the game installers deploy, move aside and measure them: a recursive copy
// of a folder into another (as a subfolder of the same name, or its contents only), a move
// (rename) and a removal of a whole tree, and the total size and newest modification time of
// what lies below a folder. Walks never follow a link below the folder they were given: a
// link is copied as a link, never entered, so a link to an ancestor cannot make a walk
// endless. A fault hook makes any step fail as the system would, for tests that run as root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "base/result.h"

namespace ubo::base {

// The steps that a fault hook can make fail.
enum class TreeStep {
  create_folder,  // a folder of a copy's target is made (the path is the new folder)
  copy_file,      // a regular file of a copy's source is reached (the path is that file)
  rename,         // move_path (the path is the one moved)
  remove,         // remove_tree, before anything is removed (the path is the one removed)
  inspect,        // an entry below a walked folder is looked at (the path is the entry)
};

// Test seam: returns an errno value to make that step fail as the system would, or 0 to let
// it run. The files of a copy are reached in a fixed order (see copy_folder_contents), so a
// hook that counts copy_file steps fails "the Nth file".
struct TreeFaults {
  std::function<int(TreeStep step, const std::filesystem::path& path)> inject;
};

// What a copy does with a file (or link) of the source whose place in the target is taken.
enum class ExistingFile { overwrite, keep };

// Copies the contents of the folder `source` into the folder `target`, which is made when
// it is missing (its parent must exist). Every subfolder is made; a file or link whose place
// is taken is replaced or left as it is (`existing`); what the target holds beyond the
// source stays. Files keep their permission bits (not their times); links below the source
// are copied as links with the same target. A FIFO, socket or device below the source is
// refused without being opened. A place where a folder must go that holds something else
// (a file, a link) fails with ENOTDIR; a target that is the source or lies inside it fails
// with EINVAL.
//
// Entries are taken in name order, a folder's own entries before those of its subfolders.
// The copy stops at its first failure and leaves what it has copied so far; a file that
// failed half way is removed. The error names the path whose step failed, then the system's
// text: "{path}: {os_error_text}" ("{path}: not a regular file, folder or link" for a FIFO,
// socket or device). `source` and `target` may themselves be reached through links.
Status copy_folder_contents(const std::filesystem::path& source,
                            const std::filesystem::path& target, ExistingFile existing,
                            const TreeFaults* faults = nullptr);

// Copies the folder `source` into the existing folder `target_parent` as the subfolder of
// the same name, as copy_folder_contents does it.
Status copy_folder_into(const std::filesystem::path& source,
                        const std::filesystem::path& target_parent, ExistingFile existing,
                        const TreeFaults* faults = nullptr);

// Renames a file, folder or link (the link itself) to `to`, within one file system; an
// existing empty folder or a file at `to` is replaced as rename(2) does. "{from}: {text}"
// on failure.
Status move_path(const std::filesystem::path& from, const std::filesystem::path& to,
                 const TreeFaults* faults = nullptr);

// Removes a file, a link (not what it leads to) or a folder with everything below it; links
// below are removed, never followed. Nothing to remove is no failure. "{path}: {text}" on
// failure.
Status remove_tree(const std::filesystem::path& path, const TreeFaults* faults = nullptr);
// As remove_tree, answering the errno of the failure (0 when all is gone), for callers whose
// text carries the system's message alone.
int remove_tree_error(const std::filesystem::path& path, const TreeFaults* faults = nullptr);

// The sum of the sizes of the regular files below the folder. Links count nothing (neither
// their own size nor what they lead to). Never fails: entries that cannot be read count as
// absent, and so does a folder that cannot be listed (or is no folder).
std::uint64_t dir_total_size(const std::filesystem::path& folder,
                             const TreeFaults* faults = nullptr);

// The newest modification time, in whole seconds since the epoch, of the files and links
// below the folder (links by their own times); folders count only through what they hold,
// and times before the epoch not at all. None when nothing below gives a time. Never fails.
std::optional<std::uint64_t> dir_newest_mtime(const std::filesystem::path& folder,
                                              const TreeFaults* faults = nullptr);

// Every file below the folder, depth first with each folder's entries in name order, a
// folder's files in its place; a link is listed as itself and never entered. Empty when the
// folder is no directory (links followed); the first error of the walk otherwise.
Result<std::vector<std::filesystem::path>> walk_files(const std::filesystem::path& folder);

}  // namespace ubo::base
