// The journal of an apply: what it is about to change in the resource folder, written
// atomically beside the channel's receipt ("{receipt}.journal") before the first file is
// moved, rewritten as committed once the new receipt is written, and removed as the apply's
// last step. A journal that outlives its apply (the process ended half way) tells exactly
// what to undo, or, once committed, what is left to clear away; the same undo serves an
// apply that fails in the process. A journal goes only once its undo or finish is whole, so
// that what the system refused once is tried again.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "updates/records.h"

namespace ubo::base {
class FileError;
struct FileFaults;
}  // namespace ubo::base

namespace ubo::updates {

// Test seams of the apply and of its undo: how often a rename or copy is tried, the pause
// between tries, a hook called with 1, 2, ... before each step of the apply that changes a
// file (the journal's included), and the system refusing a settle's renames back and
// removals (a read-only folder, a file another program holds open): an errno value for the
// entry changed, or 0 to let the step run; `faults` is the file layer's hook for the new files,
// their flush and the apply's renames, and the settle's read of the journal. A settle settles its
// entries a few at once: it calls `sleep` and its step hook from one thread at a time, `refuse`
// from several at once.
struct ApplyTiming {
  int tries = 5;
  std::chrono::milliseconds pause{300};
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the calling thread sleeps
  std::function<void(int step)> at_step;                 // empty: none
  std::function<int(const std::filesystem::path& entry)> refuse;  // empty: none
  const base::FileFaults* faults = nullptr;
};

// Tries `attempt` as the timing says; the text of the last failure, or none.
std::optional<std::string> with_retries(const ApplyTiming& timing,
                                        const std::function<Status()>& attempt);

// The error's text as a Status; no failure, none.
Status file_status(base::FileError error);

// Whether the two paths are two names of one entry that is no folder (links not followed).
bool names_of_one_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The entries that paths of a manifest or a journal name in the resource folder, unless
// reaching one passes through a link (passes_through_link), with every folder on the way looked
// at once however many files it holds. A folder is taken as it stood when first looked at.
class Reachable {
 public:
  explicit Reachable(std::filesystem::path resource_dir) : resource_dir_(std::move(resource_dir)) {}
  // As manifest_target joins `path`; none for a path that leaves the folder or passes through a
  // link.
  std::optional<std::filesystem::path> operator()(std::string_view path);

 private:
  bool through_link(const std::filesystem::path& folder);

  std::filesystem::path resource_dir_;
  std::unordered_map<std::string, bool> through_link_;  // by a folder's path
};

// One planned file or removal. Names are of entries in the target's own folder, but for the
// blob's, which is in the journal's staging folder.
struct JournalEntry {
  std::string path;                      // as the manifest writes it
  bool existed = false;                  // something stood at the target before the apply
  std::optional<std::string> backup;     // where that goes; none: nothing is moved
  std::optional<std::string> temporary;  // an install's new file until it is renamed into place
  // An install whose new file is the staged blob itself, renamed into place in the stead of a
  // temporary: once it is in place, the blob is no longer in the staging folder.
  std::optional<std::string> blob;
  bool operator==(const JournalEntry&) const = default;
};

inline constexpr std::string_view journal_applying = "applying";
inline constexpr std::string_view journal_committed = "committed";

struct ApplyJournal {
  std::string state;  // journal_applying or journal_committed
  std::string version;
  std::string channel;
  std::optional<std::string> receipt;  // the old receipt's bytes in base64; none: there was none
  std::vector<JournalEntry> installs;  // plan order
  std::vector<JournalEntry> removals;  // plan order
  // The folders the apply makes, "/"-separated below the resource folder, parents first.
  std::vector<std::string> created_folders;
  // The staging folder that the blobs of the installs lie in, as an absolute path; none: an
  // apply that installs nothing.
  std::optional<std::string> staging;
  bool operator==(const ApplyJournal&) const = default;
};

const json::Record<JournalEntry>& json_record(const JournalEntry*);
const json::Record<ApplyJournal>& json_record(const ApplyJournal*);

// "{receipt file name}.journal" in the resource folder.
std::filesystem::path journal_path(const std::filesystem::path& resource_dir,
                                   const SyncChannel& channel);

// Pretty JSON, replacing the file atomically (flushed); the error is the file system's text.
Status write_journal(const std::filesystem::path& resource_dir, const SyncChannel& channel,
                     const ApplyJournal& journal);

// What stands at a channel's journal name, once it could be read.
struct JournalAtName {
  std::optional<ApplyJournal> journal;  // none: nothing stands there, or it is no journal
  // Why what stands there is no journal that this channel's apply writes (bytes that are none:
  // empty, cut off, of another state or channel, with a path that leaves the resource folder or
  // a name that is not a plain file name; or a folder, a FIFO, a link that leads to nothing):
  // it is not acted on. None when it is one, or nothing stands there.
  std::optional<std::string> not_a_journal;
};

// The channel's journal. An error, the system's text, only when it could not be looked at or
// read (too many open files, no access, a file another program holds open, the disk), which
// tells nothing of what it holds; `faults` can make its opening fail (FileStep::read).
Result<JournalAtName> read_journal(const std::filesystem::path& resource_dir,
                                   const SyncChannel& channel,
                                   const base::FileFaults* faults = nullptr);

// A step of an undo or a finish that could not be made: the entry it is about and the
// system's text.
struct SettleFault {
  std::filesystem::path path;
  std::string error;
  bool operator==(const SettleFault&) const = default;
};

// Called after each entry of a journal (its installs and its removals) is settled, with how
// many of how many are; the folders and the receipt that follow are not counted.
using SettleProgress = std::function<void(std::size_t done, std::size_t total)>;

struct UndoOutcome {
  int restored = 0;                  // old files renamed back (or left in place) by this undo
  std::optional<SettleFault> fault;  // the first step that failed; none: the undo is whole
};

// Undoes what an apply of `journal` did, entry by entry from the last, a few at once: its
// temporary removed, a backup that is still a second name of what stands at its target removed,
// a staged blob that was renamed into place renamed back into the staging
// folder (where that still is a private folder and the blob's name is free there), so that
// the same apply can run again, a backup that exists renamed back over its target (tried as
// `timing` says, as the apply tries its own renames), a file that the apply created (nothing
// existed there before) removed; then the created folders that are empty, last first; then the old
// receipt put back (or the receipt removed when there was none). Nothing is ever removed
// recursively, no folder but an empty created one is removed, and nothing is done through a
// link. Once a step has failed (each of its tries), no further step starts, and the entries
// already started end; the fault kept is the first in that order among them. The journal is to
// be kept while there is a fault, and running the undo again on the same journal does no harm:
// it starts again from the journal. `before_step` is called before each step.
UndoOutcome undo_apply(const std::filesystem::path& resource_dir, const SyncChannel& channel,
                       const ApplyJournal& journal, const ApplyTiming& timing = {},
                       const std::function<void()>& before_step = {},
                       const SettleProgress& progress = {});

// What is left of a committed apply: its backups and temporaries removed, a few entries at
// once, then the folders that its removals left empty, up to (never including) the resource
// folder. The first backup or temporary in the journal's order that could not be removed, or
// none; a folder that stays is no fault.
std::optional<SettleFault> finish_apply(const std::filesystem::path& resource_dir,
                                        const ApplyJournal& journal, const ApplyTiming& timing = {},
                                        const std::function<void()>& before_step = {},
                                        const SettleProgress& progress = {});

}  // namespace ubo::updates
