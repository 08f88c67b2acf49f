#include "base/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.h"

namespace ubo::base {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t copy_buffer_size = 64000;

int injected(const TreeFaults* faults, TreeStep step, const fs::path& path) {
  return faults && faults->inject ? faults->inject(step, path) : 0;
}

Error path_error(const fs::path& path, int error) {
  return fail("{}: {}", path.string(), os_error_text(error));
}

// What a walk does with a folder that cannot be listed or an entry that cannot be looked at.
enum class OnUnreadable { stop, skip };

// Called for every entry below the walked folder with its path, its path relative to that
// folder and its own status (links not followed).
using Visit = std::function<Status(const fs::path& path, const fs::path& relative,
                                   const struct stat& status)>;

// Visits what lies below `top`: a folder's entries in name order, then the entries of its
// subfolders, one subfolder after the other. Only real folders are entered, never a link,
// and the walk keeps its own stack, so neither a link to an ancestor nor a deep tree can
// make it endless or overflow the call stack. Stops at the first failure of `visit`.
Status walk_below(const fs::path& top, OnUnreadable unreadable, const TreeFaults* faults,
                  const Visit& visit) {
  std::vector<fs::path> pending{fs::path()};
  while (!pending.empty()) {
    fs::path relative = std::move(pending.back());
    pending.pop_back();
    fs::path folder = relative.empty() ? top : top / relative;
    auto entries = sorted_folder_entries(folder);
    if (!entries) {
      if (unreadable == OnUnreadable::stop) return fail("{}: {}", folder.string(), entries.error());
      continue;
    }
    std::vector<fs::path> subfolders;
    for (const auto& entry : *entries) {
      struct stat status {};
      int error = injected(faults, TreeStep::inspect, entry);
      if (!error && ::lstat(entry.c_str(), &status) != 0) error = errno;
      if (error) {
        if (unreadable == OnUnreadable::stop) return path_error(entry, error);
        continue;
      }
      fs::path entry_relative = relative / entry.filename();
      UBO_TRY(visit(entry, entry_relative, status));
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
Status make_folder(const fs::path& folder, bool follow_link, const TreeFaults* faults) {
  struct stat status {};
  if ((follow_link ? ::stat(folder.c_str(), &status) : ::lstat(folder.c_str(), &status)) == 0)
    return S_ISDIR(status.st_mode) ? Status() : path_error(folder, ENOTDIR);
  if (errno != ENOENT) return path_error(folder, errno);
  int error = injected(faults, TreeStep::create_folder, folder);
  if (!error && ::mkdir(folder.c_str(), 0777) != 0) error = errno;
  if (error) return path_error(folder, error);
  return {};
}

// Whether `to` is free for a new file or link: true when nothing stands there or what
// stood there (not a folder) was removed; false when it is kept.
Result<bool> clear_place(const fs::path& to, ExistingFile existing) {
  struct stat status {};
  if (::lstat(to.c_str(), &status) != 0) {
    if (errno == ENOENT) return true;
    return path_error(to, errno);
  }
  if (existing == ExistingFile::keep) return false;
  if (S_ISDIR(status.st_mode)) return path_error(to, EISDIR);
  if (::unlink(to.c_str()) != 0) return path_error(to, errno);
  return true;
}

Error not_copied(const fs::path& path) {
  return fail("{}: not a regular file, folder or link", path.string());
}

Status copy_file(const fs::path& from, const fs::path& to, ExistingFile existing,
                 std::vector<char>& buffer, const TreeFaults* faults) {
  if (int error = injected(faults, TreeStep::copy_file, from)) return path_error(from, error);
  // Not blocking and not following: should the entry have become a FIFO or a link since it
  // was looked at, it is refused here instead of being waited on or followed. The source is
  // open before the old file goes, so that a source that cannot be read keeps the old one.
  File in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.native() < 0) return path_error(from, errno);
  struct stat opened {};
  if (::fstat(in.native(), &opened) != 0) return path_error(from, errno);
  if (!S_ISREG(opened.st_mode)) return not_copied(from);
  UBO_ASSIGN_OR_RETURN(bool free, clear_place(to, existing));
  if (!free) return {};
  File out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.native() < 0) return path_error(to, errno);
  auto failed = [&](const fs::path& path, int error) {
    ::unlink(to.c_str());
    return path_error(path, error);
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
  }
  if (::close(out.release()) != 0) return failed(to, errno);
  return {};
}

Status copy_link(const fs::path& from, const fs::path& to, ExistingFile existing) {
  std::error_code ec;
  fs::path target = fs::read_symlink(from, ec);
  if (ec) return path_error(from, ec.value());
  UBO_ASSIGN_OR_RETURN(bool free, clear_place(to, existing));
  if (!free) return {};
  if (::symlink(target.c_str(), to.c_str()) != 0) return path_error(to, errno);
  return {};
}

// A copy into the source itself would copy without end (and overwrite files with
// themselves), so a target that is the source or lies below it is refused: the source's
// identity is looked for among the target and its ancestors, links resolved.
Status refuse_target_inside(const struct stat& source, const fs::path& target) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(target, ec);
  if (ec) return {};  // the steps of the copy fail with their own texts
  for (fs::path at = resolved;; at = at.parent_path()) {
    struct stat status {};
    if (::stat(at.c_str(), &status) == 0 && status.st_dev == source.st_dev &&
        status.st_ino == source.st_ino)
      return path_error(target, EINVAL);
    if (at == at.parent_path()) return {};
  }
}

}  // namespace

Status copy_folder_contents(const fs::path& source, const fs::path& target, ExistingFile existing,
                            const TreeFaults* faults) {
  struct stat source_status {};
  if (::stat(source.c_str(), &source_status) != 0) return path_error(source, errno);
  if (!S_ISDIR(source_status.st_mode)) return path_error(source, ENOTDIR);
  UBO_TRY(refuse_target_inside(source_status, target));
  UBO_TRY(make_folder(target, true, faults));
  std::vector<char> buffer(copy_buffer_size);
  return walk_below(
      source, OnUnreadable::stop, faults,
      [&](const fs::path& from, const fs::path& relative, const struct stat& status) -> Status {
        fs::path to = target / relative;
        if (S_ISDIR(status.st_mode)) return make_folder(to, false, faults);
        if (S_ISREG(status.st_mode)) return copy_file(from, to, existing, buffer, faults);
        if (S_ISLNK(status.st_mode)) return copy_link(from, to, existing);
        return not_copied(from);
      });
}

Status copy_folder_into(const fs::path& source, const fs::path& target_parent,
                        ExistingFile existing, const TreeFaults* faults) {
  // "mods/" names the folder "mods" as well.
  fs::path name = source.filename().empty() ? source.parent_path().filename() : source.filename();
  if (name.empty() || name == "." || name == "..") return path_error(source, EINVAL);
  return copy_folder_contents(source, target_parent / name, existing, faults);
}

Status move_path(const fs::path& from, const fs::path& to, const TreeFaults* faults) {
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
                   [&](const fs::path&, const fs::path&, const struct stat& status) -> Status {
                     if (S_ISREG(status.st_mode))
                       total += static_cast<std::uint64_t>(status.st_size);
                     return {};
                   });
  return total;
}

std::optional<std::uint64_t> dir_newest_mtime(const fs::path& folder, const TreeFaults* faults) {
  std::optional<std::uint64_t> newest;
  (void)walk_below(folder, OnUnreadable::skip, faults,
                   [&](const fs::path&, const fs::path&, const struct stat& status) -> Status {
                     // A folder's own time changes when an entry is added or removed, not
                     // when what it holds is written.
                     if (S_ISDIR(status.st_mode) || status.st_mtim.tv_sec < 0) return {};
                     auto seconds = static_cast<std::uint64_t>(status.st_mtim.tv_sec);
                     if (!newest || seconds > *newest) newest = seconds;
                     return {};
                   });
  return newest;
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
