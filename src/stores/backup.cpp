// The writing of backup archives: the backup command's, the automatic one and a restore's
// safety archive, with the two folders that backups and restores start from. The restore is
// in backup_restore.cpp.
#include "stores/backup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/time.h"
#include "base/zip.h"
#include "manifest/app_manifest.h"
#include "platform/system/this_process.h"
#include "stores/backup_internal.h"

namespace ubo::stores {

namespace fs = std::filesystem;

using backup_internal::ExtraFile;
using backup_internal::Steps;

namespace {

base::FileError injected(const BackupSeams& seams, BackupFileStep step, const fs::path& path) {
  return base::FileError(seams.file_fault ? seams.file_fault(step, path) : 0);
}

void print_skipped(const fs::path& path, base::FileError error) {
  std::fprintf(stderr, "[backup] skipped %s: %s\n", path.c_str(), error.text().c_str());
}

// A failure of the zip writer as the backup names it.
Status zip_error(Status status) {
  if (!status) return fail("zip error: {}", status.error());
  return status;
}

// Whether `path` names the file `other`, looked at only when their names match: how an
// archive leaves out itself and the file it replaces.
bool same_file(const fs::path& path, const fs::path& other) {
  if (path.filename() != other.filename()) return false;
  return base::same_entry(path, other);
}

// What a file that is there but cannot be opened or read does to the archive.
enum class Unreadable {
  // Left out, with a line on standard error; a part read still fails the archive.
  skipped,
  // Fails the archive: the launcher's own stores are never left out of a backup that answers
  // as if it held them.
  fails,
};

// One archive being written to an open file, with the backup's rules for the files that go
// in. Errors come back as the caller's texts ("zip error: {}", "zip finalize error: {}").
class BackupZip {
 public:
  BackupZip(const base::File& file, std::chrono::system_clock::time_point begun,
            const BackupSeams& seams, Steps& steps, std::vector<fs::path> left_out)
      : zip_(file, begun, seams.archive_workers),
        seams_(seams),
        steps_(steps),
        left_out_(std::move(left_out)) {}

  Status begin() { return zip_error(zip_.open()); }

  Status add_bytes(std::string_view name, std::string_view bytes) {
    steps_();
    UBO_TRY(zip_error(zip_.add(name, bytes)));
    names_.emplace(name);
    return {};
  }

  // Streams a regular file into an entry. A file that is gone is left out silently; one that
  // cannot be opened or read is dealt with as `unreadable` says. Anything but a regular file
  // (judged on the opened file, so a FIFO swapped in cannot block), a file that became a link
  // since it was listed (unless links are followed), and the archive itself and the file it
  // replaces are left out. A skipped file's line is printed once the entries before it are
  // written, as it would be if nothing ran ahead of the writing; it is not when writing them
  // failed, and their failure comes before this file's own.
  Status add_file(const fs::path& path, std::string_view name, bool follow_links,
                  Unreadable unreadable) {
    base::FileError error = injected(seams_, BackupFileStep::open, path);
    std::optional<base::File> file;
    if (!error) {
      auto opened = base::open_regular_file(
          path, follow_links ? base::Follow::links : base::Follow::no_links);
      if (opened)
        file = std::move(*opened);
      else
        error = opened.error();
    }
    // ELOOP: a link where links are not followed; EISDIR, EINVAL: a folder, FIFO, socket or
    // device.
    if (error == base::FileError(ELOOP) && !follow_links) return {};
    if (error.not_found() || error == base::FileError(EISDIR) || error == base::FileError(EINVAL))
      return {};
    if (error) {
      if (unreadable == Unreadable::fails) return cannot_read(path, error.text());
      return skipped(path, error);
    }
    for (const fs::path& other : left_out_)
      if (same_file(path, other)) return {};
    const auto facts = file->facts();
    steps_();
    UBO_TRY(zip_error(zip_.begin_entry(name, facts ? facts->size : 0)));
    // A failure of the writer or of a read ends the taking of pieces; the rest of the file is
    // passed over.
    Status written;
    base::FileError read_fault;
    Status read = base::read_file_pieces(*file, [&](std::string_view piece) {
      if (!written || read_fault) return;
      if ((read_fault = injected(seams_, BackupFileStep::read, path))) return;
      written = zip_.write(piece.data(), piece.size());
    });
    UBO_TRY(zip_error(std::move(written)));
    if (read_fault || !read) {
      const std::string why = read_fault ? read_fault.text() : read.error();
      if (unreadable == Unreadable::fails) return cannot_read(path, why);
      // A failure of the entries before this one comes first.
      UBO_TRY(zip_error(zip_.drain()));
      return fail("zip error: read {} failed: {}", path.string(), why);
    }
    UBO_TRY(zip_error(zip_.end_entry()));
    names_.emplace(name);
    return {};
  }

  // Whether an entry of this name was written.
  bool holds(const std::string& name) const { return names_.contains(name); }

  Status finish() {
    // What fails while the entries are written is theirs, not the directory's.
    UBO_TRY(zip_error(zip_.drain()));
    steps_();
    if (auto s = zip_.finish(); !s) return fail("zip finalize error: {}", s.error());
    return {};
  }

 private:
  Status skipped(const fs::path& path, base::FileError error) {
    return zip_error(zip_.then([path, error] { print_skipped(path, error); }));
  }
  Status cannot_read(const fs::path& path, const std::string& why) {
    UBO_TRY(zip_error(zip_.drain()));
    return fail("backup failed: cannot read {}: {}", path.string(), why);
  }

  base::ZipWriter zip_;
  const BackupSeams& seams_;
  Steps& steps_;
  std::vector<fs::path> left_out_;
  std::set<std::string> names_;
};

using base::is_folder;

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
                   std::span<const std::string_view> excluded, Unreadable unreadable) {
  std::vector<std::string> names;
  if (!sorted_names(dir, names)) return {};
  for (const std::string& name : names) {
    const fs::path item = dir / name;
    const auto facts = base::entry_facts(item, base::Follow::no_links);
    if (!facts) continue;
    const std::string text = base::utf8_lossy(name);
    const std::string entry = prefix.empty() ? text : prefix + "/" + text;
    if (facts->kind == base::FileKind::folder) {
      if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
      UBO_TRY(zip_add_dir(zip, item, entry, excluded, unreadable));
    } else if (facts->kind == base::FileKind::regular) {
      UBO_TRY(zip.add_file(item, entry, false, unreadable));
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

Status write_sections(const platform::AppContext& app, BackupZip& zip,
                      std::chrono::system_clock::time_point begun) {
  UBO_TRY(zip.add_bytes("manifest.json", manifest_text(begun)));
  if (auto data = app.path().app_data_dir()) {
    for (std::string_view name : launcher_files)
      if (auto s =
              zip.add_file(*data / name, fmt::format("launcher/{}", name), true, Unreadable::fails);
          !s)
        return s;
    for (std::string_view name : launcher_folders) {
      const fs::path folder = *data / name;
      if (!is_folder(folder)) continue;
      if (auto s =
              zip_add_dir(zip, folder, fmt::format("launcher/{}", name), {}, Unreadable::fails);
          !s)
        return s;
    }
  }
  // The services' data folders keep the rule of a copy of their files: one that a running
  // service keeps from being read is left out and named.
  UBO_ASSIGN_OR_RETURN(auto resources, backup_resource_dir(app));
  const fs::path core = resources / core_data_dir;
  if (is_folder(core))
    if (auto s = zip_add_dir(zip, core, "core", core_excluded_dirs, Unreadable::skipped); !s)
      return s;
  for (const GameDataDir& row : game_data_dirs) {
    const fs::path folder = resources / row.folder;
    if (!is_folder(folder)) continue;
    if (auto s = zip_add_dir(zip, folder, fmt::format("games/{}", row.game), game_excluded_dirs,
                             Unreadable::skipped);
        !s)
      return s;
  }
  return {};
}

// Removes the archive temporaries in `folder` (only the top) that backups of earlier
// processes left: those of backup_temp_prefix and, for a backup to `target`, those that the
// atomic writer names after the file (".{name}.XXXXXXXX.tmp"), which archives were written
// through before they had a prefix of their own.
void remove_backup_leftovers(const fs::path& folder, const fs::path& target = {}) {
  const std::string named_after = fmt::format(".{}.", target.filename().string());
  const std::string_view prefixes[] = {backup_temp_prefix,
                                       target.empty() ? backup_temp_prefix : named_after};
  base::remove_earlier_runs_temporaries(folder, prefixes, platform::process_start_time());
}

// Writes the archive into `file`, with `extras` after the backup's own sections (a name
// already written is not written twice), leaving out the files `left_out`.
Status write_archive_into(const platform::AppContext& app, const base::File& file,
                          std::chrono::system_clock::time_point begun, const BackupSeams& seams,
                          Steps& steps, std::vector<fs::path> left_out,
                          std::span<const ExtraFile> extras = {}) {
  BackupZip zip(file, begun, seams, steps, std::move(left_out));
  UBO_TRY(zip.begin());
  UBO_TRY(write_sections(app, zip, begun));
  // A folder that is not there holds none of the extras: it is looked at once, not each of
  // its files. One that cannot be looked at is tried file by file, as any other.
  std::map<fs::path, bool> folder_exists;
  for (const ExtraFile& extra : extras) {
    if (zip.holds(extra.name)) continue;
    auto [folder, added] = folder_exists.try_emplace(extra.path.parent_path(), true);
    if (added) {
      const auto facts = base::entry_facts(folder->first, base::Follow::links);
      folder->second = facts || !facts.error().not_found();
    }
    if (!folder->second) continue;
    UBO_TRY(zip.add_file(
        extra.path, extra.name, false,
        extra.name.starts_with("launcher/") ? Unreadable::fails : Unreadable::skipped));
  }
  return zip.finish();
}

// Whether a file's first bytes are a zip archive's: a local entry's header, the end of an
// archive without entries, or the mark that begins a split one.
bool begins_as_zip(std::string_view head) {
  using namespace std::string_view_literals;
  return head.starts_with("PK\3\4"sv) || head.starts_with("PK\5\6"sv) ||
         head.starts_with("PK\7\x08"sv);
}

// The file that an archive for `path` replaces (the end of its links), once it is known that
// what stands there may be replaced by an archive: nothing, an empty file or a zip archive,
// as the zip tool takes only a zip archive for its own, so a mistyped destination never
// replaces a document or a system file. A FIFO or device is never opened.
Result<fs::path> replaceable_target(const fs::path& path) {
  auto target = base::end_of_links(path);
  if (!target) return fail("cannot create backup file: {}", target.error());
  const auto facts = base::entry_facts(*target, base::Follow::no_links);
  if (!facts) {
    if (facts.error().not_found()) return std::move(*target);
    return fail("cannot create backup file: {}", facts.error().text());
  }
  if (facts->kind == base::FileKind::folder)
    return fail("cannot create backup file: {}", base::FileError(EISDIR).text());
  if (facts->kind == base::FileKind::regular) {
    auto file = base::open_regular_file(*target, base::Follow::no_links);
    if (!file) return fail("cannot create backup file: {}", file.error().text());
    std::string head;
    if (auto error = base::read_to_end(*file, head, 4))
      return fail("cannot create backup file: {}", error.text());
    if (head.empty() || begins_as_zip(head)) return std::move(*target);
  }
  return fail("refusing to replace {}: it is not a zip archive", path.string());
}

// What a note says: the temporary's path, its folder's links resolved.
struct TemporaryNoteRecord {
  std::string temporary;
};

const json::Record<TemporaryNoteRecord>& json_record(const TemporaryNoteRecord*) {
  static const auto record = json::Record<TemporaryNoteRecord>("TemporaryNote")
                                 .required("temporary", &TemporaryNoteRecord::temporary);
  return record;
}

// The note of an archive's temporary in `backups`: written before the temporary is made, with
// the path that the temporary then takes, so that the next start finds the temporary of an
// archive that the end of its process cut off, wherever it was written; removed once the
// temporary is gone (renamed into place, or removed on a failure).
class TemporaryNote {
 public:
  // A name for a temporary in `folder` that nothing stands at, and its note. Without an app
  // data directory (none is made for it) there is no note, and the archive is written as it
  // would be with one.
  static Result<TemporaryNote> write(const platform::AppContext& app, const fs::path& folder,
                                     Steps& steps) {
    auto resolved = base::weakly_canonical_path(folder);
    if (!resolved) return fail("cannot create backup file: {}", resolved.error().text());
    TemporaryNote note;
    for (int attempt = 0;; ++attempt) {
      note.temp_name_ = base::prefixed_temporary_name(backup_temp_prefix);
      const auto facts = base::entry_facts(*resolved / note.temp_name_, base::Follow::no_links);
      if (!facts && facts.error().not_found()) break;
      if (attempt == 7)
        return fail("cannot create backup file: {}",
                    (facts ? base::FileError(EEXIST) : facts.error()).text());
    }
    steps();
    // A note that cannot be written (the data folder's disk is full, say, while the archive
    // goes to another) costs only the removal at the next start, so the archive is written all
    // the same; the next backup into its folder still removes a temporary left there.
    auto data = resolve_app_data_dir(app);
    if (!data || !is_folder(*data)) return note;
    const fs::path backups = *data / backups_dir;
    if (!base::ensure_folder(backups, "backup dir")) return note;
    const fs::path path =
        backups /
        fmt::format("{}{:08x}.json", backup_internal::temporary_note_prefix, base::random_u32());
    const std::string text =
        json::encode_pretty(TemporaryNoteRecord{base::path_text(*resolved / note.temp_name_)});
    if (base::replace_file_atomically(path, text)) note.path_ = path;
    return note;
  }

  TemporaryNote(TemporaryNote&& other) noexcept
      : temp_name_(std::move(other.temp_name_)), path_(std::exchange(other.path_, {})) {}
  TemporaryNote& operator=(TemporaryNote&&) = delete;
  ~TemporaryNote() { remove(); }

  const std::string& temp_name() const { return temp_name_; }
  void remove() {
    if (path_.empty()) return;
    (void)base::remove_entry(path_);
    path_.clear();
  }

 private:
  TemporaryNote() = default;
  std::string temp_name_;
  fs::path path_;
};

// Writes the archive through a temporary file beside `path` that replaces it only once the
// archive is complete and flushed: a failure leaves `path` as it was and no temporary. The
// temporaries that backups cut off by an earlier end of the launcher left there go first.
Status write_archive(const platform::AppContext& app, const fs::path& path,
                     std::chrono::system_clock::time_point begun, const BackupSeams& seams,
                     Steps& steps) {
  UBO_ASSIGN_OR_RETURN(const fs::path target, replaceable_target(path));
  // Declared before the file, so that a failure removes the temporary before its note.
  UBO_ASSIGN_OR_RETURN(TemporaryNote note, TemporaryNote::write(app, target.parent_path(), steps));
  steps();
  // The archive holds the API settings, keys included: a new one is its owner's alone.
  auto file = base::AtomicFile::open(target, {.mode = 0600, .temp_name = note.temp_name()});
  if (!file) return fail("cannot create backup file: {}", file.error());
  remove_backup_leftovers(file->target().parent_path(), file->target());
  UBO_TRY(write_archive_into(app, file->file(), begun, seams, steps,
                             {file->temp_path(), file->target()}));
  steps();
  if (auto s = file->commit(base::Sync::flush); !s)
    return fail("zip finalize error: {}", s.error());
  steps();
  note.remove();
  return {};
}

}  // namespace

namespace backup_internal {

Result<base::NewFile> new_temporary(const fs::path& folder, std::string_view prefix,
                                    unsigned mode) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path path = folder / base::prefixed_temporary_name(prefix);
    UBO_ASSIGN_OR_RETURN(auto created, base::create_exclusive(path, nullptr, mode));
    if (created) return std::move(*created);
  }
  return Error{base::FileError(EEXIST).text()};
}

Result<std::optional<std::string>> read_small_file(const fs::path& path) {
  auto text = base::read_whole_file(path, small_file_bytes);
  if (!text) {
    if (text.error().not_found()) return std::optional<std::string>();
    return Error{text.error().text()};
  }
  return std::optional<std::string>(std::move(*text));
}

void settle_temporary_note(const fs::path& note) {
  auto text = read_small_file(note);
  // One that cannot be read now is read at the next start.
  if (!text || !*text) return;
  if (auto record = json::decode_text<TemporaryNoteRecord>(**text)) {
    const fs::path temporary(record->temporary);
    const std::string_view prefixes[] = {backup_temp_prefix};
    const fs::path folder = temporary.parent_path();
    const auto facts = base::entry_facts(temporary, base::Follow::no_links);
    const auto resolved = base::weakly_canonical_path(folder);
    // Only an archive's temporary at that very name goes, never through a link: its folder's
    // links were resolved when it was noted, so a folder that now leads elsewhere is one
    // that a link was put at since.
    if (temporary.is_absolute() &&
        base::is_atomic_temporary_name(temporary.filename().string(), prefixes,
                                       base::TemporaryNames::listed_only) &&
        facts && facts->kind == base::FileKind::regular && resolved && *resolved == folder)
      // One that cannot be removed now is tried again at the next start.
      if (const auto error = base::remove_entry(temporary); error && !error.not_found()) return;
  }
  (void)base::remove_entry(note);
}

Result<std::string> write_safety_archive(const platform::AppContext& app, const fs::path& folder,
                                         const BackupSeams& seams, Steps& steps,
                                         std::span<const ExtraFile> extras) {
  const auto begun = seams.now();
  steps();
  auto temp = new_temporary(folder, backup_temp_prefix, 0600);
  if (!temp) return fail("cannot create backup file: {}", temp.error());
  remove_backup_leftovers(folder);
  UBO_TRY(write_archive_into(app, temp->file(), begun, seams, steps, {temp->path()}, extras));
  steps();
  const fs::path written = temp->path();
  if (auto s = temp->keep(base::Sync::flush); !s) return fail("zip finalize error: {}", s.error());
  const std::string first = (folder / archive_name("ubo-pre-restore-", begun)).string();
  std::string path = first;
  for (int n = 1;; ++n) {
    const base::FileError error = base::rename_no_replace(written, path);
    if (!error) return path;
    if (error != base::FileError(EEXIST)) {
      base::remove_entry(written);
      return fail("cannot create backup file: {}", error.text());
    }
    path = fmt::format("{}~{}.zip", std::string_view(first).substr(0, first.size() - 4), n);
  }
}

}  // namespace backup_internal

Result<fs::path> backup_app_data_dir(const platform::AppContext& app) {
  return resolve_app_data_dir(app);
}

Result<fs::path> backup_resource_dir(const platform::AppContext& app) {
  auto dir = app.path().resource_dir();
  if (!dir) return fail("cannot resolve resource dir: {}", dir.error());
  return dir;
}

bool is_auto_backup_name(std::string_view file_name) {
  return file_name.starts_with("ubo-auto-backup-");
}

Result<std::string> write_backup_archive(const platform::AppContext& app, const std::string& dest,
                                         const BackupSeams& seams) {
  const fs::path path(dest);
  // A relative path would land wherever the launcher happens to run.
  if (!path.is_absolute()) return fail("backup destination must be an absolute path: {}", dest);
  if (path.has_parent_path()) {
    UBO_TRY(base::ensure_folder(path.parent_path(), "destination dir"));
  }
  Steps steps(seams.at_step);
  UBO_TRY(write_archive(app, path, seams.now(), seams, steps));
  return dest;
}

Result<std::string> run_auto_backup(const platform::AppContext& app, const BackupSeams& seams) {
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
      if (is_auto_backup_name(other) && other != name) base::remove_entry(folder / other);
  return written;
}

}  // namespace ubo::stores
