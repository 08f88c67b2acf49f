#include "games/minecraft/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

#include "base/fs.h"
#include "base/text.h"
#include "games/minecraft/records.h"
#include "games/steam.h"
#include "platform/folders/drives.h"
#include "platform/folders/known_folders.h"
#include "platform/system/environment.h"

namespace ubo::games::minecraft {

namespace {

constexpr std::array<std::string_view, 11> skipped_names = {
    "windows",      "appdata",       "recovery",           "perflogs",
    "msocache",     "steamapps",     "programdata",        "windowsapps",
    "node_modules", "program files", "program files (x86)"};

std::mutex walk_cache_lock;
std::optional<std::vector<Folder>> walk_cache;

EntryKind kind_of(int dir_fd, const dirent& d) {
  switch (d.d_type) {
    case DT_DIR:
      return EntryKind::folder;
    case DT_LNK:
      return EntryKind::link;
    case DT_UNKNOWN:
      break;
    default:
      return EntryKind::file;
  }
  struct stat st {};
  if (::fstatat(dir_fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::link;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  return S_ISDIR(st.st_mode) ? EntryKind::folder : EntryKind::file;
}

// Lists an open folder (the descriptor stays the caller's).
std::optional<std::vector<FolderEntry>> list_fd(int fd) {
  const int own = ::dup(fd);
  if (own < 0) return std::nullopt;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return std::nullopt;
  }
  std::vector<FolderEntry> entries;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), kind_of(fd, *e)});
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

// The name as the walk compares it: lower-cased (ASCII names without the Unicode tables).
std::string walk_name(const std::string& name) {
  if (std::all_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return base::ascii_lower(name);
  return base::to_lower_full(base::utf8_lossy(name));
}

void walk_fd(int dir_fd, const Folder& dir, dev_t device, unsigned levels, std::size_t& budget,
             std::vector<Folder>& found) {
  auto entries = list_fd(dir_fd);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.kind != EntryKind::folder) continue;
    const std::string name = walk_name(entry.name);
    if (name == ".minecraft") {
      struct stat st {};
      const bool pack = ::fstatat(dir_fd, "mmc-pack.json", &st, 0) == 0 && S_ISREG(st.st_mode);
      found.push_back(pack ? dir : dir / entry.name);
      continue;
    }
    if (name.starts_with('$') || name.starts_with('.')) continue;
    if (std::find(skipped_names.begin(), skipped_names.end(), name) != skipped_names.end())
      continue;
    if (levels <= 1 || budget == 0) continue;
    --budget;
    base::Fd child(
        ::openat(dir_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.get() < 0) continue;
    struct stat st {};
    if (::fstat(child.get(), &st) != 0 || st.st_dev != device) continue;
    walk_fd(child.get(), dir / entry.name, device, levels - 1, budget, found);
  }
}

}  // namespace

std::optional<std::vector<FolderEntry>> list_folder(const Folder& dir) {
  base::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  return list_fd(fd.get());
}

bool is_entry_of_kind(const FolderEntry& entry, bool want_file) {
  return entry.kind == (want_file ? EntryKind::file : EntryKind::folder);
}

void walk_for_minecraft_dirs(const Folder& dir, unsigned levels, std::size_t& budget,
                             std::vector<Folder>& found) {
  if (levels == 0 || budget == 0) return;
  --budget;
  base::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  walk_fd(fd.get(), dir, st.st_dev, levels, budget, found);
}

std::vector<Folder> walk_minecraft_roots(const std::vector<Folder>& user_folders,
                                         const std::vector<Folder>& drive_roots) {
  std::size_t budget = walk_budget;
  std::vector<Folder> found;
  std::vector<std::string> walked;
  const auto walk_root = [&](const Folder& root, unsigned levels) {
    if (!is_folder(root)) return;
    std::string key = mc_dir_key(root);
    if (std::find(walked.begin(), walked.end(), key) != walked.end()) return;
    walk_for_minecraft_dirs(root, levels, budget, found);
    walked.push_back(std::move(key));
  };
  for (const auto& root : user_folders) walk_root(root, user_folder_levels);
  for (const auto& root : drive_roots) walk_root(root, drive_root_levels);
  return found;
}

std::vector<Folder> walk_user_folders() {
  std::vector<Folder> folders;
  for (auto known : {platform::desktop_dir(), platform::downloads_dir(), platform::documents_dir()})
    if (known) folders.push_back(*known);
  if (auto profile = platform::user_profile_dir()) {
    for (const char* name : {"Desktop", "Downloads", "Documents"})
      folders.push_back(*profile / name);
  }
  if (auto one_drive = platform::env_var("OneDrive")) {
    for (const char* name : {"Desktop", "Documents", "桌面", "文档"})
      folders.push_back(Folder(*one_drive) / name);
  }
  return folders;
}

std::vector<Folder> walked_minecraft_dirs(bool full) {
  if (!full) {
    std::lock_guard lock(walk_cache_lock);
    if (walk_cache) return *walk_cache;
  }
  std::vector<Folder> found =
      walk_minecraft_roots(walk_user_folders(), platform::fixed_drive_roots());
  std::lock_guard lock(walk_cache_lock);
  walk_cache = found;
  return found;
}

}  // namespace ubo::games::minecraft
