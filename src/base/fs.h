// File operations that the stores, logs and services share: whole-file reads that tell "not
// found" apart from every other failure, folders made sure of, new files that must not exist
// yet, atomic replacement through a temporary file in the same folder (and the removal of
// the temporaries that a process ended half way left), the joins and containment checks of
// paths that come from outside, and the system's error texts.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ubo::base {

// The system's text for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error);

// Owns a file descriptor and closes it at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Writes all `size` bytes, continuing short writes and retrying interrupted ones; false on
// any other failure (errno tells which).
bool write_all(int fd, const char* data, std::size_t size);

// The regular file at `path` (links followed) open for reading, or the errno: a folder gives
// EISDIR and a FIFO, socket or device EINVAL, without waiting for a FIFO's writer.
// `error` is 0 on success.
Fd open_regular_file(const std::filesystem::path& path, int& error);

// The whole file, or nullopt when it does not exist. Any other failure (a folder at the
// path, a read error) is an error with the system's text.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// As read_file_if_exists, for files that outside programs own (a game's settings, a mod's
// marker): only a regular file (links followed) is read; a folder, FIFO, socket or device
// fails with the system's text for EISDIR or EINVAL without being opened for reading, so
// that a FIFO left in a game folder never blocks the caller.
Result<std::optional<std::string>> read_regular_file_if_exists(const std::filesystem::path& path);

// Reads the regular file (links followed) from start to end in pieces of at most 256 KiB,
// handing each to `piece`: for digests of files too large to hold. A folder, FIFO, socket or
// device fails at once, without waiting; the error is the system's text ("{} (os error {})").
Status read_regular_file_pieces(const std::filesystem::path& path,
                                const std::function<void(std::string_view)>& piece);

// Copies the regular file `from` (links followed) over `to`, which is created or emptied
// first: 0, or the errno of the failure. A source that is a folder fails with EISDIR, a FIFO,
// socket or device with EINVAL, without being waited on; so does a `to` that is one of those
// (nothing is written into it). With `keep_time` the copy takes the source's access and
// modification times.
int copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to,
                   bool keep_time);

// Appends the regular file `from` (links followed) to the open file `to`, as copy_file_over
// reads it: 0, or the errno of the failure.
int copy_regular_file_into(const std::filesystem::path& from, int to, bool keep_time);

// The paths of a folder's entries, sorted by name (the system's listing order is not fixed);
// the listing ends at an entry that cannot be read. An error with the system's text when the
// folder cannot be listed.
Result<std::vector<std::filesystem::path>> sorted_folder_entries(const std::filesystem::path& dir);

// ---------------------------------------------------------------------------------------
// Folders.

// Creates the folder with its missing parents: 0, or the errno of the failure. Something
// other than a folder where the folder must go (a file, a link to one) fails with ENOTDIR.
int create_folders(const std::filesystem::path& folder);

// The folder made sure of as a store needs it, failing with "cannot create {label}: {the
// system's text}" (label e.g. "app data dir").
Status ensure_folder(const std::filesystem::path& folder, std::string_view label);

// ---------------------------------------------------------------------------------------
// Writing files.

// Steps of writing a file, for fault injection in tests.
enum class FileStep { create, write, sync, rename };

// Test seam: returns an errno value to make that step fail as the system would (a failed
// write has written half of the bytes first), or 0 to let it run.
struct FileFaults {
  std::function<int(FileStep)> inject;
};

// Whether a file is flushed to the disk before it is kept, or left to the system's cache.
enum class Sync { flush, skip };

// A new file being written. It is the writer's until it is kept: abandon(), or the
// destructor, closes and removes it, so a file that failed half way never stays behind.
// create_exclusive makes one; the temporary of an AtomicFile is one.
class NewFile {
 public:
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  ~NewFile();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Writes all the bytes (FileStep::write); a failure has the system's text.
  Status write(std::string_view bytes);
  // Flushes the file unless told to skip (FileStep::sync), closes it and leaves it in place.
  // On failure the file is removed.
  Status keep(Sync sync);
  // Closes and removes the file; once kept or handed over, nothing.
  void abandon();
  // Hands the open file over: it stays, whatever becomes of the descriptor.
  Fd release();

 private:
  friend class AtomicFile;
  friend Result<std::optional<NewFile>> create_exclusive(const std::filesystem::path&,
                                                         const FileFaults*, unsigned);
  NewFile(std::filesystem::path path, Fd fd, const FileFaults* faults)
      : path_(std::move(path)), fd_(std::move(fd)), faults_(faults) {}

  std::filesystem::path path_;
  Fd fd_;
  const FileFaults* faults_ = nullptr;
  bool owned_ = true;  // removed by abandon()
};

// Creates the file `path` for writing; nothing may stand there yet, not even a dangling
// link (O_CREAT | O_EXCL), so an existing file is never overwritten. nullopt when something
// does, so that the caller can pick another name; any other failure (FileStep::create) is an
// error with the system's text. `mode` is the new file's permission bits (narrowed by the
// umask).
Result<std::optional<NewFile>> create_exclusive(const std::filesystem::path& path,
                                                const FileFaults* faults = nullptr,
                                                unsigned mode = 0666);

// What an AtomicFile does with a link at its target.
enum class LinkAtTarget {
  written_through,  // the file that the chain of links leads to is replaced
  replaced,         // the link itself is replaced, and what it leads to stays as it is
};

// How an AtomicFile is opened.
struct AtomicOptions {
  const FileFaults* faults = nullptr;
  // The permission bits of a file that did not exist yet (narrowed by the umask); 0600 keeps
  // secrets to their owner from the first byte on. A replaced file keeps its own bits.
  unsigned mode = 0666;
  // The temporary's name up to its random part; empty: "." + the target's name + ".". It
  // starts with "." either way and the name ends with ".tmp".
  std::string_view temp_prefix;
  LinkAtTarget link = LinkAtTarget::written_through;
};

// Replaces `target` with what is written: the bytes go to a temporary file in the same
// folder, which commit() flushes and renames over the target, so a crash leaves either the
// old or the new content. The temporary's name starts with "." and ends with ".tmp", so it
// never matches a store's name. Until commit succeeds the target is untouched, and a file
// that is not committed (abandon(), the destructor, a failed step) leaves no temporary.
//
// A target that is a link is written through (unless the options say LinkAtTarget::replaced,
// which renames over the link itself): the file that its chain of links leads to is
// the one replaced, in that file's folder, and the links stay as they are (a link that leads
// to nothing yet makes that file; a loop fails with the system's ELOOP text). A replaced
// file keeps its permission bits. A file whose bits lack its owner's write permission is not
// replaced: open fails with the system's text for EACCES, for the superuser too.
class AtomicFile {
 public:
  static Result<AtomicFile> open(const std::filesystem::path& target, AtomicOptions options = {});

  // The file that commit replaces: the path given, or the end of its links.
  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temp_path() const { return temp_.path(); }
  // The temporary's descriptor, e.g. to set its mode before the first byte.
  int fd() const { return temp_.fd(); }

  // Appends bytes (FileStep::write); a failure has the system's text.
  Status write(std::string_view bytes) { return temp_.write(bytes); }
  // Flushes the temporary (FileStep::sync; Sync::skip leaves that to the system), closes it
  // and renames it over the target (FileStep::rename). On failure the temporary is removed.
  Status commit(Sync sync = Sync::flush);
  // Removes the temporary; the target stays as it was.
  void abandon() { temp_.abandon(); }

 private:
  AtomicFile(std::filesystem::path target, NewFile temp)
      : target_(std::move(target)), temp_(std::move(temp)) {}

  std::filesystem::path target_;
  NewFile temp_;
};

// The name of a new temporary file beside the file named `file_name`, in the form that
// AtomicFile gives its own: "." + the name + "." + eight random hexadecimal digits + ".tmp".
std::string temporary_name_for(std::string_view file_name);

// Renames `from` to `to` in one step, only when nothing stands at `to` (not even a dangling
// link): 0, or the errno (EEXIST when something does; EINVAL where the file system cannot
// rename without replacing).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` in one step, replacing a file (or link) that stands at `to`: 0, or
// the errno (a folder at `to` that is not empty, or a folder renamed onto a file, fails).
int rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the entry at `path` unless it is a folder (a link goes itself, never what it leads
// to): 0, or the errno (EISDIR for a folder, ENOENT when nothing is there).
int remove_entry(const std::filesystem::path& path);

// Removes the folder only when it is empty: 0, or the errno (ENOTEMPTY, ENOTDIR, ...).
int remove_empty_folder(const std::filesystem::path& path);

// What stands at a path, the path itself and not what a link leads to.
enum class EntryKind { file, folder, link, other };
struct EntryFacts {
  EntryKind kind = EntryKind::other;
  unsigned mode = 0;   // the permission bits
  unsigned owner = 0;  // user and group ids
  unsigned group = 0;
  std::chrono::system_clock::time_point modified;
};

// The facts of the entry at `path`, links not followed; none when it cannot be read, with
// the errno in `error` when given (ENOENT: nothing is there).
std::optional<EntryFacts> entry_facts(const std::filesystem::path& path, int* error = nullptr);

// Gives the open file the mode bits, owner and group of `like` (a file it replaces); what
// the system refuses (another owner, for a user who may not give files away) is passed over.
void take_mode_and_owner(int fd, const EntryFacts& like);

// Replaces the file with `bytes` through an AtomicFile, flushed before the rename; `mode`
// serves a file that did not exist yet.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                               const FileFaults* faults = nullptr, unsigned mode = 0666);

// Replaces the entry `to` with a copy of the regular file `from` (links followed; a folder,
// FIFO, socket or device is refused without being waited on) through an AtomicFile whose
// link at the target is replaced: whatever stands at `to` (a file, a link, a FIFO) is
// swapped for the complete copy in one rename and never opened, so neither a link nor an end
// of the process half way leaves a half-written file at `to`; a folder there fails with the
// system's text for EISDIR. `temp_prefix` names the temporary as AtomicOptions says; the
// write step of `faults` fails the copy.
Status copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                           const FileFaults* faults = nullptr, std::string_view temp_prefix = {});

// Which temporaries' names count: those of the default prefix and the listed prefixes, or
// the listed prefixes only (in folders that other programs write, whose own temporaries may
// look like the default form).
enum class TemporaryNames { default_and_listed, listed_only };

// Whether `name` is the name of an AtomicFile's temporary: "." + a target's name + "." (the
// default prefix) or one of `prefixes`, then eight lower-case hexadecimal digits and ".tmp".
bool is_atomic_temporary_name(std::string_view name,
                              std::span<const std::string_view> prefixes = {},
                              TemporaryNames names = TemporaryNames::default_and_listed);

// Whether remove_atomic_temporaries looks below the folder it is given.
enum class Subfolders { included, skipped };

// Removes the temporaries that AtomicFiles left behind when their process ended before commit
// or abandon: the regular files in `folder` and (unless skipped) its subfolders whose names
// pass is_atomic_temporary_name and whose modification time is earlier than `older_than`, so
// that a temporary still being written since then stays. Links are neither followed nor
// removed; a folder that cannot be listed is passed over. Gives how many files were removed.
std::size_t remove_atomic_temporaries(const std::filesystem::path& folder,
                                      std::chrono::system_clock::time_point older_than,
                                      std::span<const std::string_view> prefixes = {},
                                      TemporaryNames names = TemporaryNames::default_and_listed,
                                      Subfolders subfolders = Subfolders::included);

// ---------------------------------------------------------------------------------------
// Paths from outside.

// `base` joined with a path written in Windows form ("runtime\python.exe"), one component
// per part between backslashes; empty parts are dropped.
std::filesystem::path join_windows_path(const std::filesystem::path& base,
                                        std::string_view windows_path);

// The path that `name` (from an archive, a manifest, a page) names below its folder, "/"
// and "\" both separating, "." and empty parts dropped. None when it is rooted (a leading
// separator), carries a drive ("C:"), has a ".." component, holds a control character (a
// U+0000 would cut the path short at the folder itself) or names the folder itself, so that
// joining the answer to the folder never leaves it and never names the folder.
std::optional<std::filesystem::path> relative_inside(std::string_view name);

// Whether `path` lies below `folder` (the folder itself does not), compared component by
// component as they are: nothing is resolved or made absolute. A trailing separator of the
// folder does not count.
bool is_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// Whether `name` can only name an entry directly inside a folder, whichever system reads it:
// not empty, no separator ("/" or "\"), no ".." anywhere and no colon (drive or stream).
// "." passes (it names the folder itself); callers that must refuse it, or further
// characters, say so.
bool is_plain_name(std::string_view name);

}  // namespace ubo::base
