#include "stores/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "base/zip.h"
#include "manifest/app_manifest.h"

namespace ubo::stores {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t chunk_bytes = 256 * 1024;

int injected(const BackupSeams& seams, BackupFileStep step, const fs::path& path) {
  return seams.file_fault ? seams.file_fault(step, path) : 0;
}

void print_skipped(const fs::path& path, int error) {
  std::fprintf(stderr, "[backup] skipped %s: %s\n", path.c_str(),
               base::os_error_text(error).c_str());
}

using base::Fd;

// A failure of the zip writer as the backup names it.
Status zip_error(Status status) {
  if (!status) return fail("zip error: {}", status.error());
  return status;
}

// One archive being written to an open file, with the backup's rules for the files that go
// in. Errors come back as the caller's texts ("zip error: {}", "zip finalize error: {}").
class BackupZip {
 public:
  BackupZip(int fd, std::chrono::system_clock::time_point begun, const BackupSeams& seams)
      : zip_(fd, begun), seams_(seams), buffer_(new char[chunk_bytes]) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      self_dev_ = st.st_dev;
      self_ino_ = st.st_ino;
    }
  }

  Status begin() { return zip_error(zip_.open()); }

  Status add_bytes(std::string_view name, std::string_view bytes) {
    return zip_error(zip_.add(name, bytes));
  }

  // Streams a regular file into an entry. A file that is gone is left out silently, one that
  // cannot be opened with a line on standard error; anything but a regular file (judged on
  // the opened file, so a FIFO swapped in cannot block) and the archive itself are left out.
  Status add_file(const fs::path& path, std::string_view name, bool follow_links) {
    int error = injected(seams_, BackupFileStep::open, path);
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    Fd fd(error ? -1 : ::open(path.c_str(), flags));
    if (fd.get() < 0) {
      if (!error) error = errno;
      // ELOOP without following: the file became a link since it was listed.
      if (error != ENOENT && !(error == ELOOP && !follow_links)) print_skipped(path, error);
      return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      print_skipped(path, errno);
      return {};
    }
    if (!S_ISREG(st.st_mode)) return {};
    if (st.st_dev == self_dev_ && st.st_ino == self_ino_) return {};
    if (auto s = zip_.begin_entry(name, static_cast<std::uint64_t>(st.st_size)); !s)
      return zip_error(std::move(s));
    for (;;) {
      error = injected(seams_, BackupFileStep::read, path);
      ssize_t n = error ? -1 : ::read(fd.get(), buffer_.get(), chunk_bytes);
      if (n < 0) {
        if (!error && errno == EINTR) continue;
        source_failed_ = true;
        return fail("zip error: read {} failed: {}", path.string(),
                    base::os_error_text(error ? error : errno));
      }
      if (n == 0) break;
      if (auto s = zip_.write(buffer_.get(), static_cast<std::size_t>(n)); !s)
        return zip_error(std::move(s));
    }
    return zip_error(zip_.end_entry());
  }

  Status finish() {
    if (auto s = zip_.finish(); !s) return fail("zip finalize error: {}", s.error());
    return {};
  }

  // Whether the writing failed because a file could not be read to its end.
  bool source_failed() const { return source_failed_; }

 private:
  base::ZipWriter zip_;
  const BackupSeams& seams_;
  std::unique_ptr<char[]> buffer_;
  dev_t self_dev_ = 0;
  ino_t self_ino_ = 0;
  bool source_failed_ = false;
};

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in a folder in byte order; false when it cannot be listed.
bool sorted_names(const fs::path& dir, std::vector<std::string>& names) {
  auto entries = base::sorted_folder_entries(dir);
  if (!entries) return false;
  for (const fs::path& entry : *entries) names.push_back(entry.filename().string());
  return true;
}

// Adds every file below `dir` under `prefix`. Links are never followed, folders named in
// `excluded` are left out at every depth, and a folder that cannot be listed adds nothing.
Status zip_add_dir(BackupZip& zip, const fs::path& dir, const std::string& prefix,
                   std::span<const std::string_view> excluded) {
  std::vector<std::string> names;
  if (!sorted_names(dir, names)) return {};
  for (const std::string& name : names) {
    const fs::path item = dir / name;
    struct stat st {};
    if (::lstat(item.c_str(), &st) != 0) continue;
    const std::string text = base::utf8_lossy(name);
    const std::string entry = prefix.empty() ? text : prefix + "/" + text;
    if (S_ISDIR(st.st_mode)) {
      if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
      if (auto s = zip_add_dir(zip, item, entry, excluded); !s) return s;
    } else if (S_ISREG(st.st_mode)) {
      if (auto s = zip.add_file(item, entry, false); !s) return s;
    }
  }
  return {};
}

// "{prefix}{local %Y-%m-%d-%H%M%S}.zip": the name of an automatic or a safety archive.
std::string archive_name(std::string_view prefix, std::chrono::system_clock::time_point when) {
  return fmt::format("{}{}.zip", prefix,
                     base::format_local_time(base::millis_since_epoch(when), "%Y-%m-%d-%H%M%S"));
}

std::string manifest_text(std::chrono::system_clock::time_point begun) {
  json::Writer w(true);
  w.begin_object();
  w.key("version");
  w.unsigned_integer(1);
  w.key("appVersion");
  w.string(manifest::app_version());
  w.key("timestamp");
  w.string(base::format_local_time(base::millis_since_epoch(begun), "%Y-%m-%dT%H:%M:%S"));
  w.end_object();
  return w.take();
}

Status write_sections(const platform::App& app, BackupZip& zip,
                      std::chrono::system_clock::time_point begun) {
  if (auto s = zip.add_bytes("manifest.json", manifest_text(begun)); !s) return s;
  if (auto data = app.path().app_data_dir()) {
    for (std::string_view name : launcher_files)
      if (auto s = zip.add_file(*data / name, fmt::format("launcher/{}", name), true); !s) return s;
    const fs::path images = *data / creative_images_folder;
    if (is_folder(images))
      if (auto s = zip_add_dir(zip, images, "launcher/creative_images", {}); !s) return s;
  }
  UBO_ASSIGN_OR_RETURN(auto resources, backup_resource_dir(app));
  const fs::path core = resources / core_data_dir;
  if (is_folder(core))
    if (auto s = zip_add_dir(zip, core, "core", core_excluded_dirs); !s) return s;
  for (const GameDataDir& row : game_data_dirs) {
    const fs::path folder = resources / row.folder;
    if (!is_folder(folder)) continue;
    if (auto s = zip_add_dir(zip, folder, fmt::format("games/{}", row.game), game_excluded_dirs);
        !s)
      return s;
  }
  return {};
}

// Writes the archive into `file`, which is open at `path`. A file that cannot be read to its
// end fails the writing and the unfinished archive is deleted, so that it is never mistaken
// for a backup; any other failure leaves it as far as it was written.
Status write_archive(const platform::App& app, Fd file, const fs::path& path,
                     std::chrono::system_clock::time_point begun, const BackupSeams& seams) {
  Status written;
  {
    BackupZip zip(file.get(), begun, seams);
    written = zip.begin();
    if (written) written = write_sections(app, zip, begun);
    if (written) written = zip.finish();
    if (!written && zip.source_failed()) ::unlink(path.c_str());
  }
  if (written && ::close(file.release()) != 0)
    return fail("zip finalize error: {}", base::os_error_text(errno));
  return written;
}

// ---------------------------------------------------------------------------------------
// Restore.

// The largest manifest read; a real one is a few dozen bytes.
constexpr std::size_t max_manifest_bytes = 1 << 20;

Status check_manifest(base::ZipReader& zip) {
  constexpr std::string_view missing = "not a valid UBO backup (missing manifest.json)";
  for (;;) {
    auto entry = zip.next();
    if (!entry || !*entry) return Error{std::string(missing)};
    if ((*entry)->name == "manifest.json") break;
  }
  // Read as it comes, not refused by its declared size: what decides is what arrives.
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    auto n = zip.read(buffer, sizeof buffer);
    if (!n) return fail("invalid manifest: {}", n.error());
    if (*n == 0) break;
    text.append(buffer, *n);
    if (text.size() > max_manifest_bytes)
      return fail("invalid manifest: manifest.json is larger than {} bytes", max_manifest_bytes);
  }
  auto manifest = json::parse(text);
  if (!manifest) return fail("invalid manifest: {}", manifest.error());
  const json::Value* version = manifest->find("version");
  if (!version || version->type() != json::Type::unsigned_integer)
    return fail("invalid manifest: missing version");
  return {};
}

// Where an entry goes: its target folder and the path below it, still as the archive's text.
struct Mapped {
  fs::path root;
  std::string_view rest;
};

std::optional<Mapped> map_entry(std::string_view name, const fs::path& data,
                                const fs::path& resources) {
  if (name.starts_with("launcher/")) return Mapped{data, name.substr(9)};
  if (name.starts_with("core/")) return Mapped{resources / core_data_dir, name.substr(5)};
  if (!name.starts_with("games/")) return std::nullopt;
  std::string_view rest = name.substr(6);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view game = rest.substr(0, slash);
  for (const GameDataDir& row : game_data_dirs)
    if (row.game == game) return Mapped{resources / row.folder, rest.substr(slash + 1)};
  return std::nullopt;
}

// A path as the error texts show it: in double quotes, with each backslash doubled.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Restored files are left to the system's cache, not flushed one by one: a flush for each
// of a backup's thousands of files makes a restore several times slower (bench/backup_bench).
// Each file is still replaced whole by its rename, once its checksum has matched.
constexpr base::Sync restore_sync = base::Sync::skip;

// Writes the current entry to `target` (links on the way already resolved) through a
// temporary file beside it that replaces it only once the entry was read to its end and its
// checksum matched. `shown` is the destination as the error texts name it.
Status restore_entry(base::ZipReader& zip, const fs::path& target, const fs::path& shown,
                     bool secret, char* buffer) {
  const auto write_error = [&](const std::string& text) {
    return fail("write error ({}): {}", quoted(shown), text);
  };
  base::create_folders(target.parent_path());  // a failure shows in the writes below
  struct stat old {};
  const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  auto file = base::AtomicFile::open(target, {.temp_prefix = ".ubo-restore-"});
  if (!file) return write_error(file.error());
  // A replaced file keeps its mode and owner; the API settings (keys) stay private.
  if (replacing) {
    ::fchmod(file->fd(), old.st_mode & 07777);
    [[maybe_unused]] const int ignored = ::fchown(file->fd(), old.st_uid, old.st_gid);
  } else if (secret) {
    ::fchmod(file->fd(), 0600);
  }
  for (;;) {
    auto n = zip.read(buffer, chunk_bytes);
    if (!n) return fail("zip read error: {}", n.error());
    if (*n == 0) break;
    if (auto s = file->write(std::string_view(buffer, *n)); !s) return write_error(s.error());
  }
  if (auto s = file->commit(restore_sync); !s) return write_error(s.error());
  return {};
}

// Writes every entry of the archive into place; the safety archive is already written.
Status restore_entries(base::ZipReader& zip, const fs::path& data, const fs::path& resources) {
  std::unique_ptr<char[]> buffer(new char[chunk_bytes]);
  for (;;) {
    auto entry = zip.next();
    if (!entry) return fail("zip entry error: {}", entry.error());
    if (!*entry) return {};
    const std::string& name = (*entry)->name;
    if (name.empty() || name.ends_with('/') || name.ends_with('\\') || name == "manifest.json")
      continue;
    const auto mapped = map_entry(name, data, resources);
    if (!mapped) continue;
    const auto relative = base::relative_inside(mapped->rest);
    if (!relative) continue;
    // Links already in the target folder are followed, the destination's own included, and
    // what they lead to must still lie inside the folder.
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(mapped->root, ec);
    if (ec) continue;
    const fs::path destination = mapped->root / *relative;
    const fs::path target = fs::weakly_canonical(destination, ec);
    if (ec || !base::is_below(target, root)) continue;
    const bool secret = mapped->root == data && *relative == "api.json";
    if (auto s = restore_entry(zip, target, destination, secret, buffer.get()); !s) return s;
  }
}

}  // namespace

Result<fs::path> backup_app_data_dir(const platform::App& app) { return resolve_app_data_dir(app); }

Result<fs::path> backup_resource_dir(const platform::App& app) {
  auto dir = app.path().resource_dir();
  if (!dir) return fail("cannot resolve resource dir: {}", dir.error());
  return dir;
}

bool is_auto_backup_name(std::string_view file_name) {
  return file_name.starts_with("ubo-auto-backup-");
}

Result<std::string> write_backup_archive(const platform::App& app, const std::string& dest,
                                         const BackupSeams& seams) {
  const fs::path path(dest);
  if (path.has_parent_path()) {
    UBO_TRY(base::ensure_folder(path.parent_path(), "destination dir"));
  }
  const auto begun = seams.now();
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return fail("cannot create backup file: {}", base::os_error_text(errno));
  UBO_TRY(write_archive(app, std::move(file), path, begun, seams));
  return dest;
}

Result<std::string> run_auto_backup(const platform::App& app, const BackupSeams& seams) {
  UBO_ASSIGN_OR_RETURN(auto data, backup_app_data_dir(app));
  const fs::path folder = data / backups_dir;
  UBO_TRY(base::ensure_folder(folder, "backup dir"));
  const std::string name = archive_name("ubo-auto-backup-", seams.now());
  auto written = write_backup_archive(app, (folder / name).string(), seams);
  if (!written) return written;
  // Only the archive just written remains, even when the clock went back and an older
  // archive's name sorts after it.
  std::vector<std::string> names;
  if (sorted_names(folder, names))
    for (const std::string& other : names)
      if (is_auto_backup_name(other) && other != name) ::unlink((folder / other).c_str());
  return written;
}

Result<std::string> restore_backup_archive(const platform::App& app, const std::string& src,
                                           const BackupSeams& seams) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("backup file not found");
  {
    base::ZipReader zip;
    if (auto s = zip.open(src); !s) return fail("cannot open backup: {}", s.error());
    if (auto s = zip.read_directory(); !s) return fail("invalid zip: {}", s.error());
    UBO_TRY(check_manifest(zip));
  }
  UBO_ASSIGN_OR_RETURN(auto data, backup_app_data_dir(app));
  UBO_ASSIGN_OR_RETURN(auto resources, backup_resource_dir(app));
  const fs::path folder = data / backups_dir;
  UBO_TRY(base::ensure_folder(folder, "destination dir"));
  // A restore within the same second as the one before would give the same name: the
  // earlier safety archive (perhaps the very archive being restored) is never overwritten,
  // and the name is taken by creating the file, so nothing can come in between.
  const std::string first = (folder / archive_name("ubo-pre-restore-", seams.now())).string();
  const auto begun = seams.now();
  std::string safety = first;
  for (int n = 1;; ++n) {
    auto created = base::create_exclusive(safety);
    if (!created) return fail("cannot create backup file: {}", created.error());
    if (*created) {
      UBO_TRY(write_archive(app, (*created)->release(), safety, begun, seams));
      break;
    }
    safety = fmt::format("{}~{}.zip", std::string_view(first).substr(0, first.size() - 4), n);
  }
  base::ZipReader zip;
  if (auto s = zip.open(src); !s) return fail("cannot reopen backup: {}", s.error());
  if (auto s = zip.read_directory(); !s) return fail("invalid zip on reopen: {}", s.error());
  UBO_TRY(restore_entries(zip, data, resources));
  return safety;
}

}  // namespace ubo::stores
