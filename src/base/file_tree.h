// Whole folders and files as the game installers deploy, replace, move aside and measure
// them: a recursive copy of a folder into another (as a subfolder of the same name, or its
// contents only), a move (rename) and a removal of a whole tree, the total size and newest
// modification time of what lies below a folder; a file written whole beside its target and
// renamed into place, a folder built under a temporary name beside the folder it replaces
// and exchanged with it in one step, and the sweep of what such work left when its process
// ended half way. Walks never follow a link below the folder they were given: a link is
// copied as a link, never entered, so a link to an ancestor cannot make a walk endless. A
// fault hook makes any step fail as the system would, for tests that run as root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace ubo::base {

class FileError;
struct FileFaults;

// The steps that a fault hook can make fail.
enum class TreeStep {
  create_folder,  // a folder of a copy's target is made (the path is the new folder)
  copy_file,      // a regular file of a copy's source is reached (the path is that file)
  write,          // a buffer of a copied file was written (the path is the file's place)
  rename,         // move_path_for_testing (the path moved), a swap into place (the place taken)
  remove,         // remove_tree, before anything is removed (the path is the one removed)
  inspect,        // an entry below a walked folder is looked at (the path is the entry)
  // The system's exchange and its rename that refuses to replace, of a swap into place (the
  // path is the place taken): the errno is taken for the system's answer, so that EINVAL
  // stands in for a file system without them (exFAT) and the swap's fallback runs.
  no_replace_or_exchange,
};

// Test seam: returns an errno value to make that step fail as the system would, or 0 to let
// it run. The files of a copy are reached in a fixed order (see copy_folder_contents), so a
// hook that counts copy_file steps fails "the Nth file".
struct TreeFaults {
  std::function<int(TreeStep step, const std::filesystem::path& path)> inject;
};

// What a copy does with a file (or link) of the source whose place in the target is taken.
enum class ExistingFile { overwrite, keep };

// Which files and links of a copy's source it takes, by their paths relative to the source
// (folders are always made); all of them when empty.
using CopyFilter = std::function<bool(const std::filesystem::path& relative)>;

// How a copy writes a file: whole (below), or straight at its place, for a target inside a
// StagedFolder, which nothing reads before swap_in flushes it.
enum class FileWrites { whole, in_place };

// Where a copy stopped: the path whose step failed, and the system's text for that step (or
// "not a regular file, folder or link"), apart, for callers whose message names the path in
// their own way or not at all.
struct TreeFailure {
  std::filesystem::path path;
  std::string text;

  // "{path}: {text}".
  std::string message() const;
};

// Copies the contents of the folder `source` into the folder `target`, which is made when
// it is missing (its parent must exist). Every subfolder is made; a file or link whose place
// is taken is replaced or left as it is (`existing`); what the target holds beyond the
// source stays. Files keep their permission bits (not their times); links below the source
// are copied as links with the same target. A FIFO, socket or device below the source is
// refused without being opened. A place where a folder must go that holds something else
// (a file, a link) fails with ENOTDIR; a target that is the source or lies inside it fails
// with EINVAL.
//
// Each file is written whole (FileWrites::whole): its bytes go to a temporary beside its
// place (a name that is_copy_temporary_name knows), are flushed, and the temporary is renamed
// into the place, so a copy cut off by the end of its process leaves every file of the target
// old or new, never half written. Such a temporary in the source is never copied.
//
// Entries are taken in name order, a folder's own entries before those of its subfolders.
// The copy stops at its first failure and leaves what it has copied so far; a file that
// failed half way is removed. The error names the path whose step failed, then the system's
// text: "{path}: {os_error_text}" ("{path}: not a regular file, folder or link" for a FIFO,
// socket or device), its two parts also in `failure` when given. `source` and `target` may
// themselves be reached through links.
Status copy_folder_contents(const std::filesystem::path& source,
                            const std::filesystem::path& target, ExistingFile existing,
                            const TreeFaults* faults = nullptr, const CopyFilter& take = {},
                            FileWrites writes = FileWrites::whole, TreeFailure* failure = nullptr);

// Whether `name` is the name of a temporary that copy_folder_contents writes a file under.
bool is_copy_temporary_name(std::string_view name);

// Copies the folder `source` into the existing folder `target_parent` as the subfolder of
// the same name, as copy_folder_contents does it.
Status copy_folder_into_for_testing(const std::filesystem::path& source,
                                    const std::filesystem::path& target_parent,
                                    ExistingFile existing, const TreeFaults* faults = nullptr);

// Renames a file, folder or link (the link itself) to `to`, within one file system; an
// existing empty folder or a file at `to` is replaced as rename(2) does. "{from}: {text}"
// on failure.
Status move_path_for_testing(const std::filesystem::path& from, const std::filesystem::path& to,
                             const TreeFaults* faults = nullptr);

// Removes a file, a link (not what it leads to) or a folder with everything below it; links
// below are removed, never followed. Nothing to remove is no failure. "{path}: {text}" on
// failure.
Status remove_tree(const std::filesystem::path& path, const TreeFaults* faults = nullptr);
// As remove_tree, answering the failure (none when all is gone), for callers whose text
// carries the system's message alone.
FileError remove_tree_error(const std::filesystem::path& path, const TreeFaults* faults = nullptr);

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

// ---------------------------------------------------------------------------------------
// Whole files.

// What a whole-file write does when an entry already stands at its target.
enum class AtTarget { replace, keep };

struct WholeFileOptions {
  const FileFaults* faults = nullptr;  // the create, write, sync and rename of the temporary
  AtTarget existing = AtTarget::replace;
  bool keep_time = false;  // a copy takes its source's access and modification times
};

// The step of a whole-file write that failed: writing the new content beside the target
// (the target is untouched), or putting it in the target's place (what stood there stays).
enum class WholeFileStep { write, place };

// Puts `bytes` (write_whole_file), or a copy of the regular file `from` (copy_whole_file;
// links followed; a folder, FIFO, socket or device is refused without being waited on), at
// `target` whole: the content goes to a temporary beside the target named as temporary_name_for
// names an AtomicFile's, is flushed, and is renamed into the target's place, so that the end
// of the process at any step leaves the old content or the new one, and at most the
// temporary beside it. A link at `target` is written through: the file that its chain of
// links leads to is the one put in place, in that file's folder (a link that leads nowhere
// yet makes that file there). A replaced file keeps its permission bits, owner and group; one
// whose owner may not write it is not replaced (EACCES). With AtTarget::keep whatever stands
// there stays, also what appeared there meanwhile. True when the new content is in place,
// false when it was kept out. An error with the system's text otherwise, the step named in
// `failed_at` when given.
Result<bool> write_whole_file(const std::filesystem::path& target, std::string_view bytes,
                              const WholeFileOptions& options = {},
                              WholeFileStep* failed_at = nullptr);
Result<bool> copy_whole_file(const std::filesystem::path& from, const std::filesystem::path& target,
                             const WholeFileOptions& options = {},
                             WholeFileStep* failed_at = nullptr);

// ---------------------------------------------------------------------------------------
// Whole folders.

// Puts the entry `replacement` in the place of `target` in one step: when something stands
// at `target`, the two are exchanged (exchange_entries), so that `replacement`'s path then
// holds the old entry; when nothing does, `replacement` is renamed there, never over an entry
// that appeared meanwhile. Both lie on one file system. True when an old entry was exchanged
// out, false when there was none. "{target}: {text}" on failure, when both stay as they were;
// the rename step of `faults` is called with `target`.
//
// Where the file system cannot exchange (EINVAL, as on exFAT), the old entry is renamed aside
// to "." + the target's name + "." + eight hexadecimal digits + ".old", the replacement into
// its place, and the old entry on to `replacement`'s path (each rename a rename step, with the
// place it takes). That is one step only for a caller that holds the folder (an install's claim
// of it) and sweeps it with remove_leftover_temporaries before its work: a kill between the
// renames leaves the place empty and the old entry aside, which the sweep puts back.
Result<bool> swap_into_place_for_testing(const std::filesystem::path& replacement,
                                         const std::filesystem::path& target,
                                         const TreeFaults* faults = nullptr);

// A folder built under a temporary name beside the folder it is to replace, then put in that
// folder's place whole, as swap_into_place_for_testing puts an entry: the end of the process at
// any step leaves the target as it was or the new folder complete, and at most the temporary
// beside it. Whatever is left at the temporary name when the object goes (the half-built
// folder, or after the swap the old one) is removed with it. Where the file system cannot
// exchange, the old folder is renamed aside and the new one into its place (path() then names
// the old one where it was put aside): the caller holds its claim of the folder and sweeps it
// with remove_leftover_temporaries before it builds, which puts an old folder that a kill
// left aside back in an empty place, so that the target is whole again (old or new).
//
// The temporary is the launcher's own, so no error of this class names it: create, swap_in
// and swap_back fail with the system's text alone, and copy_in names a path below the
// temporary as it will stand below the target.
class StagedFolder {
 public:
  // Makes the folder "." + the target's name + "." + eight hexadecimal digits + ".tmp"
  // beside `target` (the create_folder step); the target's parent must exist.
  static Result<StagedFolder> create(const std::filesystem::path& target,
                                     const TreeFaults* faults = nullptr);
  StagedFolder(StagedFolder&& other) noexcept;
  StagedFolder& operator=(StagedFolder&&) = delete;
  ~StagedFolder();

  // Where the new folder is built.
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& target() const { return target_; }

  // The place that `path`, below path(), takes once the folder is in the target's place;
  // any other path as it is.
  std::filesystem::path shown(const std::filesystem::path& path) const;

  // Copies the contents of `source` into the folder as copy_folder_contents does, each file
  // written in place; the error, and `failure` when given, name the path that failed as
  // shown() names it.
  Status copy_in(const std::filesystem::path& source, ExistingFile existing,
                 const CopyFilter& take = {}, TreeFailure* failure = nullptr) const;

  // Flushes what was written to the file system (so that a power cut after the swap finds
  // the new folder's files whole) and puts the built folder in the target's place; the old
  // one is then at path().
  Status swap_in();
  // After swap_in: puts the old folder back (none, where the target's place was empty) and
  // the new one at path().
  Status swap_back();

 private:
  StagedFolder(std::filesystem::path path, std::filesystem::path target, const TreeFaults* faults)
      : path_(std::move(path)), target_(std::move(target)), faults_(faults) {}

  std::filesystem::path path_;
  std::filesystem::path target_;
  const TreeFaults* faults_ = nullptr;
  bool owned_ = true;
};

// Removes from `folder` what whole-file writes and staged folders beside the entries named
// `names` left when their process ended half way: the files and folders named "." + one of
// the names + "." + eight hexadecimal digits + ".tmp", whatever their age, and nothing else
// (links at those names stay too). An old entry that a swap without an exchange put aside
// ("." + the name + "." + eight hexadecimal digits + ".old") is put back in its place when
// nothing stands there, and is removed when something does. The caller holds the folder
// against other launchers, whose work in progress would look the same. Failures are passed
// over.
void remove_leftover_temporaries(const std::filesystem::path& folder,
                                 std::span<const std::string_view> names,
                                 const TreeFaults* faults = nullptr);

// Every file below the folder, depth first with each folder's entries in name order, a
// folder's files in its place; a link is listed as itself and never entered. Empty when the
// folder is no directory (links followed); the first error of the walk otherwise.
Result<std::vector<std::filesystem::path>> walk_files(const std::filesystem::path& folder);

}  // namespace ubo::base
