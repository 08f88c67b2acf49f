// The system calls of the file layer on Linux.
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/time.h"

namespace ubo::base {

namespace fs = std::filesystem;

// Wraps Linux file calls so that failures come back as FileError values, or inside a FileResult,
// built from errno. Files are held by File, which owns one descriptor and closes it on
// destruction, so the early returns in the open functions leak nothing. The open functions pass
// raw descriptors through one helper, and those that insist on a regular file check its kind on
// the open descriptor, not the path. DurableBatch keeps one handle for each file system and syncs
// them together in flush. Renames, hard links and flush ask an optional fault hook first, and a
// nonzero answer from it stands in for the real call.
std::string os_error_text(int error) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(error, buf, sizeof buf);
  // In the C locale, ENOENT gives "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", text, error);
}

namespace {

// Must run straight after the failed call, since any library call in between may overwrite errno.
FileError last_error() { return FileError(errno); }

FileKind kind_of(mode_t mode) {
  return S_ISREG(mode)   ? FileKind::regular
         : S_ISDIR(mode) ? FileKind::folder
         : S_ISLNK(mode) ? FileKind::link
                         : FileKind::other;
}

EntryFacts facts_of(const struct stat& st) {
  EntryFacts facts;
  facts.kind = kind_of(st.st_mode);
  // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
  facts.mode = st.st_mode & 07777;
  facts.owner = st.st_uid;
  facts.group = st.st_gid;
  facts.size = static_cast<std::uint64_t>(st.st_size);
  facts.device = static_cast<std::uint64_t>(st.st_dev);
  facts.inode = static_cast<std::uint64_t>(st.st_ino);
  facts.links = static_cast<std::uint64_t>(st.st_nlink);
  facts.accessed = unix_time_point(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  facts.modified = unix_time_point(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return facts;
}

// Splits a time into whole seconds and a nanosecond part that the kernel accepts only from 0 to
// 999999999.
struct timespec timespec_of(std::chrono::system_clock::time_point when) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t rest = nanos % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 leave a negative rest. For -1.5 seconds the
  // split is -1 and -500000000, which becomes -2 and 500000000, the same moment.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  struct timespec out {};
  out.tv_sec = static_cast<time_t>(seconds);
  out.tv_nsec = static_cast<long>(rest);
  return out;
}

// Takes ownership of a descriptor fresh from an open call. Nothing may run between that call and
// this one, because a negative value is explained by errno.
FileResult<File> opened(int native) {
  if (native < 0) return last_error();
  return File(native);
}

// Clears O_NONBLOCK, which an open that must not wait for a FIFO's other end set, once the
// file is known to be one whose reads and writes never wait anyway.
FileError make_blocking(const File& file) {
  const int flags = ::fcntl(file.native(), F_GETFL);
  // Writes back the flags just read with one bit cleared, so that others, such as O_APPEND,
  // survive.
  if (flags < 0 || ::fcntl(file.native(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
  return {};
}

// The kind of a listed entry: the listing's own word for it, or a look that does not follow
// a link where the file system gives none.
FileKind listed_kind(int folder, const dirent& entry) {
  switch (entry.d_type) {
    case DT_REG:
      return FileKind::regular;
    case DT_DIR:
      return FileKind::folder;
    case DT_LNK:
      return FileKind::link;
    case DT_UNKNOWN:
      break;
    default:
      return FileKind::other;
  }
  struct stat st {};
  // An entry removed since it was listed ends here as absent, and does not fail the whole listing.
  if (::fstatat(folder, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return FileKind::absent;
  return kind_of(st.st_mode);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// What stands at a path.

FileResult<EntryFacts> entry_facts(const fs::path& path, Follow follow) {
  struct stat st {};
  // With stat, a dangling link fails with ENOENT; with lstat, the link itself is described.
  const int rc = follow == Follow::links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return last_error();
  return facts_of(st);
}

// ---------------------------------------------------------------------------------------
// Open files.

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a File to itself would close the descriptor it is meant to keep.
  if (this != &other) {
    if (is_open()) ::close(native_);
    native_ = other.release();
  }
  return *this;
}

File::~File() {
  if (is_open()) ::close(native_);
}

// Returns what one call delivers, which may be less than size; 0 means end of file when size is
// not 0. A signal that arrives before any byte is read only repeats the call.
FileResult<std::size_t> File::read(char* buffer, std::size_t size) const {
  for (;;) {
    const ssize_t n = ::read(native_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

// Leaves the file position alone, so it can be mixed with read and seek on the same File.
FileResult<std::size_t> File::read_at(std::uint64_t offset, char* buffer, std::size_t size) const {
  for (;;) {
    const ssize_t n = ::pread(native_, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

// May write only part of the bytes. A caller that needs them all has to go on from the returned
// count.
FileResult<std::size_t> File::write_some(std::string_view bytes) const {
  for (;;) {
    const ssize_t n = ::write(native_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

// Returns the new position from the start of the file: in a file of 100 bytes, -10 from the end
// gives 90.
FileResult<std::uint64_t> File::seek(std::int64_t offset, From from) const {
  const int whence = from == From::start ? SEEK_SET : from == From::here ? SEEK_CUR : SEEK_END;
  const off_t at = ::lseek(native_, static_cast<off_t>(offset), whence);
  if (at < 0) return last_error();
  return static_cast<std::uint64_t>(at);
}

FileError File::sync() const { return ::fsync(native_) == 0 ? FileError() : last_error(); }

// Flushes the whole file system that holds this file, not just the file, which is what lets
// DurableBatch cover many files with one call.
FileError File::sync_file_system() const {
  return ::syncfs(native_) == 0 ? FileError() : last_error();
}

FileResult<EntryFacts> File::facts() const {
  struct stat st {};
  if (::fstat(native_, &st) != 0) return last_error();
  return facts_of(st);
}

FileError File::set_mode(unsigned mode) const {
  return ::fchmod(native_, static_cast<mode_t>(mode)) == 0 ? FileError() : last_error();
}

FileError File::set_times(std::chrono::system_clock::time_point accessed,
                          std::chrono::system_clock::time_point modified) const {
  // The order is fixed by futimens: access time first, then modification time.
  const struct timespec times[2] = {timespec_of(accessed), timespec_of(modified)};
  return ::futimens(native_, times) == 0 ? FileError() : last_error();
}

FileError File::close() {
  if (!is_open()) return FileError(EBADF);
  // release gives up the descriptor before the close, so the destructor won't close the same
  // number again, even when close reports an error. By then that number could belong to another
  // file.
  return ::close(release()) == 0 ? FileError() : last_error();
}

// Best effort: a refused mode or owner is ignored, as when a user without privileges may not give
// a file away.
void take_mode_and_owner(const File& file, const EntryFacts& like) {
  (void)file.set_mode(like.mode);
  [[maybe_unused]] const int ignored = ::fchown(file.native(), like.owner, like.group);
}

FileResult<File> open_for_reading(const fs::path& path) {
  return opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

FileResult<File> open_regular_file(const fs::path& path) {
  return open_regular_file(path, Follow::links);
}

FileResult<File> open_without_waiting(const fs::path& path, Follow follow) {
  // O_NONBLOCK lets the open of a FIFO return without a writer, and O_NOCTTY keeps a terminal from
  // becoming the controlling one. With O_NOFOLLOW, a link as the last part of the path fails with
  // ELOOP.
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow == Follow::no_links ? O_NOFOLLOW : 0);
  return opened(::open(path.c_str(), flags));
}

FileResult<File> open_regular_file(const fs::path& path, Follow follow) {
  auto file = open_without_waiting(path, follow);
  if (!file) return file;
  // Asks the open descriptor, so replacing the path after the open cannot change which file is
  // judged.
  auto facts = file->facts();
  if (!facts) return facts.error();
  if (facts->kind == FileKind::folder) return FileError(EISDIR);
  if (facts->kind != FileKind::regular) return FileError(EINVAL);
  // Comes after the kind check, so only a regular file is put back into blocking mode.
  if (auto error = make_blocking(*file)) return error;
  return file;
}

FileResult<File> open_for_writing(const fs::path& path, const WriteOptions& options) {
  int flags = O_WRONLY | O_CLOEXEC;
  if (options.create) flags |= O_CREAT;
  if (options.exclusive) flags |= O_EXCL;
  if (options.empty) flags |= O_TRUNC;
  if (options.append) flags |= O_APPEND;
  // Without O_NONBLOCK, opening a FIFO for writing would wait for a reader; with it, the open
  // fails at once with ENXIO if there is none.
  if (options.regular_only) flags |= O_NONBLOCK | O_NOCTTY;
  // The mode matters only when the call creates the file, and the umask is taken off it.
  auto file = opened(::open(path.c_str(), flags, static_cast<mode_t>(options.mode)));
  if (!file || !options.regular_only) return file;
  auto facts = file->facts();
  if (!facts) return facts.error();
  if (facts->kind != FileKind::regular) return FileError(EINVAL);
  return file;
}

// ---------------------------------------------------------------------------------------
// Files made durable together.

FileError DurableBatch::add(const File& file) {
  struct stat st {};
  if (::fstat(file.native(), &st) != 0) return last_error();
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  if (counts(device)) return {};
  // A handle of the first file on each file system, which sees every failure to write back
  // there since that file was opened: syncfs reports those through the handle it is given.
  const int handle = ::fcntl(file.native(), F_DUPFD_CLOEXEC, 0);
  if (handle < 0) return last_error();
  systems_.push_back(System{device, File(handle)});
  return {};
}

bool DurableBatch::counts(std::uint64_t device) const {
  return std::any_of(systems_.begin(), systems_.end(),
                     [device](const System& system) { return system.device == device; });
}

// Stops at the first failure, leaving later file systems unsynced. The entries stay in the batch,
// so another flush syncs them again.
Status DurableBatch::flush() {
  if (faults_ && faults_->inject)
    if (const int error = faults_->inject(FileStep::sync_batch))
      return Error{FileError(error).text()};
  for (const System& system : systems_)
    if (auto error = system.handle.sync_file_system()) return Error{error.text()};
  return {};
}

// ---------------------------------------------------------------------------------------
// Folders.

FileResult<File> open_folder(const fs::path& path) {
  return opened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

FileResult<File> open_folder_in(const File& folder, std::string_view name) {
  // The view need not end in a zero byte, which openat requires, hence the copy.
  const std::string entry(name);
  return opened(
      ::openat(folder.native(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

FileResult<EntryFacts> entry_facts_in(const File& folder, std::string_view name, Follow follow) {
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(folder.native(), entry.c_str(), &st,
                follow == Follow::links ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return last_error();
  return facts_of(st);
}

// Folds every failure into absent, including a refused permission; use entry_facts_in where the
// reason matters.
FileKind file_kind_in(const File& folder, std::string_view name, Follow follow) {
  const auto facts = entry_facts_in(folder, name, follow);
  return facts ? facts->kind : FileKind::absent;
}

FileResult<std::vector<FolderEntry>> list_folder(const File& folder, ListOrder order) {
  // A listing of its own, so that the folder stays open for the caller.
  const int own = ::dup(folder.native());
  if (own < 0) return last_error();
  DIR* d = ::fdopendir(own);
  if (!d) {
    // Saved before close, which could change errno. Once fdopendir succeeds, the stream owns the
    // descriptor and closedir closes it.
    const FileError error = last_error();
    ::close(own);
    return error;
  }
  // The copy shares the position of the caller's open folder: from the start, whatever an
  // earlier listing left.
  ::rewinddir(d);
  std::vector<FolderEntry> entries;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), listed_kind(folder.native(), *e)});
  }
  ::closedir(d);
  // Otherwise entries keep the order the file system gave. The sort compares bytes, so "B" comes
  // before "a".
  if (order == ListOrder::by_name)
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

FileError create_folder(const fs::path& folder) {
  // The umask narrows the mode: with 022 the folder gets 0755. An existing entry gives EEXIST.
  return ::mkdir(folder.c_str(), 0777) == 0 ? FileError() : last_error();
}

// ---------------------------------------------------------------------------------------
// The advisory lock.

namespace {

// The lock belongs to the open file description, so duplicates share it and closing the last of
// them releases it. A signal during the wait starts the wait again.
FileError lock_file(const File& file, int operation) {
  while (::flock(file.native(), operation) != 0)
    if (errno != EINTR) return last_error();
  return {};
}

}  // namespace

FileError lock_exclusively(const File& file, LockWait wait) {
  // With LOCK_NB, a lock held elsewhere gives EWOULDBLOCK at once.
  return lock_file(file, wait == LockWait::wait ? LOCK_EX : LOCK_EX | LOCK_NB);
}

FileError lock_shared(const File& file) { return lock_file(file, LOCK_SH); }

// ---------------------------------------------------------------------------------------
// Renames and removals.

namespace {

// The system's answer to the call that `step` stands for: the hook's, when it gives one.
FileError system_call(const FileFaults* faults, FileStep step, const std::function<int()>& call) {
  if (faults && faults->inject)
    if (const int error = faults->inject(step)) return FileError(error);
  return call() == 0 ? FileError() : last_error();
}

}  // namespace

// EINVAL is the answer of a file system without the rename flag, ENOSYS that of a kernel without
// renameat2.
bool no_such_rename(FileError error) {
  return error == FileError(EINVAL) || error == FileError(ENOSYS);
}

// Asks the hook twice: about the rename as a whole, then about the flagged call. A hook that
// answers EINVAL to the second sends control to the fallback below.
FileError rename_no_replace(const fs::path& from, const fs::path& to, const FileFaults* faults) {
  if (faults && faults->inject)
    if (const int error = faults->inject(FileStep::rename)) return FileError(error);
  const FileError error = system_call(faults, FileStep::no_replace_or_exchange, [&] {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  });
  if (!no_such_rename(error)) return error;
  // A look and a plain rename, exact under the caller's claim of the folder.
  struct stat st {};
  // lstat, so that a dangling link at the target also counts as taken.
  if (::lstat(to.c_str(), &st) == 0) return FileError(EEXIST);
  // Only ENOENT shows that the name is free; after any other error the plain rename might replace
  // something unseen.
  if (errno != ENOENT) return last_error();
  return ::rename(from.c_str(), to.c_str()) == 0 ? FileError() : last_error();
}

FileError rename_replacing(const fs::path& from, const fs::path& to, const FileFaults* faults) {
  if (faults && faults->inject)
    if (const int error = faults->inject(FileStep::rename)) return FileError(error);
  return ::rename(from.c_str(), to.c_str()) == 0 ? FileError() : last_error();
}

// Both entries must exist. There is no fallback here, so the caller can test the error with
// no_such_rename.
FileError exchange_entries(const fs::path& a, const fs::path& b, const FileFaults* faults) {
  return system_call(faults, FileStep::no_replace_or_exchange, [&] {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
}

FileError rename_replacing_held(const fs::path& from, const fs::path& to, File& held) {
  // A handle of the entry itself (a link as a link, a FIFO never waited on) keeps the replaced
  // file until it is closed, once the folder is no longer held.
  auto handle = opened(::open(to.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  // A failed open, such as when nothing stands at the target, leaves held empty and does not stop
  // the rename.
  held = handle ? std::move(*handle) : File();
  const FileError error = rename_replacing(from, to);
  // After a failed rename the old file still stands at its path, so there is nothing to keep.
  if (error) held = File();
  return error;
}

FileError rename_replacing_freed_after(const fs::path& from, const fs::path& to) {
  // Destroyed on return, after the rename is done, so the replaced file's last reference and the
  // work of freeing it fall outside the rename call.
  File held;
  return rename_replacing_held(from, to, held);
}

// A rename puts a new file under the name, so another hard link would keep the old content; hence
// the demand for exactly one link. These tests come before the device, so an unfit file on another
// device gives ENOTSUP, not EXDEV.
FileError may_move_onto(const EntryFacts& file, std::uint64_t device) {
  if (file.kind != FileKind::regular || file.owner != ::geteuid() || file.links != 1)
    return FileError(ENOTSUP);
  return file.device == device ? FileError() : FileError(EXDEV);
}

// Removes a link itself, not its target. Folders are refused and go through remove_empty_folder.
FileError remove_entry(const fs::path& path) {
  return ::unlink(path.c_str()) == 0 ? FileError() : last_error();
}

FileError remove_empty_folder(const fs::path& path) {
  return ::rmdir(path.c_str()) == 0 ? FileError() : last_error();
}

FileError create_link(const fs::path& link, const fs::path& target) {
  // The target text is stored as given and need not exist; a relative one is resolved from the
  // link's folder.
  return ::symlink(target.c_str(), link.c_str()) == 0 ? FileError() : last_error();
}

FileError create_hard_link(const fs::path& link, const fs::path& existing,
                           const FileFaults* faults) {
  return system_call(faults, FileStep::hard_link, [&] {
    // With flags 0, an existing path that is a symbolic link gets the new name itself, not the
    // file it points to.
    return ::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link.c_str(), 0);
  });
}

}  // namespace ubo::base
