#include "updates/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "base/base64.h"
#include "base/file_tree.h"
#include "base/fs.h"
#include "base/parallel.h"
#include "base/time.h"
#include "updates/apply_journal.h"
#include "updates/content_manifest.h"
#include "updates/receipts.h"

namespace ubo::updates {

namespace fs = std::filesystem;

std::shared_mutex& apply_lock() {
  static std::shared_mutex lock;
  return lock;
}

Result<ApplyClaim> ApplyClaim::wait(const fs::path& resource_dir) {
  std::unique_lock lock(apply_lock());
  UBO_ASSIGN_OR_RETURN(auto folder, platform::FolderLock::claim_waiting(resource_dir));
  return ApplyClaim(std::move(lock), std::move(folder));
}

Result<std::optional<ApplyClaim>> ApplyClaim::try_now(const fs::path& resource_dir) {
  std::unique_lock lock(apply_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return std::optional<ApplyClaim>();
  UBO_ASSIGN_OR_RETURN(auto folder, platform::FolderLock::claim_if_free(resource_dir));
  if (!folder) return std::optional<ApplyClaim>();
  return std::optional(ApplyClaim(std::move(lock), std::move(*folder)));
}

Result<ReadClaim> ReadClaim::wait(const fs::path& resource_dir) {
  std::shared_lock lock(apply_lock());
  UBO_ASSIGN_OR_RETURN(auto folder, platform::FolderLock::claim_shared_waiting(resource_dir));
  return ReadClaim(std::move(lock), std::move(folder));
}

namespace {

// What stands at the path itself (a link as a link), or none when nothing can be looked at.
std::optional<base::EntryFacts> entry_here(const fs::path& path) {
  auto facts = base::entry_facts(path, base::Follow::no_links);
  if (!facts) return std::nullopt;
  return *facts;
}

bool is_folder(const std::optional<base::EntryFacts>& entry) {
  return entry && entry->kind == base::FileKind::folder;
}

// Whether `file` names an entry right inside `folder`, as the folder joined with a name does: the
// folder's text, a separator, then a name without one.
bool is_entry_of(const fs::path& file, const fs::path& folder) {
  const auto& f = file.native();
  const auto& d = folder.native();
  const auto separator = [](fs::path::value_type c) {
    return c == '/' || c == fs::path::preferred_separator;
  };
  if (f.size() <= d.size() + 1 || f.compare(0, d.size(), d) != 0 || !separator(f[d.size()]))
    return false;
  return std::none_of(f.begin() + static_cast<std::ptrdiff_t>(d.size()) + 1, f.end(), separator);
}

// One planned file with the names that the apply settles before it moves anything.
struct Install {
  const PlannedFile* file = nullptr;
  fs::path target;
  std::optional<base::EntryFacts> old;  // what stood at the target
  std::optional<fs::path> backup;
  std::optional<fs::path> temporary;  // none: the staged blob itself is renamed into place
  std::size_t folder = 0;             // its folder, in Prepared::folders
  std::size_t folders_end = 0;        // the journal's created folders up to this file's
  // The time the new file has once in place, when known before: a blob renamed into place keeps
  // its own.
  std::optional<std::uint64_t> mtime;
};

struct Removal {
  fs::path target;
  std::optional<fs::path> backup;  // none: nothing to move (gone already, or a folder)
};

struct Prepared {
  ApplyJournal journal;
  std::vector<fs::path> folders;  // those of the installs, each once
  std::vector<Install> installs;
  std::vector<std::optional<Removal>> removals;  // by plan position; none: through a link
};

// Whether the staged blob `source` can be the new file itself, renamed into place onto the
// file system `device` in the stead of a temporary, which writes no byte and leaves nothing to
// free when the staging folder goes: where the file layer allows it (a blob of this user's own,
// named nowhere else) and the blob has the mode and owner of the file it replaces, so that it is
// never opened to another user, or to more of them, by what it replaces. Then `batch`, which
// flushes it with the new files, counts its file system in; the first blob there is opened for
// that. `facts`: what stood at the blob `sha256` of the staging folder when it was looked at.
bool can_take_blob(const std::optional<base::EntryFacts>& facts, const fs::path& staging,
                   const std::string& sha256, std::uint64_t device,
                   const std::optional<base::EntryFacts>& old, base::DurableBatch& batch) {
  const bool alike =
      facts &&
      (!old || old->kind != base::FileKind::regular ||
       (facts->mode == old->mode && facts->owner == old->owner && facts->group == old->group));
  if (!alike || base::may_move_onto(*facts, device)) return false;
  if (batch.counts(device)) return true;
  auto blob = base::open_regular_file(staging / sha256, base::Follow::no_links);
  return blob && !batch.add(*blob);
}

// Every target, backup and temporary of the apply, and which installs take their blobs (counted
// in `batch`), before anything is moved.
Result<Prepared> prepare(const SyncChannel& channel, const ContentManifest& manifest,
                         const fs::path& resource_dir, const SyncPlan& plan,
                         const fs::path& staging, base::DurableBatch& batch) {
  Prepared p;
  p.journal.state = journal_applying;
  p.journal.version = manifest.version;
  p.journal.channel = channel.name;
  // Blobs are taken only where an undo can find the folder to put them back in.
  if (auto folder = base::absolute_path(staging); folder && !plan.downloads.empty())
    p.journal.staging = folder->string();
  // Names that a backup or temporary must not take: whatever the plan names, and what was
  // chosen before. Every path here is built the same way, as the resource folder joined with
  // names, so that the texts compare as the paths do.
  std::unordered_set<std::string> taken;
  // Each target, and each install's temporary and backup.
  taken.reserve(3 * plan.downloads.size() + 2 * plan.removals.size());
  p.installs.reserve(plan.downloads.size());
  p.removals.reserve(plan.removals.size());
  p.journal.installs.reserve(plan.downloads.size());
  Reachable reachable(resource_dir);
  // The targets in plan order, up to the first that passes through a link.
  for (const PlannedFile& d : plan.downloads) {
    auto target = reachable(d.path);
    if (!target) break;
    p.installs.push_back(Install{&d, std::move(*target), std::nullopt, std::nullopt, {}});
  }
  for (const std::string& removal : plan.removals) {
    const auto target = reachable(removal);
    if (!target) {
      p.removals.emplace_back();
      continue;
    }
    p.removals.push_back(Removal{*target, std::nullopt});
  }
  // The first install of each blob, which may take it.
  std::vector<char> first_of_blob(p.installs.size());
  if (p.journal.staging) {
    std::unordered_set<std::string_view> blobs;
    blobs.reserve(p.installs.size());
    for (std::size_t i = 0; i < p.installs.size(); ++i)
      first_of_blob[i] = blobs.insert(p.installs[i].file->sha256).second;
  }
  // What stands at each target, and each blob that may be taken, looked at a few at once: on a
  // disk that has to read them, as many reads at once.
  const auto staged = p.journal.staging ? base::open_folder(staging)
                                        : base::FileResult<base::File>(base::FileError(ENOENT));
  std::vector<std::optional<base::EntryFacts>> blob_facts(p.installs.size());
  std::vector<std::optional<base::EntryFacts>> removed_facts(p.removals.size());
  const std::size_t entries = p.installs.size() + p.removals.size();
  base::in_parallel(entries, base::file_steps_at_once, [&](std::size_t i) {
    if (i >= p.installs.size()) {
      const std::size_t j = i - p.installs.size();
      if (p.removals[j]) removed_facts[j] = entry_here(p.removals[j]->target);
      return;
    }
    Install& install = p.installs[i];
    install.old = entry_here(install.target);
    if (first_of_blob[i] && staged)
      if (auto facts = base::entry_facts_in(*staged, install.file->sha256, base::Follow::no_links))
        blob_facts[i] = *facts;
  });
  for (const Install& install : p.installs) {
    if (is_folder(install.old))
      return fail("install {} failed: {}", install.file->path, base::FileError(EISDIR).text());
    taken.insert(install.target.native());
  }
  if (p.installs.size() < plan.downloads.size())
    return fail("install {} failed: {}", plan.downloads[p.installs.size()].path,
                "the path passes through a symbolic link");
  for (const auto& removal : p.removals)
    if (removal) taken.insert(removal->target.native());
  // What stands in each folder, listed once, when a name there is first wanted: a folder that
  // cannot be listed has each name looked at.
  std::unordered_map<std::string, std::optional<std::unordered_set<std::string>>> listed;
  // Each candidate is the name `name` in `folder`, whose path text is `candidate`.
  auto stands = [&](const fs::path& folder, const std::string& name, const std::string& candidate) {
    auto [names, fresh] = listed.try_emplace(folder.native());
    if (fresh) {
      auto entries = base::list_folder(folder);
      if (entries || entries.error().not_found()) names->second.emplace();
      if (entries)
        for (base::FolderEntry& entry : *entries) names->second->insert(std::move(entry.name));
    }
    if (!names->second) return entry_here(fs::path(candidate)).has_value();
    return names->second->contains(name);
  };
  auto take = [&](const fs::path& folder, const std::string& name, const std::string& candidate) {
    if (taken.contains(candidate) || stands(folder, name, candidate)) return false;
    taken.insert(candidate);
    return true;
  };
  // The backup's path and name for the file `name` in `folder`.
  auto backup_of = [&](const fs::path& folder, const std::string& name) {
    std::string leaf = name + ".bak";
    std::string candidate = base::joined_path_text(folder, leaf);
    for (int n = 1; !take(folder, leaf, candidate); ++n) {
      leaf = fmt::format("{}.{}.bak", name, n);
      candidate = base::joined_path_text(folder, leaf);
    }
    return std::pair{fs::path(std::move(candidate)), std::move(leaf)};
  };
  // The folders that stand or that the apply makes, each looked at once, with the file system
  // that holds them or will (none: it could not be looked at), and those of the installs.
  std::unordered_map<std::string, std::optional<std::uint64_t>> devices;
  std::unordered_map<std::string, std::size_t> install_folders;
  auto device_of = [&](const fs::path& folder) -> std::optional<std::uint64_t> {
    // The folders this file needs that are missing, parents first, and the file system of the
    // nearest that stands. The walk starts at `folder` itself, copied only to go up from it.
    std::vector<fs::path> missing;
    std::optional<std::uint64_t> device;
    const fs::path* at = &folder;
    for (fs::path up;; up = at->parent_path(), at = &up) {
      if (auto known = devices.find(at->native()); known != devices.end()) {
        device = known->second;
        break;
      }
      const auto facts = base::entry_facts(*at, base::Follow::no_links);
      // The resource folder itself ends the walk, whatever stands there.
      if (!base::is_below(*at, resource_dir) || !facts.error().not_found()) {
        if (facts) device = facts->device;
        devices.emplace(at->native(), device);
        break;
      }
      missing.push_back(*at);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      devices.emplace(it->native(), device);
      p.journal.created_folders.push_back(slash_form(*it, resource_dir));
    }
    return device;
  };
  for (std::size_t i = 0; i < p.installs.size(); ++i) {
    Install& install = p.installs[i];
    // Most files lie in the folder of the one before.
    if (i > 0 && is_entry_of(install.target, p.folders[p.installs[i - 1].folder])) {
      install.folder = p.installs[i - 1].folder;
    } else {
      fs::path parent = install.target.parent_path();
      auto [at, fresh] = install_folders.try_emplace(parent.native(), p.folders.size());
      if (fresh) p.folders.push_back(std::move(parent));
      install.folder = at->second;
    }
    const fs::path& folder = p.folders[install.folder];
    const std::string name = install.target.filename().string();
    std::optional<std::string> backup_name;
    if (install.old) {
      auto [backup, leaf] = backup_of(folder, name);
      install.backup = std::move(backup);
      backup_name = std::move(leaf);
    }
    const std::optional<std::uint64_t> device = device_of(folder);
    install.folders_end = p.journal.created_folders.size();
    const bool takes_blob =
        first_of_blob[i] && device &&
        can_take_blob(blob_facts[i], staging, install.file->sha256, *device, install.old, batch);
    if (takes_blob) install.mtime = mtime_seconds(*blob_facts[i]);
    std::optional<std::string> temporary_name;
    if (!takes_blob) {
      std::string temporary;
      do {
        temporary_name = base::temporary_name_for(name);
        temporary = base::joined_path_text(folder, *temporary_name);
      } while (!take(folder, *temporary_name, temporary));
      install.temporary = fs::path(std::move(temporary));
    }
    p.journal.installs.push_back(
        JournalEntry{install.file->path, install.old.has_value(), std::move(backup_name),
                     std::move(temporary_name),
                     takes_blob ? std::optional(install.file->sha256) : std::nullopt});
  }
  for (std::size_t j = 0; j < p.removals.size(); ++j) {
    if (!p.removals[j]) continue;
    Removal& removal = *p.removals[j];
    const std::optional<base::EntryFacts>& old = removed_facts[j];
    std::optional<std::string> backup_name;
    if (old && !is_folder(old)) {
      auto [backup, leaf] =
          backup_of(removal.target.parent_path(), removal.target.filename().string());
      removal.backup = std::move(backup);
      backup_name = std::move(leaf);
    }
    p.journal.removals.push_back(
        JournalEntry{plan.removals[j], old.has_value(), std::move(backup_name), std::nullopt});
  }
  auto old_receipt = base::read_regular_file_if_exists(resource_dir / receipt_file_name(channel));
  if (old_receipt && *old_receipt) p.journal.receipt = base::base64_encode(**old_receipt);
  return p;
}

// The staged blob copied into the new file `temporary`, counted in `batch`, which flushes it with
// the others; a replaced file's mode and owner carried over.
Status fill_temporary(const fs::path& source, const fs::path& temporary,
                      const std::optional<base::EntryFacts>& old, base::DurableBatch& batch,
                      const base::FileFaults* faults) {
  UBO_ASSIGN_OR_RETURN(auto created, base::create_exclusive(temporary, faults));
  if (!created) return file_status(base::FileError(EEXIST));
  if (old && old->kind == base::FileKind::regular) base::take_mode_and_owner(created->file(), *old);
  UBO_TRY(file_status(base::copy_regular_file_into(source, created->file(), /*keep_time=*/false)));
  return created->keep(batch);
}

// The staging folder and what it holds; its files, the blobs, a few at once.
void remove_staging(const fs::path& staging) {
  if (auto entries = base::list_folder(staging)) {
    std::vector<fs::path> files;
    for (const base::FolderEntry& entry : *entries)
      if (entry.kind != base::FileKind::folder) files.push_back(staging / entry.name);
    base::in_parallel(files.size(), base::file_steps_at_once,
                      [&](std::size_t i) { (void)base::remove_entry(files[i]); });
  }
  (void)base::remove_tree(staging);
}

// What an apply has done so far, which is what a failure undoes and what the commit finishes:
// the journal holds what is planned, and a name that was planned but not yet taken may have
// been taken by someone else since. Counts, so that nothing is copied per file.
struct Made {
  std::size_t written = 0;    // installs, from the first, whose temporary may stand
  std::size_t backed_up = 0;  // installs, from the first, whose old file may be in its backup
  std::vector<JournalEntry> removed;

  ApplyJournal journal(const Prepared& p) const {
    const ApplyJournal& planned = p.journal;
    ApplyJournal done{std::string(journal_applying),
                      planned.version,
                      planned.channel,
                      planned.receipt,
                      {},
                      removed,
                      {},
                      planned.staging};
    const auto installs = static_cast<std::ptrdiff_t>(written);
    done.installs.assign(planned.installs.begin(), planned.installs.begin() + installs);
    for (std::size_t i = backed_up; i < done.installs.size(); ++i) done.installs[i].backup.reset();
    if (written > 0) {
      const auto folders = static_cast<std::ptrdiff_t>(p.installs[written - 1].folders_end);
      done.created_folders.assign(planned.created_folders.begin(),
                                  planned.created_folders.begin() + folders);
    }
    return done;
  }
};

std::string not_rolled_back(const std::string& version, const SettleFault& fault) {
  return fmt::format(
      "an interrupted apply of v{} could not be rolled back ({}: {}); it is tried again at the "
      "next start",
      version, fault.path.string(), fault.error);
}

std::string not_finished(const std::string& version, const SettleFault& fault) {
  return fmt::format(
      "an interrupted apply of v{} could not be finished ({}: {}); it is tried again at the next "
      "start",
      version, fault.path.string(), fault.error);
}

void say(const ConsoleLine& console, const SyncChannel& channel, const std::string& text) {
  if (console) console(pack_log_prefix(channel) + " " + text);
}

}  // namespace

Status apply_staged(const ProgressSink& progress, const SyncChannel& channel,
                    const ContentManifest& manifest, const fs::path& resource_dir,
                    const SyncPlan& plan, const fs::path& staging, const ApplyTiming& timing,
                    const ConsoleLine& console) {
  const std::uint64_t total = plan.downloads.size() + plan.removals.size();
  auto send = [&](std::string_view status, std::uint64_t done, const std::string& file) {
    if (progress)
      progress(channel, SyncProgress{channel.name, std::string(status), total, done, 0, 0, file});
  };
  int steps = 0;
  const std::function<void()> step = [&] {
    if (timing.at_step) timing.at_step(++steps);
  };
  const fs::path journal_file = journal_path(resource_dir, channel);
  if (entry_here(journal_file))
    return fail("the journal {} of an earlier apply is still there", journal_file.string());
  // Every new file is made first and all are flushed together, before the first of them is
  // renamed into place: one flush for the apply instead of one per file, and still no rename
  // that could reach the disk ahead of its file's bytes.
  base::DurableBatch batch(timing.faults);
  UBO_ASSIGN_OR_RETURN(Prepared prepared,
                       prepare(channel, manifest, resource_dir, plan, staging, batch));
  ApplyJournal& journal = prepared.journal;

  step();
  if (auto written = write_journal(resource_dir, channel, journal); !written)
    return fail("cannot write {}: {}", journal_file.string(), written.error());
  Made made;
  // The journal is made to say what was done before the undo, so that an undo that is not
  // whole leaves a journal the next settle can finish it from.
  auto undone = [&](Error error) -> Status {
    const ApplyJournal done = made.journal(prepared);
    step();
    (void)write_journal(resource_dir, channel, done);
    const UndoOutcome undo = undo_apply(resource_dir, channel, done, timing);
    if (undo.fault)
      say(console, channel, not_rolled_back(done.version, *undo.fault));
    else
      (void)base::remove_entry(journal_file);
    return error;
  };

  // The installs that take their blobs have nothing to write; the others are copies of their
  // blobs, made before any blob moves.
  std::vector<bool> ready(prepared.folders.size());  // folders that stand, each looked at once
  for (std::size_t i = 0; i < prepared.installs.size(); ++i) {
    const Install& install = prepared.installs[i];
    const std::string& path = install.file->path;
    send("applying", i, path);
    made.written = i + 1;
    if (!ready[install.folder]) {
      const fs::path& parent = prepared.folders[install.folder];
      if (!base::is_folder(parent)) {
        step();
        if (auto error = base::create_folders(parent))
          return undone(fail("create dir for {}: {}", path, error.text()));
      }
      ready[install.folder] = true;
    }
    if (!install.temporary) continue;
    step();
    if (auto why = with_retries(timing, [&] {
          return fill_temporary(staging / install.file->sha256, *install.temporary, install.old,
                                batch, timing.faults);
        }))
      return undone(fail("install {} failed: {}", path, *why));
  }
  if (!prepared.installs.empty()) {
    step();
    // Not tried again: a write back that failed is reported once, so a second flush could
    // pass over it.
    if (auto flushed = batch.flush(); !flushed)
      return undone(fail("cannot flush the new files: {}", flushed.error()));
  }

  // The old file keeps its name until the new one takes it over, in one step: its backup is a
  // second name of it, where the file system gives one. So nothing is ever missing at a target,
  // and each replaced file costs one name made where moving it aside made one and removed one.
  for (std::size_t i = 0; i < prepared.installs.size(); ++i) {
    const Install& install = prepared.installs[i];
    const std::string& path = install.file->path;
    const fs::path from = install.temporary ? *install.temporary : staging / install.file->sha256;
    auto move_aside = [&]() -> std::optional<Error> {
      if (auto why = with_retries(timing, [&] {
            return file_status(
                base::rename_no_replace(install.target, *install.backup, timing.faults));
          }))
        return fail("backup {} failed: {}", path, *why);
      return std::nullopt;
    };
    bool named_twice = false;
    if (install.backup) {
      step();
      named_twice = !base::create_hard_link(*install.backup, install.target, timing.faults);
      if (!named_twice)
        if (auto failed = move_aside()) return undone(std::move(*failed));
    }
    made.backed_up = i + 1;
    step();
    if (named_twice) {
      if (!base::rename_replacing(from, install.target, timing.faults)) continue;
      // A file that keeps its name and cannot be replaced (one held open, on some systems) is
      // moved aside as it is without a second name: that tells a target that cannot be moved
      // from a new file that cannot be put in place. Once something else stands at the target,
      // the backup is the old file's only name, and stays.
      if (names_of_one_file(*install.backup, install.target)) {
        step();
        if (auto error = base::remove_entry(*install.backup))
          return undone(fail("backup {} failed: {}", path, error.text()));
        step();
        if (auto failed = move_aside()) return undone(std::move(*failed));
        step();
      }
    }
    if (auto why = with_retries(timing, [&] {
          return file_status(base::rename_replacing(from, install.target, timing.faults));
        }))
      return undone(fail("install {} failed: {}", path, *why));
  }

  for (std::size_t j = 0, journaled = 0; j < plan.removals.size(); ++j) {
    send("cleaning", plan.downloads.size() + j, plan.removals[j]);
    const auto& removal = prepared.removals[j];
    if (!removal) continue;
    JournalEntry entry = journal.removals[journaled++];
    // A removal that fails leaves the file.
    if (removal->backup) step();
    if (!removal->backup ||
        base::rename_no_replace(removal->target, *removal->backup, timing.faults))
      entry.backup.reset();
    made.removed.push_back(std::move(entry));
  }

  KnownTimes known;
  known.reserve(prepared.installs.size());
  for (const Install& install : prepared.installs)
    if (install.mtime) known.emplace(install.file->path, *install.mtime);
  step();
  const Status receipt =
      write_receipt(resource_dir, channel, build_receipt(manifest, resource_dir, channel, known));
  // The commit: from here on what was done is finished rather than undone.
  ApplyJournal done = made.journal(prepared);
  done.state = journal_committed;
  // Every new file is in place: nothing at a temporary's name is the apply's any more.
  for (JournalEntry& entry : done.installs) {
    entry.temporary.reset();
    entry.blob.reset();
  }
  step();
  if (auto written = write_journal(resource_dir, channel, done); !written)
    return undone(fail("cannot write {}: {}", journal_file.string(), written.error()));
  if (auto fault = finish_apply(resource_dir, done, timing, step)) {
    say(console, channel, not_finished(done.version, *fault));
  } else {
    step();
    (void)base::remove_entry(journal_file);
  }
  if (!receipt) return receipt;
  step();
  remove_staging(staging);
  return {};
}

namespace {

// The temporaries of the channel's receipt and journal that a process ended in the middle of
// writing one left at the top of the resource folder. One written in the last minute stays:
// a check of another launcher may be writing its receipt without the claim.
void remove_left_temporaries(const fs::path& resource_dir, const SyncChannel& channel) {
  const std::string receipt = "." + receipt_file_name(channel) + ".";
  const std::string journal = "." + journal_path(resource_dir, channel).filename().string() + ".";
  const std::array<std::string_view, 2> prefixes = {receipt, journal};
  base::remove_atomic_temporaries(
      resource_dir, std::chrono::system_clock::now() - std::chrono::minutes(1), prefixes,
      base::TemporaryNames::listed_only, base::Subfolders::skipped);
}

// Moves an unreadable journal out of the way under a name of its own beside it, kept for the
// user; the new path, or the failure.
Result<fs::path> set_aside(const fs::path& journal_file, const ApplyTiming& timing) {
  if (timing.refuse)
    if (const auto refused = base::FileError(timing.refuse(journal_file)))
      return Error{refused.text()};
  const std::string stem = fmt::format("{}.unreadable-{}", journal_file.string(),
                                       base::seconds_since_epoch(std::chrono::system_clock::now()));
  for (int n = 0;; ++n) {
    const fs::path aside = n == 0 ? fs::path(stem) : fs::path(fmt::format("{}.{}", stem, n));
    const base::FileError error = base::rename_no_replace(journal_file, aside);
    if (!error) return aside;
    if (error != base::FileError(EEXIST) || n == 100) return Error{error.text()};
  }
}

}  // namespace

Result<bool> settle_interrupted_apply(const ApplyClaim&, const fs::path& resource_dir,
                                      const SyncChannel& channel, const ConsoleLine& console,
                                      const ApplyTiming& timing,
                                      const std::function<void()>& before_step,
                                      const SettleProgress& progress) {
  remove_left_temporaries(resource_dir, channel);
  const fs::path journal_file = journal_path(resource_dir, channel);
  auto unread = [&](const std::string& why) -> Error {
    std::string text = fmt::format(
        "the journal {} of an interrupted apply cannot be read, so nothing was changed: {}",
        journal_file.string(), why);
    say(console, channel, text);
    return Error{std::move(text)};
  };
  // A read that fails (too many files open, a file another program holds) tells nothing of the
  // journal, which stays for the next settle to read.
  auto found = read_journal(resource_dir, channel, timing.faults);
  if (!found) return unread(found.error());
  if (found->not_a_journal) {
    // Left where it is, it would refuse every apply of the channel for good; the files are
    // planned as they stand instead.
    if (before_step) before_step();
    auto aside = set_aside(journal_file, timing);
    if (!aside) return unread(*found->not_a_journal);
    say(console, channel,
        fmt::format("the journal {} of an interrupted apply could not be read and was set "
                    "aside as {}: {}",
                    journal_file.string(), aside->string(), *found->not_a_journal));
    return false;
  }
  if (!found->journal) return false;
  const ApplyJournal& left = *found->journal;
  std::string line;
  if (left.state == journal_applying) {
    const UndoOutcome undo = undo_apply(resource_dir, channel, left, timing, before_step, progress);
    if (undo.fault) {
      std::string text = not_rolled_back(left.version, *undo.fault);
      say(console, channel, text);
      return Error{std::move(text)};
    }
    line = fmt::format("an interrupted apply of v{} was rolled back ({} files restored)",
                       left.version, undo.restored);
  } else {
    if (auto fault = finish_apply(resource_dir, left, timing, before_step, progress)) {
      std::string text = not_finished(left.version, *fault);
      say(console, channel, text);
      return Error{std::move(text)};
    }
    line = fmt::format("an interrupted apply of v{} was finished", left.version);
  }
  if (before_step) before_step();
  base::remove_entry(journal_file);
  say(console, channel, line);
  return true;
}

bool journal_left(const fs::path& resource_dir, const SyncChannel& channel) {
  const auto facts = base::entry_facts(journal_path(resource_dir, channel), base::Follow::no_links);
  return facts || !facts.error().not_found();
}

Status recover_interrupted_apply(const fs::path& resource_dir, const SyncChannel& channel,
                                 const ConsoleLine& console, const ApplyTiming& timing,
                                 const SettleProgress& progress) {
  if (!journal_left(resource_dir, channel)) {
    // Nothing to settle. The temporaries of a cut-off write of the receipt or the journal go
    // unless an apply holds the folder now: the next look takes them otherwise.
    if (auto claim = ApplyClaim::try_now(resource_dir); claim && *claim)
      remove_left_temporaries(resource_dir, channel);
    return {};
  }
  UBO_ASSIGN_OR_RETURN(auto claim, ApplyClaim::wait(resource_dir));
  UBO_TRY(settle_interrupted_apply(claim, resource_dir, channel, console, timing, {}, progress));
  return {};
}

}  // namespace ubo::updates
