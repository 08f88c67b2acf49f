#include "updates/apply_journal.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/fs.h"
#include "base/parallel.h"
#include "platform/system/private_folder.h"
#include "updates/receipts.h"
#include "updates/sync_plan.h"

namespace ubo::updates {

namespace fs = std::filesystem;

const json::Record<JournalEntry>& json_record(const JournalEntry*) {
  static const auto record = [] {
    json::Record<JournalEntry> r("JournalEntry");
    r.required("path", &JournalEntry::path)
        .required("existed", &JournalEntry::existed)
        .optional("backup", &JournalEntry::backup, json::Absent::write_null)
        .optional("temporary", &JournalEntry::temporary, json::Absent::omit)
        .optional("blob", &JournalEntry::blob, json::Absent::omit);
    return r;
  }();
  return record;
}

const json::Record<ApplyJournal>& json_record(const ApplyJournal*) {
  static const auto record = [] {
    json::Record<ApplyJournal> r("ApplyJournal");
    r.required("state", &ApplyJournal::state)
        .required("version", &ApplyJournal::version)
        .required("channel", &ApplyJournal::channel)
        .optional("receipt", &ApplyJournal::receipt, json::Absent::write_null)
        .required("installs", &ApplyJournal::installs)
        .required("removals", &ApplyJournal::removals)
        .required("created_folders", &ApplyJournal::created_folders)
        .optional("staging", &ApplyJournal::staging, json::Absent::omit);
    return r;
  }();
  return record;
}

std::optional<std::string> with_retries(const ApplyTiming& timing,
                                        const std::function<Status()>& attempt) {
  Status last;
  for (int tried = 1; tried <= timing.tries; ++tried) {
    last = attempt();
    if (last.ok()) return std::nullopt;
    if (tried < timing.tries) {
      if (timing.sleep)
        timing.sleep(timing.pause);
      else
        std::this_thread::sleep_for(timing.pause);
    }
  }
  return last.error();
}

Status file_status(base::FileError error) {
  if (!error) return {};
  return Error{error.text()};
}

bool names_of_one_file(const fs::path& a, const fs::path& b) {
  const auto first = base::entry_facts(a, base::Follow::no_links);
  if (!first || first->kind == base::FileKind::folder) return false;
  const auto second = base::entry_facts(b, base::Follow::no_links);
  return second && first->device == second->device && first->inode == second->inode;
}

std::optional<fs::path> Reachable::operator()(std::string_view path) {
  auto target = manifest_target(resource_dir_, path);
  if (!target || !base::is_below(*target, resource_dir_)) return std::nullopt;
  // The folder as its text before the file's name, for the folders already looked at; one not
  // found that way is looked up as its path.
  const std::string& text = target->native();
  const std::size_t cut = text.find_last_of('/');
  if (cut != std::string::npos && cut > 0)
    if (auto known = through_link_.find(text.substr(0, cut)); known != through_link_.end())
      return known->second ? std::nullopt : std::move(target);
  if (through_link(target->parent_path())) return std::nullopt;
  return target;
}

bool Reachable::through_link(const fs::path& folder) {
  if (!base::is_below(folder, resource_dir_)) return false;  // the resource folder itself
  if (auto known = through_link_.find(folder.native()); known != through_link_.end())
    return known->second;
  const auto facts = base::entry_facts(folder, base::Follow::no_links);
  const bool link =
      through_link(folder.parent_path()) || (facts && facts->kind == base::FileKind::link);
  through_link_.emplace(folder.native(), link);
  return link;
}

fs::path journal_path(const fs::path& resource_dir, const SyncChannel& channel) {
  return resource_dir / (receipt_file_name(channel) + ".journal");
}

Status write_journal(const fs::path& resource_dir, const SyncChannel& channel,
                     const ApplyJournal& journal) {
  return base::replace_file_atomically(journal_path(resource_dir, channel),
                                       json::encode_pretty(journal));
}

namespace {

bool is_entry_name(const std::optional<std::string>& name) {
  return !name || (base::is_plain_name(*name) && *name != ".");
}

// Why the journal is not one that an apply of `channel` writes, or none.
std::optional<std::string> fault_of(const ApplyJournal& journal, const SyncChannel& channel) {
  if (journal.state != journal_applying && journal.state != journal_committed)
    return fmt::format("unknown state {}", journal.state);
  if (journal.channel != channel.name)
    return fmt::format("it is the journal of {}", journal.channel);
  if (journal.receipt && !base::base64_decode(*journal.receipt).ok())
    return std::string("the old receipt is not base64");
  for (const auto* list : {&journal.installs, &journal.removals}) {
    for (const JournalEntry& entry : *list) {
      if (!manifest_target(fs::path(), entry.path))
        return fmt::format("a path that leaves the folder: {}", entry.path);
      if (!is_entry_name(entry.backup) || !is_entry_name(entry.temporary))
        return fmt::format("a name that is not a file name beside {}", entry.path);
      if (!is_entry_name(entry.blob))
        return fmt::format("a blob name that is not a file name for {}", entry.path);
      if (entry.blob && (list != &journal.installs || !journal.staging))
        return fmt::format("a blob without a staging folder for {}", entry.path);
    }
  }
  if (journal.staging && !fs::path(*journal.staging).is_absolute())
    return fmt::format("a staging folder that is not an absolute path: {}", *journal.staging);
  for (const std::string& folder : journal.created_folders)
    if (!manifest_target(fs::path(), folder))
      return fmt::format("a path that leaves the folder: {}", folder);
  return std::nullopt;
}

bool exists_here(const fs::path& p) { return base::entry_facts(p, base::Follow::no_links).ok(); }

void step(const std::function<void()>& before_step) {
  if (before_step) before_step();
}

// The hooks of a settle whose entries are settled a few at once: the sleep, the step and the
// progress are each called by one thread at a time (the refusal, which answers for one entry,
// by several at once), and the progress counts every entry once, in the order they end.
class SharedHooks {
 public:
  SharedHooks(const ApplyTiming& timing, const std::function<void()>& before_step,
              const SettleProgress& progress, std::size_t total)
      : timing_(timing), before_step_(before_step), progress_(progress), total_(total) {
    if (timing.sleep)
      timing_.sleep = [this, sleep = timing.sleep](std::chrono::milliseconds pause) {
        std::lock_guard lock(mutex_);
        sleep(pause);
      };
    if (before_step)
      before_step_ = [this, before_step] {
        std::lock_guard lock(mutex_);
        before_step();
      };
  }
  SharedHooks(const SharedHooks&) = delete;
  SharedHooks& operator=(const SharedHooks&) = delete;

  const ApplyTiming& timing() const { return timing_; }
  const std::function<void()>& before_step() const { return before_step_; }
  // One more entry settled.
  void settled() {
    if (!progress_) return;
    std::lock_guard lock(mutex_);
    progress_(++done_, total_);
  }

 private:
  std::mutex mutex_;
  ApplyTiming timing_;
  std::function<void()> before_step_;
  SettleProgress progress_;
  std::size_t total_ = 0;
  std::size_t done_ = 0;
};

// What a settle does once an entry met a fault: go on with the others, or start no other entry
// (those started end).
enum class OnFault { go_on, stop };

// Settles entries a few at once, started in their order, and keeps the fault that the first of
// them in that order met, as one after the other would have.
template <class Settle>
std::optional<SettleFault> settle_each(std::size_t n, SharedHooks& hooks, OnFault on_fault,
                                       const Settle& settle) {
  std::mutex mutex;
  std::size_t first = n;
  std::optional<SettleFault> fault;
  base::in_parallel_while(n, base::file_steps_at_once, [&](std::size_t i) {
    std::optional<SettleFault> mine = settle(i);
    const bool failed = mine.has_value();
    if (failed) {
      std::lock_guard lock(mutex);
      if (i < first) {
        first = i;
        fault = std::move(mine);
      }
    }
    hooks.settled();
    return !failed || on_fault == OnFault::go_on;
  });
  return fault;
}

// The step, unless the timing's stand-in for the system refuses it.
base::FileError unless_refused(const ApplyTiming& timing, const fs::path& entry,
                               const std::function<base::FileError()>& change) {
  if (timing.refuse)
    if (const int code = timing.refuse(entry)) return base::FileError(code);
  return change();
}

// Removes the entry at `p` unless it is a folder, which no apply makes at a file's name;
// the failure when something else keeps it there.
std::optional<SettleFault> remove_file_entry(const fs::path& p, const ApplyTiming& timing,
                                             const std::function<void()>& before_step) {
  if (!exists_here(p)) return std::nullopt;
  step(before_step);
  const base::FileError error = unless_refused(timing, p, [&] { return base::remove_entry(p); });
  if (!error || error.not_found() || error == base::FileError(EISDIR)) return std::nullopt;
  return SettleFault{p, error.text()};
}

// The journal's staging folder, for the blobs that went into place to go back to, while it is a
// folder of this user's own that nobody else may change.
std::optional<fs::path> staging_to_return_to(const ApplyJournal& journal) {
  if (!journal.staging) return std::nullopt;
  fs::path staging(*journal.staging);
  if (!platform::check_private_folder(staging).ok()) return std::nullopt;
  return staging;
}

// Keeps the first fault of a settle.
void note(std::optional<SettleFault>& first, std::optional<SettleFault> fault) {
  if (!first) first = std::move(fault);
}

JournalAtName not_a_journal(std::string why) { return JournalAtName{std::nullopt, std::move(why)}; }

}  // namespace

Result<JournalAtName> read_journal(const fs::path& resource_dir, const SyncChannel& channel,
                                   const base::FileFaults* faults) {
  const fs::path file = journal_path(resource_dir, channel);
  // What the name leads to decides before any byte is read: a folder, a FIFO or a device, or a
  // link that leads to nothing, is no journal, where a look that fails says nothing.
  const auto facts = base::entry_facts(file, base::Follow::links);
  if (!facts) {
    const base::FileError error = facts.error();
    if (base::file_kind(file, base::Follow::no_links) != base::FileKind::link) {
      if (error.not_found()) return JournalAtName{};
      return Error{error.text()};
    }
    if (error.not_found() || error == base::FileError(ELOOP) || error == base::FileError(ENOTDIR))
      return not_a_journal(error.text());
    return Error{error.text()};
  }
  if (facts->kind == base::FileKind::folder) return not_a_journal(base::FileError(EISDIR).text());
  if (facts->kind != base::FileKind::regular) return not_a_journal(base::FileError(EINVAL).text());
  UBO_ASSIGN_OR_RETURN(auto text, base::read_regular_file_if_exists(file, faults));
  if (!text) return JournalAtName{};
  auto journal = json::decode_text<ApplyJournal>(*text);
  if (!journal) return not_a_journal(journal.error());
  if (auto fault = fault_of(*journal, channel)) return not_a_journal(std::move(*fault));
  return JournalAtName{std::move(*journal), std::nullopt};
}

UndoOutcome undo_apply(const fs::path& resource_dir, const SyncChannel& channel,
                       const ApplyJournal& journal, const ApplyTiming& timing,
                       const std::function<void()>& before_step, const SettleProgress& progress) {
  UndoOutcome outcome;
  // Last entry first: the removals from the last, then the installs from the last.
  struct Entry {
    const JournalEntry* entry = nullptr;
    bool installed = false;
    std::optional<fs::path> target;  // none: not reached without a link
  };
  Reachable reachable(resource_dir);
  std::vector<Entry> entries;
  entries.reserve(journal.installs.size() + journal.removals.size());
  for (auto it = journal.removals.rbegin(); it != journal.removals.rend(); ++it)
    entries.push_back({&*it, false, reachable(it->path)});
  for (auto it = journal.installs.rbegin(); it != journal.installs.rend(); ++it)
    entries.push_back({&*it, true, reachable(it->path)});
  SharedHooks hooks(timing, before_step, progress, entries.size());
  const std::optional<fs::path> staging = staging_to_return_to(journal);
  std::atomic<int> restored{0};
  // An entry stops at its first step that fails (every try), and the undo then starts no
  // other entry and nothing after them: what is left is undone from the journal by the next
  // settle, and an undo that cannot end holds the channel once, not once per file.
  auto undo_entry = [&](std::size_t i) -> std::optional<SettleFault> {
    const JournalEntry* entry = entries[i].entry;
    const std::optional<fs::path>& target = entries[i].target;
    if (!target) return std::nullopt;
    const fs::path folder = target->parent_path();
    if (entry->temporary)
      if (auto left =
              remove_file_entry(folder / *entry->temporary, hooks.timing(), hooks.before_step()))
        return left;
    const std::optional<fs::path> backup =
        entry->backup ? std::optional(folder / *entry->backup) : std::nullopt;
    const bool backed_up = backup && exists_here(*backup);
    if (backed_up && names_of_one_file(*backup, *target)) {
      // The backup is a second name of the old file, which the new one never replaced: that
      // name goes, and nothing else was done here.
      if (auto left = remove_file_entry(*backup, hooks.timing(), hooks.before_step())) return left;
      ++restored;
      return std::nullopt;
    }
    if (entries[i].installed && entry->blob && staging) {
      // What stands at the target once the old file is in its backup (or where nothing stood)
      // is the new file; when the blob is no longer staged, it is the blob, which goes back.
      // Where it cannot, the undo goes on without it: a later apply downloads it again.
      const fs::path blob = *staging / *entry->blob;
      if ((!entry->existed || backed_up) && !exists_here(blob) &&
          base::file_kind(*target, base::Follow::no_links) == base::FileKind::regular) {
        step(hooks.before_step());
        (void)unless_refused(hooks.timing(), *target,
                             [&] { return base::rename_no_replace(*target, blob); });
      }
    }
    if (backup) {
      if (!backed_up) return std::nullopt;
      step(hooks.before_step());
      // A rename, never a removal first: what stands at the target now is replaced in the
      // same step, and a folder there keeps the backup where it is.
      if (auto why = with_retries(hooks.timing(), [&] {
            return file_status(unless_refused(hooks.timing(), *target, [&] {
              return base::rename_replacing_freed_after(*backup, *target);
            }));
          }))
        return SettleFault{*target, *why};
      ++restored;
    } else if (entries[i].installed && !entry->existed) {
      return remove_file_entry(*target, hooks.timing(), hooks.before_step());
    }
    return std::nullopt;
  };
  outcome.fault = settle_each(entries.size(), hooks, OnFault::stop, undo_entry);
  outcome.restored = restored;
  if (outcome.fault) return outcome;
  for (auto it = journal.created_folders.rbegin(); it != journal.created_folders.rend(); ++it) {
    const auto folder = reachable(*it);
    if (!folder || !exists_here(*folder)) continue;
    step(before_step);
    // Only an empty folder goes; one that holds what is not the apply's, or is no folder any
    // more, is not the undo's to remove.
    const base::FileError error =
        unless_refused(timing, *folder, [&] { return base::remove_empty_folder(*folder); });
    if (error && !error.not_found() && error != base::FileError(ENOTEMPTY) &&
        error != base::FileError(EEXIST) && error != base::FileError(ENOTDIR)) {
      outcome.fault = SettleFault{*folder, error.text()};
      return outcome;
    }
  }
  const fs::path receipt = resource_dir / receipt_file_name(channel);
  if (journal.receipt) {
    auto old = base::base64_decode(*journal.receipt);
    auto now = base::read_regular_file_if_exists(receipt);
    if (old && !(now && *now && **now == *old)) {
      step(before_step);
      const int refused = timing.refuse ? timing.refuse(receipt) : 0;
      const Status put = refused ? file_status(base::FileError(refused))
                                 : base::replace_file_atomically(receipt, *old);
      if (!put) outcome.fault = SettleFault{receipt, put.error()};
    }
  } else {
    outcome.fault = remove_file_entry(receipt, timing, before_step);
  }
  return outcome;
}

std::optional<SettleFault> finish_apply(const fs::path& resource_dir, const ApplyJournal& journal,
                                        const ApplyTiming& timing,
                                        const std::function<void()>& before_step,
                                        const SettleProgress& progress) {
  Reachable reachable(resource_dir);
  std::vector<std::pair<const JournalEntry*, std::optional<fs::path>>> entries;
  entries.reserve(journal.installs.size() + journal.removals.size());
  for (const auto* list : {&journal.installs, &journal.removals})
    for (const JournalEntry& entry : *list) entries.emplace_back(&entry, reachable(entry.path));
  SharedHooks hooks(timing, before_step, progress, entries.size());
  auto finish_entry = [&](std::size_t i) {
    std::optional<SettleFault> first;
    const auto& [entry, target] = entries[i];
    if (target)
      for (const auto* name : {&entry->temporary, &entry->backup})
        if (*name)
          note(first, remove_file_entry(target->parent_path() / **name, hooks.timing(),
                                        hooks.before_step()));
    return first;
  };
  std::optional<SettleFault> fault =
      settle_each(entries.size(), hooks, OnFault::go_on, finish_entry);
  for (const JournalEntry& removal : journal.removals) {
    const auto target = reachable(removal.path);
    if (!target) continue;
    step(before_step);
    // Only empty folders go, and never the resource folder itself.
    for (fs::path folder = target->parent_path(); base::is_below(folder, resource_dir);
         folder = folder.parent_path())
      if (base::remove_empty_folder(folder)) break;
  }
  return fault;
}

}  // namespace ubo::updates
