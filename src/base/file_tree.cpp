// Built on the file layer (base/fs.h) alone: it makes no system call of its own.
#include "base/file_tree.h"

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

FileError injected(const TreeFaults* faults, TreeStep step, const fs::path& path) {
  return FileError(faults && faults->inject ? faults->inject(step, path) : 0);
}

Error path_error(const fs::path& path, FileError error) {
  return fail("{}: {}", path.string(), error.text());
}

// A step of a walk or a copy: none when it went through, else where it failed and why.
using Stopped = std::optional<TreeFailure>;

TreeFailure failed_at(const fs::path& path, FileError error) { return {path, error.text()}; }

// What a walk does with a folder that cannot be listed or an entry that cannot be looked at.
enum class OnUnreadable { stop, skip };

// Called for every entry below the walked folder with its path, its path relative to that
// folder and its own facts (links not followed).
using Visit =
    std::function<Stopped(const fs::path& path, const fs::path& relative, const EntryFacts& facts)>;

// The entry's own facts (links not followed), once the inspect step of `faults` let it.
FileResult<EntryFacts> inspect(const fs::path& entry, const TreeFaults* faults) {
  if (auto error = injected(faults, TreeStep::inspect, entry)) return error;
  return entry_facts(entry, Follow::no_links);
}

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
      const auto facts = inspect(entry, faults);
      if (!facts) {
        if (unreadable == OnUnreadable::stop) return failed_at(entry, facts.error());
        continue;
      }
      fs::path entry_relative = relative / entry.filename();
      if (auto stopped = visit(entry, entry_relative, *facts)) return stopped;
      if (facts->kind == FileKind::folder) subfolders.push_back(std::move(entry_relative));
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
  const auto there = entry_facts(folder, follow_link ? Follow::links : Follow::no_links);
  if (there)
    return there->kind == FileKind::folder ? Stopped() : failed_at(folder, FileError(ENOTDIR));
  if (!there.error().not_found()) return failed_at(folder, there.error());
  FileError error = injected(faults, TreeStep::create_folder, folder);
  if (!error) error = create_folder(folder);
  if (error) return failed_at(folder, error);
  return {};
}

// Makes `to` free for a new file or link: `free` is true when nothing stands there or what
// stood there (not a folder) was removed, false when it is kept.
Stopped clear_place(const fs::path& to, ExistingFile existing, bool& free) {
  free = false;
  const auto there = entry_facts(to, Follow::no_links);
  if (!there) {
    if (!there.error().not_found()) return failed_at(to, there.error());
    free = true;
    return {};
  }
  if (existing == ExistingFile::keep) return {};
  if (there->kind == FileKind::folder) return failed_at(to, FileError(EISDIR));
  if (auto error = remove_entry(to)) return failed_at(to, error);
  free = true;
  return {};
}

TreeFailure not_copied(const fs::path& path) {
  return {path, "not a regular file, folder or link"};
}

Stopped copy_file(const fs::path& from, const fs::path& to, ExistingFile existing,
                  FileWrites writes, std::vector<char>& buffer, const TreeFaults* faults) {
  if (auto error = injected(faults, TreeStep::copy_file, from)) return failed_at(from, error);
  // Not blocking and not following: should the entry have become a FIFO or a link since it
  // was looked at, it is refused here instead of being waited on or followed. The source is
  // open before an old file goes, so that a source that cannot be read keeps the old one.
  auto in = open_without_waiting(from, Follow::no_links);
  if (!in) return failed_at(from, in.error());
  const auto opened = in->facts();
  if (!opened) return failed_at(from, opened.error());
  if (opened->kind != FileKind::regular) return not_copied(from);
  // A whole file is written beside its place and renamed into it once flushed, so that a copy
  // cut off half way never leaves a half-written file at the place.
  const bool whole = writes == FileWrites::whole;
  fs::path written = to;
  if (whole) {
    if (existing == ExistingFile::keep) {
      const auto there = entry_facts(to, Follow::no_links);
      if (there) return {};
      if (!there.error().not_found()) return failed_at(to, there.error());
    }
    written = to.parent_path() / prefixed_temporary_name(copy_temp_prefix);
  } else {
    bool free = false;
    if (auto stopped = clear_place(to, existing, free)) return stopped;
    if (!free) return {};
  }
  auto out = open_for_writing(written, {.exclusive = true, .mode = 0600});
  if (!out) return failed_at(to, out.error());
  auto failed = [&](const fs::path& path, FileError error) {
    (void)remove_entry(written);
    return failed_at(path, error);
  };
  // The source's bits exactly, whatever the umask (a mod's scripts stay executable).
  if (auto error = out->set_mode(opened->mode & 0777)) return failed(to, error);
  for (;;) {
    auto n = in->read(buffer.data(), buffer.size());
    if (!n) return failed(from, n.error());
    if (*n == 0) break;
    if (auto error = out->write_all(std::string_view(buffer.data(), *n))) return failed(to, error);
    if (auto error = injected(faults, TreeStep::write, to)) return failed(to, error);
  }
  if (whole)
    if (auto error = out->sync()) return failed(to, error);
  if (auto error = out->close()) return failed(to, error);
  if (!whole) return {};
  // A folder at the place fails the rename (EISDIR); a file that appeared there meanwhile
  // stays when it is to be kept.
  if (existing == ExistingFile::keep) {
    const FileError error = rename_no_replace(written, to);
    if (error == FileError(EEXIST))
      (void)remove_entry(written);
    else if (error)
      return failed(to, error);
  } else if (auto error = rename_replacing(written, to)) {
    return failed(to, error);
  }
  return {};
}

Stopped copy_link(const fs::path& from, const fs::path& to, ExistingFile existing) {
  std::error_code ec;
  fs::path target = fs::read_symlink(from, ec);
  if (ec) return failed_at(from, FileError(ec.value()));
  bool free = false;
  if (auto stopped = clear_place(to, existing, free)) return stopped;
  if (!free) return {};
  if (auto error = create_link(to, target)) return failed_at(to, error);
  return {};
}

// A copy into the source itself would copy without end (and overwrite files with
// themselves), so a target that is the source or lies below it is refused: the source's
// identity is looked for among the target and its ancestors, links resolved.
Stopped refuse_target_inside(const EntryFacts& source, const fs::path& target) {
  const auto resolved = weakly_canonical_path(target);
  if (!resolved) return {};  // the steps of the copy fail with their own texts
  for (fs::path at = *resolved;; at = at.parent_path()) {
    if (const auto facts = entry_facts(at, Follow::links);
        facts && facts->device == source.device && facts->inode == source.inode)
      return failed_at(target, FileError(EINVAL));
    if (at == at.parent_path()) return {};
  }
}

Stopped copy_tree(const fs::path& source, const fs::path& target, ExistingFile existing,
                  const TreeFaults* faults, const CopyFilter& take, FileWrites writes) {
  const auto source_facts = entry_facts(source, Follow::links);
  if (!source_facts) return failed_at(source, source_facts.error());
  if (source_facts->kind != FileKind::folder) return failed_at(source, FileError(ENOTDIR));
  if (auto stopped = refuse_target_inside(*source_facts, target)) return stopped;
  if (auto stopped = make_folder(target, true, faults)) return stopped;
  std::vector<char> buffer(copy_buffer_size);
  return walk_below(
      source, OnUnreadable::stop, faults,
      [&](const fs::path& from, const fs::path& relative, const EntryFacts& facts) -> Stopped {
        fs::path to = target / relative;
        if (facts.kind == FileKind::folder) return make_folder(to, false, faults);
        if (is_copy_temporary_name(from.filename().native()) || (take && !take(relative)))
          return {};
        if (facts.kind == FileKind::regular)
          return copy_file(from, to, existing, writes, buffer, faults);
        if (facts.kind == FileKind::link) return copy_link(from, to, existing);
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
  if (name.empty() || name == "." || name == "..") return path_error(source, FileError(EINVAL));
  return copy_folder_contents(source, target_parent / name, existing, faults);
}

Status move_path_for_testing(const fs::path& from, const fs::path& to, const TreeFaults* faults) {
  FileError error = injected(faults, TreeStep::rename, from);
  if (!error) error = rename_replacing(from, to);
  if (error) return path_error(from, error);
  return {};
}

FileError remove_tree_error(const fs::path& path, const TreeFaults* faults) {
  if (auto error = injected(faults, TreeStep::remove, path)) return error;
  std::error_code ec;
  fs::remove_all(path, ec);
  return FileError(ec.value());
}

Status remove_tree(const fs::path& path, const TreeFaults* faults) {
  if (auto error = remove_tree_error(path, faults)) return path_error(path, error);
  return {};
}

std::uint64_t dir_total_size(const fs::path& folder, const TreeFaults* faults) {
  std::uint64_t total = 0;
  (void)walk_below(folder, OnUnreadable::skip, faults,
                   [&](const fs::path&, const fs::path&, const EntryFacts& facts) -> Stopped {
                     if (facts.kind == FileKind::regular) total += facts.size;
                     return {};
                   });
  return total;
}

std::optional<std::uint64_t> dir_newest_mtime(const fs::path& folder, const TreeFaults* faults) {
  std::optional<std::uint64_t> newest;
  (void)walk_below(folder, OnUnreadable::skip, faults,
                   [&](const fs::path&, const fs::path&, const EntryFacts& facts) -> Stopped {
                     // A folder's own time changes when an entry is added or removed, not
                     // when what it holds is written.
                     const std::int64_t modified = facts.modified_seconds();
                     if (facts.kind == FileKind::folder || modified < 0) return {};
                     const auto seconds = static_cast<std::uint64_t>(modified);
                     if (!newest || seconds > *newest) newest = seconds;
                     return {};
                   });
  return newest;
}

namespace {

FileError file_fault(const FileFaults* faults, FileStep step) {
  return FileError(faults && faults->inject ? faults->inject(step) : 0);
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
  if (replacing && !(old->mode & 0200))
    return failed(WholeFileStep::place, FileError(EACCES).text());

  auto created = create_exclusive(file.parent_path() / temporary_name_for(file.filename().string()),
                                  options.faults);
  if (!created) return failed(WholeFileStep::write, created.error());
  if (!*created) return failed(WholeFileStep::write, FileError(EEXIST).text());
  NewFile temp = std::move(**created);
  if (replacing) take_mode_and_owner(temp.file(), *old);
  if (auto filled = fill(temp); !filled) return failed(WholeFileStep::write, filled.error());
  const fs::path temp_path = temp.path();
  if (auto kept = temp.keep(Sync::flush); !kept) return failed(WholeFileStep::write, kept.error());

  FileError error = file_fault(options.faults, FileStep::rename);
  if (!error) error = keep ? rename_no_replace(temp_path, file) : rename_replacing(temp_path, file);
  if (!error) return true;
  (void)remove_entry(temp_path);
  if (keep && error == FileError(EEXIST)) return false;
  return failed(WholeFileStep::place, error.text());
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
    FileError error = file_fault(options.faults, FileStep::write);
    if (!error) error = copy_regular_file_into(from, temp.file(), options.keep_time);
    if (error) return Error{error.text()};
    return {};
  });
}

namespace {

// The name under which a swap that falls back to renames keeps the entry it moves out of
// `place`: "." + the place's name + "." + eight hexadecimal digits + ".old", a form that no
// temporary of a write takes, so that the sweep of leftovers tells it apart.
constexpr std::string_view aside_suffix = ".old";

fs::path aside_path(const fs::path& place) {
  std::string name = temporary_name_for(place.filename().string());
  name.replace(name.size() - std::string_view(".tmp").size(), std::string_view::npos, aside_suffix);
  return place.parent_path() / name;
}

// The entry of `names` whose aside name `entry` is, if any.
std::optional<std::string_view> aside_of(std::string_view entry,
                                         std::span<const std::string_view> names) {
  if (!entry.ends_with(aside_suffix)) return std::nullopt;
  const std::string as_temporary =
      std::string(entry.substr(0, entry.size() - aside_suffix.size())) + ".tmp";
  for (const std::string_view name : names) {
    const std::string prefix = fmt::format(".{}.", name);
    const std::string_view prefixes[] = {prefix};
    if (is_atomic_temporary_name(as_temporary, prefixes, TemporaryNames::listed_only)) return name;
  }
  return std::nullopt;
}

// The hook's stand-in for the system's answer to the one-step renames that a swap makes into
// `place` (TreeStep::no_replace_or_exchange).
FileFaults system_answers(const TreeFaults* faults, const fs::path& place) {
  if (!faults || !faults->inject) return {};
  return FileFaults{[faults, place](FileStep step) {
    return step == FileStep::no_replace_or_exchange
               ? faults->inject(TreeStep::no_replace_or_exchange, place)
               : 0;
  }};
}

// Puts `replacement` in the place of `target`: where the old entry went (the replacement's
// path after an exchange, an aside name after the fallback), none when nothing stood there,
// or the failure, when both stay as they were. Where the file system cannot exchange, the old
// entry is renamed aside and the replacement into its place; a kill between the two leaves
// the place empty and the old entry aside, which the next sweep of leftovers (under the same
// claim of the folder as the swap) puts back.
FileResult<std::optional<fs::path>> exchange(const fs::path& replacement, const fs::path& target,
                                             const TreeFaults* faults) {
  if (auto error = injected(faults, TreeStep::rename, target)) return error;
  const FileFaults into_target = system_answers(faults, target);
  FileError error = exchange_entries(replacement, target, &into_target);
  if (!error) return std::optional<fs::path>(replacement);
  const bool no_exchange = no_such_rename(error);
  if (no_exchange && file_kind(target, Follow::no_links) == FileKind::absent)
    error = FileError(ENOENT);
  // Nothing to exchange with: a plain rename, which takes an empty place only.
  if (error.not_found()) {
    if (auto renamed = rename_no_replace(replacement, target, &into_target)) return renamed;
    return std::optional<fs::path>();
  }
  if (!no_exchange) return error;
  const fs::path aside = aside_path(target);
  if (auto failed = injected(faults, TreeStep::rename, aside)) return failed;
  const FileFaults into_aside = system_answers(faults, aside);
  if (auto moved = rename_no_replace(target, aside, &into_aside)) return moved;
  error = injected(faults, TreeStep::rename, target);
  if (!error) error = rename_no_replace(replacement, target, &into_target);
  if (error) {
    // Put back; where even that fails, the sweep of leftovers puts it back.
    (void)rename_no_replace(aside, target, &into_target);
    return error;
  }
  return std::optional<fs::path>(aside);
}

Status system_text(FileError error) {
  if (error) return Error{error.text()};
  return {};
}

}  // namespace

Result<bool> swap_into_place_for_testing(const fs::path& replacement, const fs::path& target,
                                         const TreeFaults* faults) {
  auto old = exchange(replacement, target, faults);
  if (!old) return path_error(target, old.error());
  if (!*old) return false;
  // After the fallback the old entry is aside: it takes the replacement's path, as after an
  // exchange.
  if (**old != replacement)
    if (auto error = rename_no_replace(**old, replacement)) return path_error(**old, error);
  return true;
}

Result<StagedFolder> StagedFolder::create(const fs::path& target, const TreeFaults* faults) {
  fs::path path = target.parent_path() / temporary_name_for(target.filename().string());
  FileError error = injected(faults, TreeStep::create_folder, path);
  if (!error) error = create_folder(path);
  if (error) return Error{error.text()};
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
  auto folder = open_folder(path_);
  if (!folder) return system_text(folder.error());
  UBO_TRY(system_text(folder->sync_file_system()));
  auto old = exchange(path_, target_, faults_);
  if (!old) return system_text(old.error());
  if (*old) path_ = std::move(**old);
  return {};
}

Status StagedFolder::swap_back() {
  // Into an empty place: the new folder goes back out to where it was built.
  if (file_kind(path_, Follow::no_links) == FileKind::absent)
    return system_text(exchange(target_, path_, faults_).error());
  auto old = exchange(path_, target_, faults_);
  if (!old) return system_text(old.error());
  if (*old) path_ = std::move(**old);
  return {};
}

void remove_leftover_temporaries(const fs::path& folder, std::span<const std::string_view> names,
                                 const TreeFaults* faults) {
  std::vector<std::string> prefixes;
  for (auto name : names) prefixes.push_back(fmt::format(".{}.", name));
  const std::vector<std::string_view> listed(prefixes.begin(), prefixes.end());
  auto entries = sorted_folder_entries(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const std::string name = entry.filename().string();
    const auto aside = aside_of(name, names);
    if (!aside && !is_atomic_temporary_name(name, listed, TemporaryNames::listed_only)) continue;
    const auto facts = entry_facts(entry, Follow::no_links);
    if (!facts || (facts->kind != FileKind::folder && facts->kind != FileKind::regular)) continue;
    // The old entry of a swap cut off between its two renames goes back to its place, which the
    // swap left empty; beside an entry in its place, it is the old one that a swap replaced.
    if (aside) {
      const fs::path place = folder / std::string(*aside);
      if (file_kind(place, Follow::no_links) == FileKind::absent &&
          !rename_no_replace(entry, place))
        continue;
    }
    if (facts->kind == FileKind::folder)
      (void)remove_tree(entry, faults);
    else
      (void)remove_entry(entry);
  }
}

Result<std::vector<std::filesystem::path>> walk_files(const std::filesystem::path& folder) {
  if (!is_folder(folder)) return std::vector<std::filesystem::path>{};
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
    const auto facts = entry_facts(entry, Follow::no_links);
    if (!facts) return Error{facts.error().text()};
    if (facts->kind == FileKind::folder) {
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
