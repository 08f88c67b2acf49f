// The one file layer: every feature reaches the file system through this header. It offers
// an open file as a handle of its own (never a bare descriptor), what stands at a path (with
// or without following links), paths resolved or made absolute, the current and the
// temporary folder, folder listings, bounded whole-file and tail reads that tell "not found"
// apart from every other failure, folders made sure of, new files that must not exist yet,
// atomic replacement through a temporary file in the same folder (and the removal of the
// temporaries that a process ended half way left), renames, exchanges and removals of single
// entries, links and modes, the advisory lock, a path's text, the joins and containment checks
// of paths that come from outside, and one error type with the system's texts.
//
// The interface is the same on every system; fs.cpp holds what is built on it, and
// fs_${UBO_SYSTEM}.cpp makes the system calls.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace ubo::base {

// ---------------------------------------------------------------------------------------
// Errors.

// The system's text for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error);

// The failure of a file operation: the system's error number, in errno's values on every
// system (an implementation maps its system's own codes onto them), so that callers can tell
// ENOENT or EEXIST apart from the rest. A default one is no failure.
class FileError {
 public:
  constexpr FileError() = default;
  constexpr explicit FileError(int code) : code_(code) {}

  constexpr int code() const { return code_; }
  // True for a failure.
  constexpr explicit operator bool() const { return code_ != 0; }
  constexpr bool not_found() const { return code_ == ENOENT; }
  // True when nothing stands at the path looked at: ENOENT, or ENOTDIR for a path that runs
  // through something other than a folder.
  constexpr bool nothing_there() const { return code_ == ENOENT || code_ == ENOTDIR; }
  // "{the system's text} (os error {code})".
  std::string text() const { return os_error_text(code_); }

  friend constexpr bool operator==(FileError, FileError) = default;

 private:
  int code_ = 0;
};

// The value of a file operation, or its FileError.
template <class T>
class [[nodiscard]] FileResult {
 public:
  FileResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  FileResult(FileError error) : state_(std::in_place_index<1>, error) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // No failure (FileError{}) when the operation succeeded.
  FileError error() const { return ok() ? FileError() : std::get<1>(state_); }

 private:
  std::variant<T, FileError> state_;
};

// ---------------------------------------------------------------------------------------
// What stands at a path.

enum class FileKind {
  regular,
  folder,
  link,    // only where links are not followed
  other,   // a FIFO, socket or device
  absent,  // nothing, or nothing that can be looked at
};

// Whether a look at a path follows links to what they lead to.
enum class Follow { links, no_links };

struct EntryFacts {
  FileKind kind = FileKind::other;
  unsigned mode = 0;   // the permission bits
  unsigned owner = 0;  // user and group ids
  unsigned group = 0;
  std::uint64_t size = 0;
  std::uint64_t device = 0;  // the file system that holds it
  std::uint64_t inode = 0;   // its number on that file system
  std::uint64_t links = 0;   // the names it has
  std::chrono::system_clock::time_point accessed;
  std::chrono::system_clock::time_point modified;

  // The modification time in whole seconds since the epoch, rounded down.
  std::int64_t modified_seconds() const;
};

// The facts of the entry at `path`, or the failure to look at it (ENOENT: nothing is there,
// or with Follow::links a link that leads nowhere).
FileResult<EntryFacts> entry_facts(const std::filesystem::path& path, Follow follow);

// What stands at `path`; absent when nothing is there or it cannot be looked at.
FileKind file_kind(const std::filesystem::path& path, Follow follow);

// Whether the path (links followed) leads to anything, to a regular file, to a folder.
bool path_exists(const std::filesystem::path& path);
bool is_file(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);

// Whether the two paths (links followed) lead to one and the same regular file or folder:
// false when either cannot be looked at or is anything else.
bool same_entry(const std::filesystem::path& a, const std::filesystem::path& b);

// The size of the regular file at `path` (links followed): EISDIR for a folder, ENOTSUP for
// anything else that is no regular file.
FileResult<std::uint64_t> regular_file_size(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------
// Paths resolved.

// `path` made absolute, every link, "." and ".." resolved: the failure when any part of it
// cannot be looked at (ENOENT when it does not exist).
FileResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// As canonical_path for the longest leading part of `path` that exists, with the rest
// appended as it stands and its "." and ".." resolved.
FileResult<std::filesystem::path> weakly_canonical_path(const std::filesystem::path& path);

// `path` made absolute: put after the process's current folder when it is relative, with
// nothing resolved. EINVAL for an empty path.
FileResult<std::filesystem::path> absolute_path(const std::filesystem::path& path);

// The process's current folder.
FileResult<std::filesystem::path> current_folder();

// The system's folder for temporary files (TMPDIR and the like, else /tmp on Linux). Throws
// std::filesystem::filesystem_error, as std::filesystem::temp_directory_path does, when the
// folder named is none: for callers that treat that as a broken machine.
std::filesystem::path temporary_folder();

// ---------------------------------------------------------------------------------------
// Open files.

// An open file (or folder), closed at the end of its scope. Reads and writes go on from the
// file's position and retry interrupted calls.
class File {
 public:
  // The system's handle of an open file: a descriptor on the systems built so far. Only the
  // platform layer, this layer and libraries that take a handle over (zlib) see it.
  using Native = int;
  static constexpr Native no_native = -1;

  File() = default;
  // Takes over an open handle.
  explicit File(Native native) : native_(native) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept : native_(other.release()) {}
  File& operator=(File&& other) noexcept;
  ~File();

  bool is_open() const { return native_ != no_native; }

  // Reads up to `size` bytes: how many were read, 0 at the end.
  FileResult<std::size_t> read(char* buffer, std::size_t size) const;
  // Reads up to `size` bytes at `offset`, leaving the position where it is (so that several
  // threads can read one file at once): how many were read, 0 at the end.
  FileResult<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t size) const;
  // One write: how many of the bytes the system took.
  FileResult<std::size_t> write_some(std::string_view bytes) const;
  // Writes all the bytes, continuing short writes.
  FileError write_all(std::string_view bytes) const;

  enum class From { start, here, end };
  // Moves the position: the new one, counted from the start.
  FileResult<std::uint64_t> seek(std::int64_t offset, From from) const;

  // Flushes what was written to the disk.
  FileError sync() const;
  // Flushes to the disk everything written to the file system that holds the file, through
  // any file, by any process.
  FileError sync_file_system() const;
  FileResult<EntryFacts> facts() const;
  FileError set_mode(unsigned mode) const;
  FileError set_times(std::chrono::system_clock::time_point accessed,
                      std::chrono::system_clock::time_point modified) const;

  // Closes the file now, answering what the system said: a write that failed late can show
  // only here. Closed either way.
  FileError close();

  Native native() const { return native_; }
  // Hands the handle over; the File is closed without closing it.
  Native release() { return std::exchange(native_, no_native); }

 private:
  Native native_ = no_native;
};

// The file at `path` (links followed) open for reading, whatever it is: a FIFO waits for a
// writer. For files the launcher owns.
FileResult<File> open_for_reading(const std::filesystem::path& path);

// The entry at `path` open for reading as it is, whatever it is, without waiting for a
// FIFO's writer and without becoming the process's terminal, for a caller that judges the
// open file itself (File::facts) before it reads; reads of a FIFO or device so opened do not
// wait either. With Follow::no_links a link at `path` itself fails with ELOOP.
FileResult<File> open_without_waiting(const std::filesystem::path& path, Follow follow);

// The regular file at `path` (links followed) open for reading, or the failure: a folder
// gives EISDIR and a FIFO, socket or device EINVAL, without waiting for a FIFO's writer and
// without becoming the process's terminal.
FileResult<File> open_regular_file(const std::filesystem::path& path);
// As above; with Follow::no_links a link at `path` itself is not followed but fails with
// ELOOP, so that an entry swapped for a link after it was looked at is never read through.
FileResult<File> open_regular_file(const std::filesystem::path& path, Follow follow);

// How open_for_writing opens a file.
struct WriteOptions {
  bool create = true;      // a missing file is made, with `mode` (narrowed by the umask)
  bool exclusive = false;  // nothing may stand at the path yet, not even a dangling link: EEXIST
  bool empty = false;      // a file already there is emptied first
  bool append = false;     // every write goes to the end, whoever else writes to the file
  // Only a regular file is opened: a FIFO (never waited for) or device fails with EINVAL, a
  // folder with EISDIR. Emptying leaves FIFOs and devices alone anyway.
  bool regular_only = false;
  unsigned mode = 0666;
};

// The file at `path` (links followed) open for writing.
FileResult<File> open_for_writing(const std::filesystem::path& path, const WriteOptions& options);

// ---------------------------------------------------------------------------------------
// Folders.

// An entry of a folder listing, with its kind as the listing gives it (links not followed;
// absent for an entry that went away while it was looked at).
struct FolderEntry {
  std::string name;
  FileKind kind = FileKind::other;
};

// The folder at `path` (links followed) open for listing and for opening its entries.
FileResult<File> open_folder(const std::filesystem::path& path);

// The entry `name` of an open folder, open as a folder, never through a link: ENOTDIR when
// it is a link or no folder.
FileResult<File> open_folder_in(const File& folder, std::string_view name);

// The facts of the entry `name` of an open folder, or the failure to look at it.
FileResult<EntryFacts> entry_facts_in(const File& folder, std::string_view name, Follow follow);

// The kind of the entry `name` of an open folder.
FileKind file_kind_in(const File& folder, std::string_view name, Follow follow);

// The order of a folder listing: by name, or as the file system hands the entries out.
enum class ListOrder { by_name, as_stored };

// The entries of a folder, sorted by name unless told otherwise, "." and ".." left out; the
// listing ends at an entry that cannot be read. The failure when the folder cannot be listed
// (ENOTDIR for a file). Each listing of an open folder starts at its beginning.
FileResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& dir,
                                                 ListOrder order = ListOrder::by_name);
FileResult<std::vector<FolderEntry>> list_folder(const File& folder,
                                                 ListOrder order = ListOrder::by_name);

// The paths of a folder's entries, sorted by name, as list_folder lists them. An error with
// the system's text when the folder cannot be listed.
Result<std::vector<std::filesystem::path>> sorted_folder_entries(const std::filesystem::path& dir);

// Creates the one folder `folder`, whose parent must exist: EEXIST when anything stands
// there already, a dangling link too.
FileError create_folder(const std::filesystem::path& folder);

// Creates the folder with its missing parents. Something other than a folder where the
// folder must go (a file, a link to one) fails with ENOTDIR.
FileError create_folders(const std::filesystem::path& folder);

// The folder made sure of as a store needs it, failing with "cannot create {label}: {the
// system's text}" (label e.g. "app data dir").
Status ensure_folder(const std::filesystem::path& folder, std::string_view label);

// ---------------------------------------------------------------------------------------
// Reading files.

inline constexpr std::uint64_t no_size_limit = std::numeric_limits<std::uint64_t>::max();

// Appends what the file holds from its position to its end, or `max_bytes` of it when it
// holds more (the position is then just past them).
FileError read_to_end(const File& file, std::string& out, std::uint64_t max_bytes = no_size_limit);

// The whole file, or nullopt when it does not exist. Any other failure (a folder at the
// path, a read error) is an error with the system's text.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// As read_file_if_exists, for files that outside programs own (a game's settings, a mod's
// marker): only a regular file (links followed) is read; a folder, FIFO, socket or device
// fails with the system's text for EISDIR or EINVAL without being opened for reading, so
// that a FIFO left in a game folder never blocks the caller. `faults` can make the opening
// fail (FileStep::read).
struct FileFaults;
Result<std::optional<std::string>> read_regular_file_if_exists(const std::filesystem::path& path,
                                                               const FileFaults* faults = nullptr);

// The whole regular file (links followed, read as open_regular_file opens it) when it holds
// at most `max_bytes`: EFBIG when it holds more, or grows past them while it is read. The
// kind and the size are judged on the open file, so nothing can be swapped in between the
// look and the read.
FileResult<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Reads the regular file (links followed) from start to end in pieces of at most 256 KiB,
// handing each to `piece`: for digests of files too large to hold. A folder, FIFO, socket or
// device fails at once, without waiting; the error is the system's text ("{} (os error {})").
// read_file_pieces does the same from the position of a file already open.
Status read_file_pieces(const File& file, const std::function<void(std::string_view)>& piece);
Status read_regular_file_pieces(const std::filesystem::path& path,
                                const std::function<void(std::string_view)>& piece);

// A regular file (opened as open_regular_file does) positioned at its last `max_bytes`.
struct OpenTail {
  File file;
  EntryFacts facts;  // of the open file, its size when it was opened
  bool cut = false;  // whether the file holds more than the tail: the tail starts within it
};
FileResult<OpenTail> open_file_tail(const std::filesystem::path& path, std::uint64_t max_bytes);

// The bytes from where the last `max_bytes` of the regular file began when it was opened to
// its end as it is read.
struct FileTail {
  std::string bytes;
  EntryFacts facts;
  bool cut = false;
};
FileResult<FileTail> read_file_tail(const std::filesystem::path& path, std::uint64_t max_bytes);

// ---------------------------------------------------------------------------------------
// The advisory lock.

enum class LockWait { wait, no_wait };

// Takes the exclusive advisory lock of an open file or folder, which lasts until its last
// handle is closed, however the process ends. With LockWait::no_wait, EWOULDBLOCK while
// another open file description holds it (one of this process too).
FileError lock_exclusively(const File& file, LockWait wait);
// The shared advisory lock, which any number of open file descriptions hold at once and none
// beside the exclusive one: waits while that is held (in this process too).
FileError lock_shared(const File& file);

// ---------------------------------------------------------------------------------------
// Writing files.

// Steps of writing a file, for fault injection in tests. sync_batch is the flush of a
// DurableBatch; read is the opening of a file to read it. The last two are calls that some
// file systems do not have, so that a test can stand in for one (exFAT answers both renames
// with EINVAL and gives no second name): no_replace_or_exchange is the system's rename that
// refuses to replace (rename_no_replace, after its rename step) and its exchange
// (exchange_entries), hard_link its second name (create_hard_link). Their errno is taken for
// the system's answer, and what falls back on such an answer runs.
enum class FileStep {
  create,
  write,
  sync,
  rename,
  sync_batch,
  read,
  no_replace_or_exchange,
  hard_link
};

// Test seam: returns an errno value to make that step fail as the system would (a failed
// write has written half of the bytes first), or 0 to let it run.
struct FileFaults {
  std::function<int(FileStep)> inject;
};

// Whether a file is flushed to the disk before it is kept, or left to the system's cache.
enum class Sync { flush, skip };

// Files written one after another and made durable together: in place of a flush of each
// file (a round trip to the disk apiece), the batch flushes, once, every file system that
// holds one of its files, which puts all of them on the disk at the cost of one flush. A file
// is counted in before it is closed (NewFile::keep) and is durable once flush() succeeded;
// nothing that depends on it (a rename into place) may happen before. Only what the batch
// needs per file system is held, however many files it counts.
class DurableBatch {
 public:
  explicit DurableBatch(const FileFaults* faults = nullptr) : faults_(faults) {}
  DurableBatch(DurableBatch&&) noexcept = default;
  DurableBatch& operator=(DurableBatch&&) noexcept = default;

  // Counts the open file in; the failure to look at it.
  FileError add(const File& file);
  // Whether a file on the file system `device` is counted in: the flush covers every other
  // file there, which then needs no add of its own.
  bool counts(std::uint64_t device) const;
  // Flushes every file counted in so far (FileStep::sync_batch), with the system's text of a
  // failure, among them one to write back any of the files since it was counted in. A failed
  // flush is not to be taken for a durable batch by trying again: the system reports a lost
  // write back once.
  Status flush();

 private:
  struct System {
    std::uint64_t device = 0;
    File handle;  // opened before any of the batch's writes there went to the disk
  };
  std::vector<System> systems_;
  const FileFaults* faults_ = nullptr;
};

// Whether the file with the facts `file` (as entry_facts gives them, a link as a link) may be
// renamed onto the file system `device` (the EntryFacts::device of what lies there) instead of
// copied there, its bytes then in place without a copy: only a regular file that this
// process's user owns and that has no other name, so that nobody else can change what then
// lies there (ENOTSUP otherwise), and only one on that file system (EXDEV otherwise). A caller
// answers a failure by copying.
FileError may_move_onto(const EntryFacts& file, std::uint64_t device);

// A new file being written. It is the writer's until it is kept: abandon(), or the
// destructor, closes and removes it, so a file that failed half way never stays behind.
// create_exclusive makes one; the temporary of an AtomicFile is one.
class NewFile {
 public:
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  ~NewFile();

  const std::filesystem::path& path() const { return path_; }
  // The open file, e.g. to copy into it or to set its mode before the first byte.
  const File& file() const { return file_; }

  // Writes all the bytes (FileStep::write); a failure has the system's text.
  Status write(std::string_view bytes);
  // Flushes the file unless told to skip (FileStep::sync), closes it and leaves it in place.
  // On failure the file is removed.
  Status keep(Sync sync);
  // Counts the file in `batch` (no flush of its own), closes it and leaves it in place: it is
  // durable once the batch is flushed. On failure the file is removed.
  Status keep(DurableBatch& batch);
  // Closes and removes the file; once kept or handed over, nothing.
  void abandon();
  // Hands the open file over: it stays, whatever becomes of the File.
  File release();

 private:
  friend class AtomicFile;
  friend Result<std::optional<NewFile>> create_exclusive(const std::filesystem::path&,
                                                         const FileFaults*, unsigned);
  NewFile(std::filesystem::path path, File file, const FileFaults* faults)
      : path_(std::move(path)), file_(std::move(file)), faults_(faults) {}
  // The end of a keep: closes the file and gives it up, removing it when `error` (or the
  // close) is a failure.
  Status close_kept(FileError error);

  std::filesystem::path path_;
  File file_;
  const FileFaults* faults_ = nullptr;
  bool owned_ = true;  // removed by abandon()
};

// Creates the file `path` for writing; nothing may stand there yet, not even a dangling
// link, so an existing file is never overwritten. nullopt when something does, so that the
// caller can pick another name; any other failure (FileStep::create) is an error with the
// system's text. `mode` is the new file's permission bits (narrowed by the umask).
Result<std::optional<NewFile>> create_exclusive(const std::filesystem::path& path,
                                                const FileFaults* faults = nullptr,
                                                unsigned mode = 0666);

// What an AtomicFile does with a link at its target.
enum class LinkAtTarget {
  written_through,  // the file that the chain of links leads to is replaced
  replaced,         // the link itself is replaced, and what it leads to stays as it is
};

// What an AtomicFile takes from the regular file it replaces.
enum class ReplacedBits {
  kept,     // its permission bits; a file without its owner's write bit is not replaced
  ignored,  // nothing: the new file has the options' mode, whatever stood at the target
};

// How an AtomicFile is opened.
struct AtomicOptions {
  const FileFaults* faults = nullptr;
  // The permission bits of a file that did not exist yet (narrowed by the umask); 0600 keeps
  // secrets to their owner from the first byte on. A replaced file keeps its own bits unless
  // `bits` says otherwise.
  unsigned mode = 0666;
  // The temporary's name up to its random part; empty: "." + the target's name + ".". It
  // starts with "." either way and the name ends with ".tmp".
  std::string_view temp_prefix;
  // A fixed name for the temporary in place of the random one, for a writer that holds a
  // claim on the folder, so that no other writer uses the name meanwhile: whatever an earlier
  // run left at it goes first (a link itself, never what it leads to; a FIFO is never
  // opened), and a folder there fails with EISDIR.
  std::string_view temp_name;
  LinkAtTarget link = LinkAtTarget::written_through;
  ReplacedBits bits = ReplacedBits::kept;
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
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  ~AtomicFile() { abandon(); }

  // The file that commit replaces: the path given, or the end of its links.
  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temp_path() const { return temp_.path(); }
  // The open temporary, e.g. to copy into it or to set its mode before the first byte.
  const File& file() const { return temp_.file(); }

  // Appends bytes (FileStep::write); a failure has the system's text.
  Status write(std::string_view bytes) { return temp_.write(bytes); }
  // Flushes the temporary (FileStep::sync; Sync::skip leaves that to the system) and closes
  // it, for a writer that has more to do between the last byte and the rename; commit() then
  // only renames. On failure the temporary is removed.
  Status seal(Sync sync = Sync::flush);
  // Seals the temporary unless that was done, and renames it over the target
  // (FileStep::rename). On failure the temporary is removed.
  Status commit(Sync sync = Sync::flush);
  // As commit, with the file it replaces held as rename_replacing_held holds it.
  Status commit_holding_replaced(Sync sync, File& replaced);
  // Removes the temporary; the target stays as it was.
  void abandon();

 private:
  AtomicFile(std::filesystem::path target, NewFile temp)
      : target_(std::move(target)), temp_(std::move(temp)) {}
  Status commit_renaming(Sync sync, File* replaced);

  std::filesystem::path target_;
  NewFile temp_;
  bool sealed_ = false;  // the temporary is closed and still this writer's to remove
};

// The entry that writing to `path` reaches: the path itself, or what its chain of links leads
// to (a relative link counts from its own folder); ELOOP's text past the links that the
// system itself would follow.
Result<std::filesystem::path> end_of_links(const std::filesystem::path& path);

// The name of a new temporary file beside the file named `file_name`, in the form that
// AtomicFile gives its own: "." + the name + "." + eight random hexadecimal digits + ".tmp".
std::string temporary_name_for(std::string_view file_name);

// A new temporary's name with a prefix of its own: the prefix, eight random hexadecimal
// digits and ".tmp" (the form that is_atomic_temporary_name takes for a listed prefix).
std::string prefixed_temporary_name(std::string_view prefix);

// Renames `from` to `to` in one step, only when nothing stands at `to` (not even a dangling
// link): EEXIST when something does. Where the file system has no rename that refuses to
// replace (it answers EINVAL, as exFAT does, or the system has no such call), a look at `to`
// (links not followed) and a plain rename stand in for it, with EEXIST when the look finds
// anything, as the real call answers. That pair is one step only for callers that hold the
// folder: each caller runs it inside its claim of the folder (the apply's ApplyClaim, an
// install's folder claim, the single launcher of a data folder) and renames to a name that
// nobody else makes meanwhile, which is what makes the look hold until the rename. The rename
// step of `faults` comes first; its no_replace_or_exchange step stands for the system's answer.
FileError rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                            const FileFaults* faults = nullptr);

// Renames `from` to `to` in one step, replacing a file (or link) that stands at `to` (a
// folder at `to` that is not empty, or a folder renamed onto a file, fails). The rename step
// of `faults` comes first.
FileError rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                           const FileFaults* faults = nullptr);

// Whether a failed rename with flags (one that refuses to replace, an exchange) says that
// there is no such rename: EINVAL from a file system that does not take the flag (exFAT, FAT,
// many through FUSE), ENOSYS from a kernel without the call.
bool no_such_rename(FileError error);

// Exchanges the entries at `a` and `b` in one step; both must stand on one file system:
// ENOENT when either is missing, EINVAL where the file system cannot exchange (exFAT; a
// StagedFolder then falls back to renames). The no_replace_or_exchange step of `faults`
// stands for the system's answer.
FileError exchange_entries(const std::filesystem::path& a, const std::filesystem::path& b,
                           const FileFaults* faults = nullptr);

// As rename_replacing, with what it replaces freed by the calling thread after the rename rather
// than during it: a file system may free a file's blocks while it holds the folder, which keeps
// every other rename and removal in that folder waiting on the disk. The same errors.
FileError rename_replacing_freed_after(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// As rename_replacing, with what it replaces kept from being freed until `held` is closed or
// dropped, for a caller that would rather pay that later (after a first answer, say). `held`
// is left closed when nothing stood at `to`, and on a system that frees nothing during a
// rename or would refuse to rename over a file held open. The same errors.
FileError rename_replacing_held(const std::filesystem::path& from, const std::filesystem::path& to,
                                File& held);

// Removes the entry at `path` unless it is a folder (a link goes itself, never what it leads
// to): EISDIR for a folder, ENOENT when nothing is there.
FileError remove_entry(const std::filesystem::path& path);

// Removes the folder only when it is empty (ENOTEMPTY, ENOTDIR, ...).
FileError remove_empty_folder(const std::filesystem::path& path);

// Removes the entry at `path` as remove_entry does, or the folder there when it is empty, as
// remove_empty_folder does: ENOENT when nothing is there.
FileError remove_entry_or_empty_folder(const std::filesystem::path& path);

// Makes a link at `link` that leads to `target`, as it is written; EEXIST when anything
// stands at `link`.
FileError create_link(const std::filesystem::path& link, const std::filesystem::path& target);

// Gives the entry at `existing` the second name `link` on its file system, in one step (a link
// gets the name itself, not what it leads to), and only while the entry could be renamed or
// removed: on a system where a file that another program holds open cannot be, such a file gets
// no second name and the failure a rename of it would meet, so that a name made can always be
// removed again. EEXIST when anything stands at `link`; EPERM, ENOTSUP or EMLINK where the file
// system gives that entry no other name (exFAT gives none). The hard_link step of `faults`
// stands for the system's answer.
FileError create_hard_link(const std::filesystem::path& link, const std::filesystem::path& existing,
                           const FileFaults* faults = nullptr);

// Gives the entry at `path` (links followed) the permission bits `mode`.
FileError change_mode(const std::filesystem::path& path, unsigned mode);

// Gives the open file the mode bits, owner and group of `like` (a file it replaces); what
// the system refuses (another owner, for a user who may not give files away) is passed over.
void take_mode_and_owner(const File& file, const EntryFacts& like);

// Replaces the file with `bytes` through an AtomicFile, flushed before the rename; `mode`
// serves a file that did not exist yet.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                               const FileFaults* faults = nullptr, unsigned mode = 0666);

// Copies the regular file `from` (links followed) over `to`, which is created or emptied
// first, in place. A source that is a folder fails with EISDIR, a FIFO, socket or device with
// EINVAL, without being waited on; so does a `to` that is one of those (nothing is written
// into it). With `keep_time` the copy takes the source's access and modification times.
FileError copy_file_over_for_testing(const std::filesystem::path& from,
                                     const std::filesystem::path& to, bool keep_time);

// Appends the regular file `from` (links followed) to the open file `to`, as
// copy_file_over_for_testing reads it.
FileError copy_regular_file_into(const std::filesystem::path& from, const File& to, bool keep_time);

// Replaces the entry `to` with a copy of the regular file `from` (links followed; a folder,
// FIFO, socket or device is refused without being waited on) through an AtomicFile whose
// link at the target is replaced: whatever stands at `to` (a file, a link, a FIFO) is
// swapped for the complete copy in one rename and never opened, so neither a link nor an end
// of the process half way leaves a half-written file at `to`; a folder there fails with the
// system's text for EISDIR. `temp_prefix` names the temporary as AtomicOptions says; the
// write step of `faults` fails the copy. The copy has the permission bits that `bits` says.
enum class CopyBits {
  target,  // those of the regular file it replaces (AtomicFile's rule), or a new file's
  source,  // the source's, whatever stood at `to`
};
Status copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                           const FileFaults* faults = nullptr, std::string_view temp_prefix = {},
                           CopyBits bits = CopyBits::target);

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

// How much earlier than a run's start a left-over temporary must have been modified: file
// systems that keep whole seconds, or two (FAT), round a stamp down, so a temporary that this
// run made just after its start could otherwise pass for an earlier run's.
inline constexpr std::chrono::seconds leftover_stamp_margin{2};

// Removes, at the top of `folder` alone (the current folder when it is empty), the
// temporaries named with one of `prefixes` that earlier runs of the launcher left there: those
// modified more than leftover_stamp_margin before `started`, when this run began, so that a
// file that another launcher on the same folder is writing now stays.
void remove_earlier_runs_temporaries(const std::filesystem::path& folder,
                                     std::span<const std::string_view> prefixes,
                                     std::chrono::system_clock::time_point started);

// ---------------------------------------------------------------------------------------
// Paths as text.

// A path as the pages, the logs and the messages show it: its bytes as UTF-8, ill-formed
// parts replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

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

// `folder` joined with relative_inside(name), as `folder / *relative_inside(name)` joins them;
// none when relative_inside gives none.
std::optional<std::filesystem::path> path_inside(const std::filesystem::path& folder,
                                                 std::string_view name);

// The text of `folder / name` for a name without a separator or root, made without taking a
// path apart into its components.
std::string joined_path_text(const std::filesystem::path& folder, std::string_view name);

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
