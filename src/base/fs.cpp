#include "base/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/ids.h"
#include "base/text.h"
#include "base/time.h"

namespace ubo::base {

std::string os_error_text(int error) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(error, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, error);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// The temporary's name after its prefix: random lower-case hexadecimal digits, then the suffix.
constexpr std::size_t temp_random_size = 8;
constexpr std::string_view temp_suffix = ".tmp";

int injected(const FileFaults* faults, FileStep step) {
  return faults && faults->inject ? faults->inject(step) : 0;
}

}  // namespace

Result<std::vector<std::filesystem::path>> sorted_folder_entries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return Error{os_error_text(ec.value())};
  std::vector<std::filesystem::path> out;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.filename() < b.filename();
  });
  return out;
}

namespace {

Result<std::optional<std::string>> read_open_file(Fd fd) {
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{os_error_text(errno)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error{os_error_text(errno)};
  }
  return read_open_file(Fd(raw));
}

namespace {

// The regular file (links followed) open for reading, or -1 with the errno: a folder gives
// EISDIR and a FIFO, socket or device EINVAL, without waiting for a FIFO's writer.
Fd open_regular_file(const std::filesystem::path& path, struct stat& st, int& error) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  error = 0;
  if (fd.get() < 0) error = errno;
  else if (::fstat(fd.get(), &st) != 0) error = errno;
  else if (S_ISDIR(st.st_mode)) error = EISDIR;
  else if (!S_ISREG(st.st_mode)) error = EINVAL;
  else if (int flags = ::fcntl(fd.get(), F_GETFL);
           flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    error = errno;
  return error ? Fd() : std::move(fd);
}

}  // namespace

Fd open_regular_file(const std::filesystem::path& path, int& error) {
  struct stat st {};
  return open_regular_file(path, st, error);
}

Result<std::optional<std::string>> read_regular_file_if_exists(const std::filesystem::path& path) {
  struct stat st {};
  int error = 0;
  Fd fd = open_regular_file(path, st, error);
  if (error == ENOENT) return std::optional<std::string>();
  if (error) return Error{os_error_text(error)};
  return read_open_file(std::move(fd));
}

Status read_regular_file_pieces(const std::filesystem::path& path,
                                const std::function<void(std::string_view)>& piece) {
  struct stat st {};
  int error = 0;
  Fd fd = open_regular_file(path, st, error);
  if (error) return Error{os_error_text(error)};
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{os_error_text(errno)};
    }
    if (n == 0) return {};
    piece(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

namespace {

int copy_open_file(const Fd& in, const struct stat& st, int to, bool keep_time) {
  std::vector<char> buffer(64000);
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    if (!write_all(to, buffer.data(), static_cast<std::size_t>(n))) return errno;
  }
  if (keep_time) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(to, times) != 0) return errno;
  }
  return 0;
}

}  // namespace

int copy_regular_file_into(const std::filesystem::path& from, int to, bool keep_time) {
  struct stat st {};
  int error = 0;
  Fd in = open_regular_file(from, st, error);
  if (error) return error;
  return copy_open_file(in, st, to, keep_time);
}

int copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to,
                   bool keep_time) {
  struct stat st {};
  int error = 0;
  Fd in = open_regular_file(from, st, error);
  if (error) return error;
  // Only a regular file is written over: a FIFO at `to` would hold the call until a reader
  // came, and a device would take the bytes. O_NONBLOCK keeps the open itself from waiting
  // (O_TRUNC leaves FIFOs and devices alone), and the kind is checked on what was opened.
  struct stat target {};
  if (::stat(to.c_str(), &target) == 0 && !S_ISREG(target.st_mode))
    return S_ISDIR(target.st_mode) ? EISDIR : EINVAL;
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666));
  if (out.get() < 0) return errno;
  if (::fstat(out.get(), &target) != 0) return errno;
  if (!S_ISREG(target.st_mode)) return EINVAL;
  if (int copied = copy_open_file(in, st, out.get(), keep_time)) return copied;
  if (::close(out.release()) != 0) return errno;
  return 0;
}

Status copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                           const FileFaults* faults, std::string_view temp_prefix) {
  UBO_ASSIGN_OR_RETURN(auto file, AtomicFile::open(to, {.faults = faults,
                                                        .temp_prefix = temp_prefix,
                                                        .link = LinkAtTarget::replaced}));
  if (int error = injected(faults, FileStep::write)) return Error{os_error_text(error)};
  if (int error = copy_regular_file_into(from, file.fd(), /*keep_time=*/false))
    return Error{os_error_text(error)};
  return file.commit(Sync::flush);
}

int create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return ec.value();
  // A file that stands where the folder must go is not a folder, whatever the call above
  // made of it.
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

Status ensure_folder(const std::filesystem::path& folder, std::string_view label) {
  if (int error = create_folders(folder))
    return fail("cannot create {}: {}", label, os_error_text(error));
  return {};
}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      faults_(other.faults_),
      owned_(std::exchange(other.owned_, false)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    abandon();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    faults_ = other.faults_;
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

NewFile::~NewFile() { abandon(); }

Status NewFile::write(std::string_view bytes) {
  if (int err = injected(faults_, FileStep::write)) {
    write_all(fd_.get(), bytes.data(), bytes.size() / 2);
    return Error{os_error_text(err)};
  }
  if (!write_all(fd_.get(), bytes.data(), bytes.size())) return Error{os_error_text(errno)};
  return {};
}

Status NewFile::keep(Sync sync) {
  if (!owned_ || fd_.get() < 0) return Error{os_error_text(EBADF)};
  int err = 0;
  if (sync == Sync::flush) {
    err = injected(faults_, FileStep::sync);
    if (!err && ::fsync(fd_.get()) != 0) err = errno;
  }
  if (::close(fd_.release()) != 0 && !err) err = errno;
  owned_ = false;
  if (err) {
    ::unlink(path_.c_str());
    return Error{os_error_text(err)};
  }
  return {};
}

void NewFile::abandon() {
  if (fd_.get() >= 0) ::close(fd_.release());
  if (owned_) ::unlink(path_.c_str());
  owned_ = false;
}

Fd NewFile::release() {
  owned_ = false;
  return std::move(fd_);
}

Result<std::optional<NewFile>> create_exclusive(const std::filesystem::path& path,
                                                const FileFaults* faults, unsigned mode) {
  int err = injected(faults, FileStep::create);
  int raw = err ? -1
                : ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                         static_cast<mode_t>(mode));
  if (raw < 0) {
    if (!err) err = errno;
    if (err == EEXIST) return std::optional<NewFile>();
    return Error{os_error_text(err)};
  }
  return std::optional<NewFile>(NewFile(path, Fd(raw), faults));
}

namespace {

// As many links as the system itself follows in one path before it gives up.
constexpr int max_link_hops = 40;

// The entry that writing to `path` reaches: the path itself, or what its chain of links
// leads to (a relative link counts from its own folder), with that entry's status when it
// can be had. An entry that cannot be looked at is left to the writing, which reports it.
struct Reached {
  std::filesystem::path path;
  std::optional<struct stat> status;
};

Result<Reached> follow_links(std::filesystem::path path) {
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Reached{std::move(path), std::nullopt};
    if (!S_ISLNK(st.st_mode)) return Reached{std::move(path), st};
    if (hops == max_link_hops) return Error{os_error_text(ELOOP)};
    std::error_code ec;
    std::filesystem::path to = std::filesystem::read_symlink(path, ec);
    if (ec) return Error{os_error_text(ec.value())};
    path = to.is_absolute() ? std::move(to) : path.parent_path() / to;
  }
}

}  // namespace

Result<AtomicFile> AtomicFile::open(const std::filesystem::path& target, AtomicOptions options) {
  Reached reached{target, std::nullopt};
  if (options.link == LinkAtTarget::replaced) {
    if (struct stat st {}; ::lstat(target.c_str(), &st) == 0) reached.status = st;
  } else {
    UBO_ASSIGN_OR_RETURN(reached, follow_links(target));
  }
  unsigned mode = options.mode;
  const bool replacing = reached.status && S_ISREG(reached.status->st_mode);
  if (replacing) {
    // Decided on the bits, as a write in place would be for anyone but the superuser, so a
    // file that its owner made read-only stays as it is whoever runs the launcher.
    if (!(reached.status->st_mode & S_IWUSR)) return Error{os_error_text(EACCES)};
    mode = reached.status->st_mode & 0777;
  }
  const std::filesystem::path& file = reached.path;
  auto temp = file.parent_path() /
              (options.temp_prefix.empty()
                   ? temporary_name_for(file.filename().string())
                   : std::string(options.temp_prefix) + new_uuid_v4().substr(0, temp_random_size) +
                         std::string(temp_suffix));
  UBO_ASSIGN_OR_RETURN(auto created, create_exclusive(temp, options.faults, mode));
  // A random name that is taken is as good as any other failure to create it.
  if (!created) return Error{os_error_text(EEXIST)};
  // Past the umask, to the old file's very bits. Created with those bits narrowed, the
  // temporary is never wider than the old file even where the change is refused.
  if (replacing) ::fchmod(created->fd(), static_cast<mode_t>(mode));
  return AtomicFile(file, std::move(*created));
}

Status AtomicFile::commit(Sync sync) {
  if (auto kept = temp_.keep(sync); !kept) return kept;
  int err = injected(temp_.faults_, FileStep::rename);
  if (err || ::rename(temp_.path().c_str(), target_.c_str()) != 0) {
    if (!err) err = errno;
    ::unlink(temp_.path().c_str());
    return Error{os_error_text(err)};
  }
  return {};
}

std::string temporary_name_for(std::string_view file_name) {
  return fmt::format(".{}.{}{}", file_name, new_uuid_v4().substr(0, temp_random_size), temp_suffix);
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int renamed = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  return renamed == 0 ? 0 : errno;
}

int rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int remove_entry(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int remove_empty_folder(const std::filesystem::path& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }

std::optional<EntryFacts> entry_facts(const std::filesystem::path& path, int* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  EntryFacts facts;
  facts.kind = S_ISREG(st.st_mode)   ? EntryKind::file
               : S_ISDIR(st.st_mode) ? EntryKind::folder
               : S_ISLNK(st.st_mode) ? EntryKind::link
                                     : EntryKind::other;
  facts.mode = st.st_mode & 07777;
  facts.owner = st.st_uid;
  facts.group = st.st_gid;
  facts.modified = unix_time_point(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return facts;
}

void take_mode_and_owner(int fd, const EntryFacts& like) {
  ::fchmod(fd, static_cast<mode_t>(like.mode));
  [[maybe_unused]] const int ignored = ::fchown(fd, like.owner, like.group);
}

Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                               const FileFaults* faults, unsigned mode) {
  UBO_ASSIGN_OR_RETURN(auto file, AtomicFile::open(path, {.faults = faults, .mode = mode}));
  if (auto written = file.write(bytes); !written) return written;
  return file.commit(Sync::flush);
}

bool is_atomic_temporary_name(std::string_view name, std::span<const std::string_view> prefixes,
                              TemporaryNames names) {
  if (!name.ends_with(temp_suffix)) return false;
  name.remove_suffix(temp_suffix.size());
  if (name.size() < temp_random_size) return false;
  const std::string_view random = name.substr(name.size() - temp_random_size);
  if (!std::all_of(random.begin(), random.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return false;
  const std::string_view prefix = name.substr(0, name.size() - temp_random_size);
  if (names == TemporaryNames::default_and_listed && prefix.size() >= 3 && prefix.front() == '.' &&
      prefix.back() == '.')
    return true;
  return std::find(prefixes.begin(), prefixes.end(), prefix) != prefixes.end();
}

std::size_t remove_atomic_temporaries(const std::filesystem::path& folder,
                                      std::chrono::system_clock::time_point older_than,
                                      std::span<const std::string_view> prefixes,
                                      TemporaryNames names, Subfolders subfolders) {
  std::size_t removed = 0;
  // A list of folders still to look at rather than recursion, so that deep nesting costs
  // memory for paths only.
  std::vector<std::filesystem::path> pending{folder};
  while (!pending.empty()) {
    const std::filesystem::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      const auto type = it->symlink_status(type_ec).type();
      if (type_ec) continue;
      if (type == std::filesystem::file_type::directory) {
        if (subfolders == Subfolders::included) pending.push_back(it->path());
        continue;
      }
      if (type != std::filesystem::file_type::regular ||
          !is_atomic_temporary_name(it->path().filename().native(), prefixes, names))
        continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (unix_time_point(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) >= older_than) continue;
      if (::unlink(it->path().c_str()) == 0) ++removed;
    }
  }
  return removed;
}

std::filesystem::path join_windows_path(const std::filesystem::path& base,
                                        std::string_view windows_path) {
  std::filesystem::path out = base;
  std::size_t at = 0;
  while (at <= windows_path.size()) {
    std::size_t end = windows_path.find('\\', at);
    if (end == std::string_view::npos) end = windows_path.size();
    if (end > at) out /= std::string(windows_path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::optional<std::filesystem::path> relative_inside(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\' || has_control_character(name))
    return std::nullopt;
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (name.size() >= 2 && is_letter(name[0]) && name[1] == ':') return std::nullopt;
  std::filesystem::path out;
  while (!name.empty()) {
    const std::size_t cut = name.find_first_of("/\\");
    const std::string_view part = name.substr(0, cut);
    name = cut == std::string_view::npos ? std::string_view() : name.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out /= part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name.find("..") == std::string_view::npos &&
         name.find_first_of("/\\:") == std::string_view::npos;
}

}  // namespace ubo::base
