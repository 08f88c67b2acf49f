// The restore of backup archives: the check of the archive and its manifest, the plan of
// where each entry goes, the check of sizes and free space, and the unpacking into
// temporaries that replace their targets once every entry is read. The archives themselves,
// the safety archive included, are written in backup.cpp.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/windows_names.h"
#include "base/zip.h"
#include "platform/framework/event_loop.h"
#include "platform/framework/single_instance.h"
#include "platform/system/disk_space.h"
#include "stores/backup.h"
#include "stores/backup_internal.h"

namespace ubo::stores {

namespace fs = std::filesystem;

using backup_internal::ExtraFile;
using backup_internal::new_temporary;
using backup_internal::Steps;
using backup_internal::write_safety_archive;

namespace {

constexpr std::size_t chunk_bytes = 256 * 1024;

// A name from an archive as a console line shows it: ill-formed UTF-8 mended, control
// characters written as \xNN, so that a name cannot break or forge a line.
std::string printable(std::string_view name) {
  std::string out;
  for (char c : base::utf8_lossy(name)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f)
      out += fmt::format("\\x{:02x}", byte);
    else
      out += c;
  }
  return out;
}

void print_skipped_entry(std::string_view name, std::string_view reason) {
  std::fprintf(stderr, "[backup] skipped %s: %.*s\n", printable(name).c_str(),
               static_cast<int>(reason.size()), reason.data());
}

// The largest manifest read; a real one is a few dozen bytes.
constexpr std::size_t max_manifest_bytes = 1 << 20;
// The largest entry a restore writes.
constexpr std::uint64_t restore_max_entry_bytes = 4ull << 30;

constexpr std::string_view missing_manifest = "not a valid UBO backup (missing manifest.json)";

// Why an entry is not restored, as "[backup] skipped {entry}: {reason}" names it.
constexpr std::string_view skip_not_a_file = "not a regular file";
constexpr std::string_view skip_unknown = "not part of a backup";
constexpr std::string_view skip_path = "not a path inside its folder";
constexpr std::string_view skip_link_out = "a link leads out of its folder";
constexpr std::string_view skip_backups = "inside the backups folder";
constexpr std::string_view skip_lock = "the running launcher's lock";
constexpr std::string_view skip_windows_name = "a name Windows refuses";
constexpr std::string_view skip_twin = "the same file on Windows as an earlier entry";

// Checks the current entry, the manifest.
Status check_manifest(base::ZipReader& zip) {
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

// The entries of the archive at `src` in the directory's order, once its manifest (the first
// entry of that name) has been checked.
Result<std::vector<base::ZipEntry>> list_archive(const std::string& src) {
  base::ZipReader zip;
  if (auto s = zip.open(src); !s) return fail("cannot open backup: {}", s.error());
  if (auto s = zip.read_directory(); !s) return fail("invalid zip: {}", s.error());
  std::vector<base::ZipEntry> entries;
  bool manifest_checked = false;
  for (;;) {
    auto entry = zip.next();
    if (!entry) {
      if (!manifest_checked) return Error{std::string(missing_manifest)};
      return fail("zip entry error: {}", entry.error());
    }
    if (!*entry) break;
    if (!manifest_checked && (*entry)->name == "manifest.json") {
      UBO_TRY(check_manifest(zip));
      manifest_checked = true;
    }
    entries.push_back(std::move(**entry));
  }
  if (!manifest_checked) return Error{std::string(missing_manifest)};
  return entries;
}

// Where an entry goes: its target folder, the path below it still as the archive's text,
// and the prefix under which a backup carries that folder.
struct Mapped {
  fs::path root;
  std::string_view rest;
  std::string section;
};

std::optional<Mapped> map_entry(std::string_view name, const fs::path& data,
                                const fs::path& resources) {
  if (name.starts_with("launcher/")) return Mapped{data, name.substr(9), "launcher"};
  if (name.starts_with("core/")) return Mapped{resources / core_data_dir, name.substr(5), "core"};
  if (!name.starts_with("games/")) return std::nullopt;
  std::string_view rest = name.substr(6);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view game = rest.substr(0, slash);
  for (const GameDataDir& row : game_data_dirs)
    if (row.game == game)
      return Mapped{resources / row.folder, rest.substr(slash + 1), fmt::format("games/{}", game)};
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

Error write_error(const fs::path& shown, const std::string& text) {
  return fail("write error ({}): {}", quoted(shown), text);
}

// An entry that the restore writes.
struct Planned {
  std::size_t index;  // in the archive's directory
  std::string name;
  std::optional<std::uint64_t> size;  // as the archive declares it
  fs::path root;                      // its target folder, links resolved
  fs::path target;                    // links resolved
  fs::path shown;                     // the destination as the error texts name it
  std::string backup_name;            // the entry under which a backup carries the target
  bool secret = false;                // the API settings: a new file is private
};

struct Skipped {
  std::string name;
  std::string_view reason;
};

struct RestorePlan {
  std::vector<Planned> entries;
  std::vector<Skipped> skipped;  // named on standard error; folders and the manifest are not
};

// `path` with links resolved as far as it exists (error-code forms only: a failure to look
// is the restore's own error, never an exception).
Result<fs::path> resolved(const fs::path& path) {
  auto out = base::weakly_canonical_path(path);
  if (!out) return write_error(path, out.error().text());
  return std::move(*out);
}

// The plan's destinations with their links resolved, each folder only once: a backup holds
// thousands of files in a few dozen folders. Within a folder only a name that stands there as
// a link is resolved again; what a folder that was not there holds cannot be a link.
class Destinations {
 public:
  // `path` as base::weakly_canonical_path gives it, failures as the restore's own error.
  Result<fs::path> resolve(const fs::path& path) {
    UBO_ASSIGN_OR_RETURN(const Folder* folder, resolve_folder(path.parent_path()));
    fs::path out = folder->path / path.filename();
    if (!folder->exists) return out;
    const auto facts = base::entry_facts(out, base::Follow::no_links);
    if (facts && facts->kind == base::FileKind::link) return resolved(path);
    return out;
  }

  // A folder's path with its links resolved.
  Result<fs::path> resolve_folder_path(const fs::path& path) {
    UBO_ASSIGN_OR_RETURN(const Folder* folder, resolve_folder(path));
    return folder->path;
  }

 private:
  struct Folder {
    fs::path path;  // links resolved
    bool exists = false;
  };

  Result<const Folder*> resolve_folder(const fs::path& path) {
    auto known = folders_.find(path);
    if (known == folders_.end()) {
      UBO_ASSIGN_OR_RETURN(fs::path canonical, resolved(path));
      const bool exists = static_cast<bool>(base::entry_facts(canonical, base::Follow::no_links));
      known = folders_.emplace(path, Folder{std::move(canonical), exists}).first;
    }
    return &known->second;
  }

  std::map<fs::path, Folder> folders_;  // by the path as the plan joins it
};

// Decides for every entry whether and where it is restored. Links already in the target
// folders are followed, the destination's own included, and what they lead to must still lie
// inside the folder; nothing is ever written into the backups folder, where the safety
// archive goes, nor over the lock file that holds the folder for the running launcher.
Result<RestorePlan> plan_restore(const std::vector<base::ZipEntry>& entries, const fs::path& data,
                                 const fs::path& resources) {
  RestorePlan plan;
  Destinations destinations;
  UBO_ASSIGN_OR_RETURN(const fs::path backups, destinations.resolve(data / backups_dir));
  UBO_ASSIGN_OR_RETURN(const fs::path lock,
                       destinations.resolve(data / platform::single_instance_lock_name));
  std::set<std::string> windows_keys;  // of the entries' paths so far
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const base::ZipEntry& entry = entries[i];
    const std::string& name = entry.name;
    const auto skip = [&](std::string_view reason) { plan.skipped.push_back({name, reason}); };
    if (name.empty() || name.ends_with('/') || name.ends_with('\\') || name == "manifest.json" ||
        entry.kind == base::ZipEntryKind::folder)
      continue;
    if (entry.kind != base::ZipEntryKind::file) {
      skip(skip_not_a_file);
      continue;
    }
    auto mapped = map_entry(name, data, resources);
    if (!mapped) {
      skip(skip_unknown);
      continue;
    }
    const auto relative = base::relative_inside(mapped->rest);
    if (!relative) {
      skip(skip_path);
      continue;
    }
    // What Windows would refuse, or take for another file, is refused here too, so that an
    // archive restores the same files on every system.
    const std::string below_root = relative->generic_string();
    if (!base::is_windows_safe_path(below_root)) {
      skip(skip_windows_name);
      continue;
    }
    // Every entry's name counts for its twins, whatever becomes of it, so that a twin of a
    // skipped entry is skipped as well; the twin's own reason, if it has one, comes first.
    const bool twin =
        !windows_keys.insert(base::windows_name_key(mapped->section + "/" + below_root)).second;
    UBO_ASSIGN_OR_RETURN(const fs::path root, destinations.resolve_folder_path(mapped->root));
    const fs::path destination = mapped->root / *relative;
    UBO_ASSIGN_OR_RETURN(fs::path target, destinations.resolve(destination));
    if (target == backups || base::is_below(target, backups)) {
      skip(skip_backups);
      continue;
    }
    if (!base::is_below(target, root)) {
      skip(skip_link_out);
      continue;
    }
    // Replacing the lock file would end the running launcher's claim on the folder.
    if (target == lock) {
      skip(skip_lock);
      continue;
    }
    if (twin) {
      skip(skip_twin);
      continue;
    }
    const std::string below = base::utf8_lossy(target.lexically_relative(root).generic_string());
    plan.entries.push_back({i, name, entry.size, root, std::move(target), destination,
                            mapped->section + "/" + below,
                            mapped->root == data && *relative == "api.json"});
  }
  return plan;
}

// Refuses, before anything is written, an entry that declares more than 4 GiB or no size at
// all, and a restore whose entries declare more than the free space of a file system they go
// to (while they are unpacked, the old files are still there).
Status check_sizes(const std::vector<Planned>& entries) {
  struct Volume {
    fs::path folder;  // the first target folder on it, for the text
    std::uint64_t available = 0;
    std::uint64_t needed = 0;
  };
  std::map<std::uint64_t, Volume> volumes;
  std::map<fs::path, std::uint64_t> volume_of;  // by target folder
  for (const Planned& p : entries) {
    if (!p.size) return fail("zip entry error: {} declares no size", printable(p.name));
    if (*p.size > restore_max_entry_bytes)
      return fail("zip entry error: {} is larger than {} bytes", printable(p.name),
                  restore_max_entry_bytes);
    const fs::path folder = p.target.parent_path();
    auto known = volume_of.find(folder);
    if (known == volume_of.end()) {
      auto space = platform::disk_space(folder);
      if (!space)
        return fail("cannot read the free space of {}: {}", folder.string(), space.error());
      volumes.try_emplace(space->volume, Volume{folder, space->available});
      known = volume_of.emplace(folder, space->volume).first;
    }
    volumes[known->second].needed += *p.size;
  }
  for (const auto& [id, volume] : volumes)
    if (volume.needed > volume.available)
      return fail("not enough disk space in {}: restoring needs {} bytes, {} are free",
                  volume.folder.string(), volume.needed, volume.available);
  return {};
}

// Restored files are left to the system's cache, not flushed one by one: a flush for each
// of a backup's thousands of files makes a restore several times slower (bench/backup_bench).
// Each file is still replaced whole by its rename, once every entry has been read and checked.
constexpr base::Sync restore_sync = base::Sync::skip;

// Where two entries of the plan cannot both be put into place: the first entry (by its
// position in the plan) whose target is a folder that an entry before it needs, or lies in a
// folder where an entry before it puts a file. The system would refuse the second only when
// it is put into place, so the restore fails with it while staging, as it reaches it.
struct Clash {
  std::size_t position = 0;
  base::FileError error;  // EISDIR or ENOTDIR
};

std::optional<Clash> first_clash(const std::vector<Planned>& entries) {
  std::set<fs::path> files;    // targets of the entries before
  std::set<fs::path> folders;  // the folders they lie in, below their roots
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Planned& p = entries[i];
    if (folders.contains(p.target)) return Clash{i, base::FileError(EISDIR)};
    for (fs::path at = p.target.parent_path(); base::is_below(at, p.root); at = at.parent_path())
      if (files.contains(at)) return Clash{i, base::FileError(ENOTDIR)};
    files.insert(p.target);
    for (fs::path at = p.target.parent_path(); base::is_below(at, p.root); at = at.parent_path())
      folders.insert(at);
  }
  return std::nullopt;
}

// The entries unpacked so far, each into a temporary file beside its target, by several
// threads at once. Until they are put into place, the targets are untouched; a staging that
// ends unfinished removes its temporaries and the folders it made. Each target is replaced
// whole by the rename of its temporary, so an end of the process half way leaves every
// target old or new and, at most, temporaries that the next start removes.
class Staging {
 public:
  Staging(const std::vector<Planned>& entries, Steps& steps)
      : entries_(entries), clash_(first_clash(entries)), staged_(entries.size()), steps_(steps) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (done_) return;
    for (std::size_t i = placed_; i < staged_.size(); ++i)
      if (!staged_[i].empty()) base::remove_entry(staged_[i]);
    // Only folders left empty go; one that a placed file went into stays.
    for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder)
      base::remove_empty_folder(*folder);
  }

  // The plan's entries that are worth unpacking: none after a clash.
  std::size_t stageable() const { return clash_ ? clash_->position + 1 : entries_.size(); }

  // Unpacks the current entry of `zip`, the one at `position` in the plan. Safe to call from
  // several threads for different entries.
  Status stage(base::ZipReader& zip, std::size_t position, char* buffer) {
    const Planned& p = entries_[position];
    if (clash_ && clash_->position == position) return write_error(p.shown, clash_->error.text());
    const fs::path parent = p.target.parent_path();
    UBO_TRY(make_folders(parent, p));
    // The target's links were resolved by the plan: what stands there is looked at itself.
    const auto old = base::entry_facts(p.target, base::Follow::no_links);
    if (old && old->kind == base::FileKind::folder)
      return write_error(p.shown, base::FileError(EISDIR).text());
    const bool replacing = old && old->kind == base::FileKind::regular;
    steps_();
    auto temp = new_temporary(parent, restore_temp_prefix, !replacing && p.secret ? 0600 : 0666);
    if (!temp) return write_error(p.shown, temp.error());
    // A replaced file keeps its mode and owner.
    if (replacing) base::take_mode_and_owner(temp->file(), *old);
    for (;;) {
      auto n = zip.read(buffer, chunk_bytes);
      if (!n) return fail("zip read error: {}", n.error());
      if (*n == 0) break;
      if (auto s = temp->write(std::string_view(buffer, *n)); !s)
        return write_error(p.shown, s.error());
    }
    const fs::path path = temp->path();
    if (auto s = temp->keep(restore_sync); !s) return write_error(p.shown, s.error());
    staged_[position] = path;
    return {};
  }

  // Renames every temporary over its target, in the plan's order.
  Status place() {
    std::set<fs::path> checked;  // folders found still free of links
    for (; placed_ < staged_.size(); ++placed_) {
      steps_();
      const Planned& p = entries_[placed_];
      if (checked.insert(p.target.parent_path()).second)
        UBO_TRY(check_no_links(p.target.parent_path(), p));
      if (auto error = base::rename_replacing(staged_[placed_], p.target))
        return write_error(p.shown, error.text());
    }
    done_ = true;
    return {};
  }

  // The clash, once every entry before it is staged.
  Status clash() const {
    if (!clash_) return {};
    return write_error(entries_[clash_->position].shown, clash_->error.text());
  }

 private:
  // Fails when `folder` or a folder above it, up to the entry's root, stands as a link: the
  // plan resolved every link, so one there now was put in since and may lead anywhere. Looked
  // at once for each folder, as the restore first writes into it and as it first puts a file
  // in place there.
  static Status check_no_links(const fs::path& folder, const Planned& p) {
    for (fs::path at = folder;; at = at.parent_path()) {
      if (const auto facts = base::entry_facts(at, base::Follow::no_links);
          facts && facts->kind == base::FileKind::link)
        return write_error(p.shown, base::FileError(ELOOP).text());
      if (!base::is_below(at, p.root)) return {};
    }
  }

  // Creates `folder` with its missing parents, noting the ones it made.
  Status make_folders(const fs::path& folder, const Planned& p) {
    std::lock_guard lock(folders_mutex_);
    if (known_.contains(folder)) return {};
    UBO_TRY(check_no_links(folder, p));
    const fs::path& shown = p.shown;
    std::vector<fs::path> missing;
    for (fs::path at = folder;;) {
      if (const auto facts = base::entry_facts(at, base::Follow::no_links);
          facts || !facts.error().not_found())
        break;
      missing.push_back(at);
      fs::path up = at.parent_path();
      if (up == at) break;
      at = std::move(up);
    }
    if (auto error = base::create_folders(folder)) return write_error(shown, error.text());
    made_.insert(made_.end(), missing.rbegin(), missing.rend());
    known_.insert(folder);
    return {};
  }

  const std::vector<Planned>& entries_;
  const std::optional<Clash> clash_;
  std::vector<fs::path> staged_;  // by position in the plan: the temporary, once complete
  std::size_t placed_ = 0;
  bool done_ = false;
  Steps& steps_;
  std::mutex folders_mutex_;
  std::vector<fs::path> made_;  // folders made, in the order they were made
  std::set<fs::path> known_;    // folders made sure of
};

// The first failure of the restore's threads, by the place in the archive's directory where
// a restore that went entry by entry would have met it.
class FirstFailure {
 public:
  FirstFailure() = default;
  void note(std::size_t index, Error error) {
    std::lock_guard lock(mutex_);
    if (failure_ && failure_->first <= index) return;
    failure_.emplace(index, std::move(error));
    before_.store(index);
  }
  void note(std::exception_ptr thrown) {
    std::lock_guard lock(mutex_);
    if (!thrown_) thrown_ = thrown;
    before_.store(0);
  }
  // Entries from this index on need not be looked at.
  std::size_t before() const { return before_.load(); }
  // Throws what a thread threw; else the first failure, if any.
  Status result() {
    if (thrown_) std::rethrow_exception(thrown_);
    if (failure_) return std::move(failure_->second);
    return {};
  }

 private:
  std::mutex mutex_;
  std::optional<std::pair<std::size_t, Error>> failure_;
  std::exception_ptr thrown_;
  std::atomic<std::size_t> before_{std::numeric_limits<std::size_t>::max()};
};

// Unpacks every entry of the plan from the archive at `src`, read afresh, and puts them into
// place only once all of them have been read and their checksums have matched. Threads, each
// with its own reader of the archive, take the entries in the plan's order as they come free;
// what is reported is what a restore entry by entry would have met first.
Status restore_entries(const std::string& src, const RestorePlan& plan, unsigned workers,
                       Steps& steps) {
  std::vector<std::unique_ptr<base::ZipReader>> readers;
  readers.push_back(std::make_unique<base::ZipReader>());
  if (auto s = readers[0]->open(src); !s) return fail("cannot reopen backup: {}", s.error());
  if (auto s = readers[0]->read_directory(); !s)
    return fail("invalid zip on reopen: {}", s.error());
  Staging staging(plan.entries, steps);
  const std::size_t stageable = staging.stageable();
  // More readers where there is work for them, on the directory just read; one that cannot
  // be had is done without.
  while (readers.size() < std::min<std::size_t>(base::zip_threads(workers), stageable)) {
    auto more = std::make_unique<base::ZipReader>();
    if (!more->share(*readers[0])) break;
    readers.push_back(std::move(more));
  }
  std::atomic<std::size_t> next_position{0};
  FirstFailure failure;
  const auto unpack = [&](base::ZipReader& zip) {
    try {
      std::unique_ptr<char[]> buffer(new char[chunk_bytes]);
      for (;;) {
        const std::size_t position = next_position.fetch_add(1);
        if (position >= stageable) return;
        const Planned& p = plan.entries[position];
        if (p.index >= failure.before()) return;
        auto entry = zip.entry_at(p.index);
        if (!entry) return failure.note(p.index, fail("zip entry error: {}", entry.error()));
        if (!*entry || (*entry)->name != p.name)
          return failure.note(
              p.index, Error{"invalid zip on reopen: the archive changed since it was checked"});
        if (auto s = staging.stage(zip, position, buffer.get()); !s)
          return failure.note(p.index, std::move(s).take_error());
      }
    } catch (...) {
      failure.note(std::current_exception());
    }
  };
  {
    platform::ThreadPool pool(static_cast<unsigned>(readers.size() - 1));
    for (std::size_t i = 1; i < readers.size(); ++i) {
      try {
        pool.spawn([&unpack, &zip = *readers[i]] { unpack(zip); });
      } catch (const std::system_error&) {
        break;  // no more threads: the ones there take the entries
      }
    }
    unpack(*readers[0]);
  }  // the pool's threads have ended
  UBO_TRY(failure.result());
  UBO_TRY(staging.clash());
  return staging.place();
}

}  // namespace

std::size_t remove_restore_leftovers(const fs::path& resource_dir,
                                     std::chrono::system_clock::time_point started) {
  const std::string_view prefixes[] = {restore_temp_prefix};
  const auto older_than = started - base::leftover_stamp_margin;
  std::size_t removed = base::remove_atomic_temporaries(
      resource_dir / core_data_dir, older_than, prefixes, base::TemporaryNames::listed_only);
  for (const GameDataDir& row : game_data_dirs)
    removed += base::remove_atomic_temporaries(resource_dir / row.folder, older_than, prefixes,
                                               base::TemporaryNames::listed_only);
  return removed;
}

namespace {

// One restore at a time in a process, the start's recovery included: a restore's journal has
// one name.
std::mutex restore_mutex;

// The journal of the restore that runs, in `backups` (where no restore writes): the archive
// and its safety archive, there from before the first file is written into the target folders
// until the restore ends, so that the next start finishes a restore that the end of its
// process cut off.
constexpr std::string_view restore_journal_name = ".ubo-restore-journal.json";

struct RestoreJournal {
  std::string archive;
  std::string safetyArchive;
};

const json::Record<RestoreJournal>& json_record(const RestoreJournal*) {
  static const auto record = json::Record<RestoreJournal>("RestoreJournal")
                                 .required("archive", &RestoreJournal::archive)
                                 .required("safetyArchive", &RestoreJournal::safetyArchive);
  return record;
}

// A restore checked and planned, before it writes anything.
struct Prepared {
  fs::path data;
  fs::path resources;
  RestorePlan plan;
};

// The checks of the archive at `src` and of its manifest, the plan of where its entries go
// and the check of their sizes; the skipped entries are named on standard error.
Result<Prepared> prepare_restore(const platform::AppContext& app, const std::string& src) {
  if (!base::is_file(src)) return fail("backup file not found");
  UBO_ASSIGN_OR_RETURN(const auto entries, list_archive(src));
  Prepared prepared;
  UBO_ASSIGN_OR_RETURN(prepared.data, backup_app_data_dir(app));
  UBO_ASSIGN_OR_RETURN(prepared.resources, backup_resource_dir(app));
  UBO_ASSIGN_OR_RETURN(prepared.plan, plan_restore(entries, prepared.data, prepared.resources));
  UBO_TRY(check_sizes(prepared.plan.entries));
  for (const Skipped& skipped : prepared.plan.skipped)
    print_skipped_entry(skipped.name, skipped.reason);
  return prepared;
}

// Restores `src` as a restore cut off half way had begun to: the same checks and the same
// entries, without a new safety archive, so that it can be done again and again.
Status redo_restore(const platform::AppContext& app, const std::string& src,
                    const BackupSeams& seams, Steps& steps) {
  UBO_ASSIGN_OR_RETURN(const Prepared prepared, prepare_restore(app, src));
  return restore_entries(src, prepared.plan, seams.archive_workers, steps);
}

// Finishes the restore that the journal at `path` names: its archive again, or, when that
// fails, its safety archive, which puts back every file as it was before the restore. The
// journal goes once either is done, and stays, to be tried at the next start, when neither
// is. Answers the line that says what was done.
std::optional<std::string> settle_cut_off_restore(const platform::AppContext& app,
                                                  const fs::path& path, const BackupSeams& seams) {
  auto text = backup_internal::read_small_file(path);
  if (!text)
    return fmt::format(
        "the journal {} of an interrupted restore cannot be read ({}); it is tried again at the "
        "next start",
        base::path_text(path), text.error());
  if (!*text) return std::nullopt;
  auto journal = json::decode_text<RestoreJournal>(**text);
  if (!journal) {
    (void)base::remove_entry(path);
    return fmt::format("the journal {} of an interrupted restore is not one ({}) and was removed",
                       base::path_text(path), journal.error());
  }
  Steps steps(seams.at_step);
  const Status finished = redo_restore(app, journal->archive, seams, steps);
  if (finished) {
    steps();
    (void)base::remove_entry(path);
    return fmt::format("an interrupted restore of {} was finished", journal->archive);
  }
  const Status undone = redo_restore(app, journal->safetyArchive, seams, steps);
  if (undone) {
    steps();
    (void)base::remove_entry(path);
    return fmt::format(
        "an interrupted restore of {} could not be finished ({}); the files it was replacing were "
        "put back from {}",
        journal->archive, finished.error(), journal->safetyArchive);
  }
  return fmt::format(
      "an interrupted restore of {} could not be finished ({}) nor undone from {} ({}); it is "
      "tried again at the next start",
      journal->archive, finished.error(), journal->safetyArchive, undone.error());
}

}  // namespace

Result<std::string> restore_backup_archive(const platform::AppContext& app, const std::string& src,
                                           const BackupSeams& seams) {
  std::lock_guard lock(restore_mutex);
  UBO_ASSIGN_OR_RETURN(const Prepared prepared, prepare_restore(app, src));
  const fs::path folder = prepared.data / backups_dir;
  UBO_TRY(base::ensure_folder(folder, "destination dir"));
  // The safety archive holds, beside the backup's own sections, the present copy of every
  // file that the restore replaces.
  std::vector<ExtraFile> replaced;
  replaced.reserve(prepared.plan.entries.size());
  for (const Planned& p : prepared.plan.entries) replaced.push_back({p.target, p.backup_name});
  Steps steps(seams.at_step);
  UBO_ASSIGN_OR_RETURN(std::string safety,
                       write_safety_archive(app, folder, seams, steps, replaced));
  // The next start may run in another current folder.
  const auto absolute = base::absolute_path(src);
  const fs::path journal = folder / restore_journal_name;
  steps();
  if (auto s = base::replace_file_atomically(
          journal,
          json::encode_pretty(RestoreJournal{absolute ? base::path_text(*absolute) : src, safety}));
      !s)
    return write_error(journal, s.error());
  Status restored = restore_entries(src, prepared.plan, seams.archive_workers, steps);
  // A failure is the restore's to report, and a restore done again would meet it again.
  steps();
  (void)base::remove_entry(journal);
  UBO_TRY(std::move(restored));
  return safety;
}

CutOffBackups find_cut_off_backups(const platform::AppContext& app) {
  CutOffBackups left;
  auto data = resolve_app_data_dir(app);
  if (!data) return left;
  auto entries = base::sorted_folder_entries(*data / backups_dir);
  if (!entries) return left;
  for (const fs::path& entry : *entries) {
    const std::string name = entry.filename().string();
    if (name == restore_journal_name)
      left.restore = true;
    else if (name.starts_with(backup_internal::temporary_note_prefix) && name.ends_with(".json"))
      left.notes.push_back(entry);
  }
  return left;
}

std::vector<std::string> settle_cut_off_backups(const platform::AppContext& app,
                                                const CutOffBackups& left,
                                                const BackupSeams& seams) {
  std::vector<std::string> lines;
  for (const fs::path& note : left.notes) backup_internal::settle_temporary_note(note);
  if (!left.restore) return lines;
  std::lock_guard lock(restore_mutex);
  auto data = resolve_app_data_dir(app);
  if (!data) return lines;
  if (auto line = settle_cut_off_restore(app, *data / backups_dir / restore_journal_name, seams))
    lines.push_back(std::move(*line));
  return lines;
}

}  // namespace ubo::stores
