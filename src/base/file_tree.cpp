#include "base/file_tree.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.h"

namespace ubo::base {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t copy_buffer_size = 64000;
// The name of a copy's temporary up to its random part.
constexpr std::string_view copy_temp_prefix = ".ubo-copy.";

int injected(const TreeFaults* faults, TreeStep step, const fs::path& path) {
  return faults && faults->inject ? faults->inject(step, path) : 0;
}

Error path_error(const fs::path& path, int error) {
  return fail("{}: {}", path.string(), os_error_text(error));
}

// A step of a walk or a copy: none when it went through, else where it failed and why.
using Stopped = std::optional<TreeFailure>;

TreeFailure failed_at(const fs::path& path, int error) { return {path, os_error_text(error)}; }

// What a walk does with a folder that cannot be listed or an entry that cannot be looked at.
enum class OnUnreadable { stop, skip };

// Called for every entry below the walked folder with its path, its path relative to that
// folder and its own status (links not followed).
using Visit = std::function<Stopped(const fs::path& path, const fs::path& relative,
                                    const struct stat& status)>;

// Visits what lies below `top`: a folder's entries in name order, then the entries of its
// subfolders, one subfolder after the other. Only real folders are entered, never a link,
// and the walk keeps its own stack, so neither a link to an ancestor nor a deep tree can
// make it endless or overflow the call stack. Stops at the first failure of `visit`.
Stopped walk_below(const fs::path& top, OnUnreadable unreadable, const TreeFaults* faults,
                   const Visit& visit) {
  std::vector<fs::path> pending{fs::path()};
  while (!pending.empty()) {
    fs::path relative = std::move(pending.back());
    pending.pop_back();
    fs::path folder = relative.empty() ? top : top / relative;
    auto entries = sorted_folder_entries(folder);
    if (!entries) {
      if (unreadable == OnUnreadable::stop) return TreeFailure{folder, entries.error()};
      continue;
    }
    std::vector<fs::path> subfolders;
    for (const auto& entry : *entries) {
      struct stat status {};
      int error = injected(faults, TreeStep::inspect, entry);
      if (!error && ::lstat(entry.c_str(), &status) != 0) error = errno;
      if (error) {
        if (unreadable == OnUnreadable::stop) return failed_at(entry, error);
        continue;
      }
      fs::path entry_relative = relative / entry.filename();
      if (auto stopped = visit(entry, entry_relative, status)) return stopped;
      if (S_ISDIR(status.st_mode)) subfolders.push_back(std::move(entry_relative));
    }
    pending.insert(pending.end(), std::make_move_iterator(subfolders.rbegin()),
                   std::make_move_iterator(subfolders.rend()));
  }
  return {};
}

// The folder made when it is missing. The top of a copy's target may be reached through a
// link (the caller's choice); a folder below it must be a real one, so that a copy never
// writes through a link out of its target.
Stopped make_folder(const fs::path& folder, bool follow_link, const TreeFaults* faults) {
  struct stat status {};
  if ((follow_link ? ::stat(folder.c_str(), &status) : ::lstat(folder.c_str(), &status)) == 0)
    return S_ISDIR(status.st_mode) ? Stopped() : failed_at(folder, ENOTDIR);
  if (errno != ENOENT) return failed_at(folder, errno);
  int error = injected(faults, TreeStep::create_folder, folder);
  if (!error && ::mkdir(folder.c_str(), 0777) != 0) error = errno;
  if (error) return failed_at(folder, error);
  return {};
}

// Makes `to` free for a new file or link: `free` is true when nothing stands there or what
// stood there (not a folder) was removed, false when it is kept.
Stopped clear_place(const fs::path& to, ExistingFile existing, bool& free) {
  free = false;
  struct stat status {};
  if (::lstat(to.c_str(), &status) != 0) {
    if (errno != ENOENT) return failed_at(to, errno);
    free = true;
    return {};
  }
  if (existing == ExistingFile::keep) return {};
  if (S_ISDIR(status.st_mode)) return failed_at(to, EISDIR);
  if (::unlink(to.c_str()) != 0) return failed_at(to, errno);
  free = true;
  return {};
}

TreeFailure not_copied(const fs::path& path) {
  return {path, "not a regular file, folder or link"};
}

Stopped copy_file(const fs::path& from, const fs::path& to, ExistingFile existing,
                  FileWrites writes, std::vector<char>& buffer, const TreeFaults* faults) {
  if (int error = injected(faults, TreeStep::copy_file, from)) return failed_at(from, error);
  // Not blocking and not following: should the entry have become a FIFO or a link since it
  // was looked at, it is refused here instead of being waited on or followed. The source is
  // open before an old file goes, so that a source that cannot be read keeps the old one.
  File in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in.is_open()) return failed_at(from, errno);
  struct stat opened {};
  if (::fstat(in.native(), &opened) != 0) return failed_at(from, errno);
  if (!S_ISREG(opened.st_mode)) return not_copied(from);
  // A whole file is written beside its place and renamed into it once flushed, so that a copy
  // cut off half way never leaves a half-written file at the place.
  const bool whole = writes == FileWrites::whole;
  fs::path written = to;
  if (whole) {
    if (existing == ExistingFile::keep) {
      if (struct stat status{}; ::lstat(to.c_str(), &status) == 0) return {};
      if (errno != ENOENT) return failed_at(to, errno);
    }
    written = to.parent_path() / prefixed_temporary_name(copy_temp_prefix);
  } else {
    bool free = false;
    if (auto stopped = clear_place(to, existing, free)) return stopped;
    if (!free) return {};
  }
  File out(::open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.is_open()) return failed_at(to, errno);
  auto failed = [&](const fs::path& path, int error) {
    ::unlink(written.c_str());
    return failed_at(path, error);
  };
  // The source's bits exactly, whatever the umask (a mod's scripts stay executable).
  if (::fchmod(out.native(), opened.st_mode & 0777) != 0) return failed(to, errno);
  for (;;) {
    ssize_t n = ::read(in.native(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(from, errno);
    }
    if (n == 0) break;
    if (auto error = out.write_all(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
      return failed(to, error.code());
    if (int error = injected(faults, TreeStep::write, to)) return failed(to, error);
  }
  if (whole && ::fsync(out.native()) != 0) return failed(to, errno);
  if (::close(out.release()) != 0) return failed(to, errno);
  if (!whole) return {};
  // A folder at the place fails the rename (EISDIR); a file that appeared there meanwhile
  // stays when it is to be kept.
  if (existing == ExistingFile::keep) {
    const int error = rename_no_replace(written, to).code();
    if (error == EEXIST) ::unlink(written.c_str());
    if (error != 0 && error != EEXIST) return failed(to, error);
  } else if (int error = rename_replacing(written, to).code(); error != 0) {
    return failed(to, error);
  }
  return {};
}

Stopped copy_link(const fs::path& from, const fs::path& to, ExistingFile existing) {
  std::error_code ec;
  fs::path target = fs::read_symlink(from, ec);
  if (ec) return failed_at(from, ec.value());
  bool free = false;
  if (auto stopped = clear_place(to, existing, free)) return stopped;
  if (!free) return {};
  if (::symlink(target.c_str(), to.c_str()) != 0) return failed_at(to, errno);
  return {};
}

// A copy into the source itself would copy without end (and overwrite files with
// themselves), so a target that is the source or lies below it is refused: the source's
// identity is looked for among the target and its ancestors, links resolved.
Stopped refuse_target_inside(const struct stat& source, const fs::path& target) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(target, ec);
  if (ec) return {};  // the steps of the copy fail with their own texts
  for (fs::path at = resolved;; at = at.parent_path()) {
    struct stat status {};
    if (::stat(at.c_str(), &status) == 0 && status.st_dev == source.st_dev &&
        status.st_ino == source.st_ino)
      return failed_at(target, EINVAL);
    if (at == at.parent_path()) return {};
  }
}

Stopped copy_tree(const fs::path& source, const fs::path& target, ExistingFile existing,
                  const TreeFaults* faults, const CopyFilter& take, FileWrites writes) {
  struct stat source_status {};
  if (::stat(source.c_str(), &source_status) != 0) return failed_at(source, errno);
  if (!S_ISDIR(source_status.st_mode)) return failed_at(source, ENOTDIR);
  if (auto stopped = refuse_target_inside(source_status, target)) return stopped;
  if (auto stopped = make_folder(target, true, faults)) return stopped;
  std::vector<char> buffer(copy_buffer_size);
  return walk_below(
      source, OnUnreadable::stop, faults,
      [&](const fs::path& from, const fs::path& relative, const struct stat& status) -> Stopped {
        fs::path to = target / relative;
        if (S_ISDIR(status.st_mode)) return make_folder(to, false, faults);
        if (is_copy_temporary_name(from.filename().native()) || (take && !take(relative)))
          return {};
        if (S_ISREG(status.st_mode)) return copy_file(from, to, existing, writes, buffer, faults);
        if (S_ISLNK(status.st_mode)) return copy_link(from, to, existing);
        return not_copied(from);
      });
}

}  // namespace

std::string TreeFailure::message() const { return fmt::format("{}: {}", path.string(), text); }

Status copy_folder_contents(const fs::path& source, const fs::path& target, ExistingFile existing,
                            const TreeFaults* faults, const CopyFilter& take, FileWrites writes,
                            TreeFailure* failure) {
  Stopped stopped = copy_tree(source, target, existing, faults, take, writes);
  if (!stopped) return {};
  Error error{stopped->message()};
  if (failure) *failure = std::move(*stopped);
  return error;
}

bool is_copy_temporary_name(std::string_view name) {
  const std::string_view prefixes[] = {copy_temp_prefix};
  return is_atomic_temporary_name(name, prefixes, TemporaryNames::listed_only);
}

Status copy_folder_into_for_testing(const fs::path& source, const fs::path& target_parent,
                                    ExistingFile existing, const TreeFaults* faults) {
  // "mods/" names the folder "mods" as well.
  fs::path name = source.filename().empty() ? source.parent_path().filename() : source.filename();
  if (name.empty() || name == "." || name == "..") return path_error(source, EINVAL);
  return copy_folder_contents(source, target_parent / name, existing, faults);
}

Status move_path_for_testing(const fs::path& from, const fs::path& to, const TreeFaults* faults) {
  int error = injected(faults, TreeStep::rename, from);
  if (!error && ::rename(from.c_str(), to.c_str()) != 0) error = errno;
  if (error) return path_error(from, error);
  return {};
}

int remove_tree_error(const fs::path& path, const TreeFaults* faults) {
  if (int error = injected(faults, TreeStep::remove, path)) return error;
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec ? ec.value() : 0;
}

Status remove_tree(const fs::path& path, const TreeFaults* faults) {
  if (int error = remove_tree_error(path, faults)) return path_error(path, error);
  return {};
}

std::uint64_t dir_total_size(const fs::path& folder, const TreeFaults* faults) {
  std::uint64_t total = 0;
  (void)walk_below(folder, OnUnreadable::skip, faults,
                   [&](const fs::path&, const fs::path&, const struct stat& status) -> Stopped {
                     if (S_ISREG(status.st_mode))
                       total += static_cast<std::uint64_t>(status.st_size);
                     return {};
                   });
  return total;
}

std::optional<std::uint64_t> dir_newest_mtime(const fs::path& folder, const TreeFaults* faults) {
  std::optional<std::uint64_t> newest;
  (void)walk_below(folder, OnUnreadable::skip, faults,
                   [&](const fs::path&, const fs::path&, const struct stat& status) -> Stopped {
                     // A folder's own time changes when an entry is added or removed, not
                     // when what it holds is written.
                     if (S_ISDIR(status.st_mode) || status.st_mtim.tv_sec < 0) return {};
                     auto seconds = static_cast<std::uint64_t>(status.st_mtim.tv_sec);
                     if (!newest || seconds > *newest) newest = seconds;
                     return {};
                   });
  return newest;
}

namespace {

int file_fault(const FileFaults* faults, FileStep step) {
  return faults && faults->inject ? faults->inject(step) : 0;
}

// The frame of a whole-file write; `fill` writes the new content into the temporary.
Result<bool> put_whole_file(const fs::path& target, const WholeFileOptions& options,
                            WholeFileStep* failed_at,
                            const std::function<Status(NewFile& temp)>& fill) {
  auto failed = [failed_at](WholeFileStep step, std::string text) {
    if (failed_at) *failed_at = step;
    return Error{std::move(text)};
  };
  auto reached = end_of_links(target);
  if (!reached) return failed(WholeFileStep::write, reached.error());
  const fs::path& file = *reached;
  auto looked = entry_facts(file, Follow::no_links);
  if (!looked && !looked.error().not_found())
    return failed(WholeFileStep::write, looked.error().text());
  std::optional<EntryFacts> old;
  if (looked) old = *looked;
  const bool keep = options.existing == AtTarget::keep;
  if (old && keep) return false;
  // Decided on the bits, as a write in place would be for anyone but the superuser.
  const bool replacing = old && old->kind == FileKind::regular;
  if (replacing && !(old->mode & S_IWUSR))
    return failed(WholeFileStep::place, os_error_text(EACCES));

  auto created = create_exclusive(file.parent_path() / temporary_name_for(file.filename().string()),
                                  options.faults);
  if (!created) return failed(WholeFileStep::write, created.error());
  if (!*created) return failed(WholeFileStep::write, os_error_text(EEXIST));
  NewFile temp = std::move(**created);
  if (replacing) take_mode_and_owner(temp.file(), *old);
  if (auto filled = fill(temp); !filled) return failed(WholeFileStep::write, filled.error());
  const fs::path temp_path = temp.path();
  if (auto kept = temp.keep(Sync::flush); !kept) return failed(WholeFileStep::write, kept.error());

  int error = file_fault(options.faults, FileStep::rename);
  if (error == 0)
    error = (keep ? rename_no_replace(temp_path, file) : rename_replacing(temp_path, file)).code();
  if (error == 0) return true;
  (void)remove_entry(temp_path);
  if (keep && error == EEXIST) return false;
  return failed(WholeFileStep::place, os_error_text(error));
}

}  // namespace

Result<bool> write_whole_file(const fs::path& target, std::string_view bytes,
                              const WholeFileOptions& options, WholeFileStep* failed_at) {
  return put_whole_file(target, options, failed_at,
                        [bytes](NewFile& temp) { return temp.write(bytes); });
}

Result<bool> copy_whole_file(const fs::path& from, const fs::path& target,
                             const WholeFileOptions& options, WholeFileStep* failed_at) {
  return put_whole_file(target, options, failed_at, [&](NewFile& temp) -> Status {
    int error = file_fault(options.faults, FileStep::write);
    if (error == 0) error = copy_regular_file_into(from, temp.file(), options.keep_time).code();
    if (error != 0) return Error{os_error_text(error)};
    return {};
  });
}

namespace {

// swap_into_place_for_testing as an errno: 0 when an old entry was exchanged out, -1 when
// there was none.
int exchange(const fs::path& replacement, const fs::path& target, const TreeFaults* faults) {
  int error = injected(faults, TreeStep::rename, target);
  if (error != 0) return error;
  if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
    return 0;
  error = errno;
  // Nothing to exchange with: a plain rename, which takes an empty place only.
  if (error == ENOENT) error = rename_no_replace(replacement, target).code();
  return error == 0 ? -1 : error;
}

Status system_text(int error) {
  if (error > 0) return Error{os_error_text(error)};
  return {};
}

}  // namespace

Result<bool> swap_into_place_for_testing(const fs::path& replacement, const fs::path& target,
                                         const TreeFaults* faults) {
  const int error = exchange(replacement, target, faults);
  if (error > 0) return path_error(target, error);
  return error == 0;
}

Result<StagedFolder> StagedFolder::create(const fs::path& target, const TreeFaults* faults) {
  fs::path path = target.parent_path() / temporary_name_for(target.filename().string());
  int error = injected(faults, TreeStep::create_folder, path);
  if (error == 0 && ::mkdir(path.c_str(), 0777) != 0) error = errno;
  if (error != 0) return Error{os_error_text(error)};
  return StagedFolder(std::move(path), target, faults);
}

StagedFolder::StagedFolder(StagedFolder&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      faults_(other.faults_),
      owned_(std::exchange(other.owned_, false)) {}

StagedFolder::~StagedFolder() {
  if (owned_) (void)remove_tree(path_, faults_);
}

fs::path StagedFolder::shown(const fs::path& path) const {
  fs::path relative = path.lexically_relative(path_);
  if (relative.empty() || *relative.begin() == "..") return path;
  return relative == "." ? target_ : target_ / relative;
}

Status StagedFolder::copy_in(const fs::path& source, ExistingFile existing, const CopyFilter& take,
                             TreeFailure* failure) const {
  Stopped stopped = copy_tree(source, path_, existing, faults_, take, FileWrites::in_place);
  if (!stopped) return {};
  stopped->path = shown(stopped->path);
  Error error{stopped->message()};
  if (failure) *failure = std::move(*stopped);
  return error;
}

Status StagedFolder::swap_in() {
  File folder(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open() || ::syncfs(folder.native()) != 0) return system_text(errno);
  return system_text(exchange(path_, target_, faults_));
}

Status StagedFolder::swap_back() { return system_text(exchange(target_, path_, faults_)); }

void remove_leftover_temporaries(const fs::path& folder, std::span<const std::string_view> names,
                                 const TreeFaults* faults) {
  std::vector<std::string> prefixes;
  for (auto name : names) prefixes.push_back(fmt::format(".{}.", name));
  const std::vector<std::string_view> listed(prefixes.begin(), prefixes.end());
  auto entries = sorted_folder_entries(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (!is_atomic_temporary_name(entry.filename().native(), listed, TemporaryNames::listed_only))
      continue;
    struct stat status {};
    if (::lstat(entry.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode))
      (void)remove_tree(entry, faults);
    else if (S_ISREG(status.st_mode))
      (void)remove_entry(entry);
  }
}

Result<std::vector<std::filesystem::path>> walk_files(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::vector<std::filesystem::path>{};
  std::vector<std::filesystem::path> out;
  // Depth first, a folder's files in place of the folder; links are entries of their own.
  std::vector<std::vector<std::filesystem::path>> stack;
  UBO_ASSIGN_OR_RETURN(auto top, sorted_folder_entries(folder));
  std::reverse(top.begin(), top.end());
  stack.push_back(std::move(top));
  while (!stack.empty()) {
    if (stack.back().empty()) {
      stack.pop_back();
      continue;
    }
    std::filesystem::path entry = std::move(stack.back().back());
    stack.back().pop_back();
    const auto type = std::filesystem::symlink_status(entry, ec).type();
    if (ec) return Error{os_error_text(ec.value())};
    if (type == std::filesystem::file_type::directory) {
      UBO_ASSIGN_OR_RETURN(auto inner, sorted_folder_entries(entry));
      std::reverse(inner.begin(), inner.end());
      stack.push_back(std::move(inner));
    } else {
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace ubo::base
