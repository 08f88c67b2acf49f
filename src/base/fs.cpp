// What the file layer builds on the system calls of fs_${UBO_SYSTEM}.cpp.
#include "base/fs.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/ids.h"
#include "base/text.h"

namespace ubo::base {

namespace fs = std::filesystem;

namespace {

// The temporary's name after its prefix: random lower-case hexadecimal digits, then the suffix.
constexpr std::size_t temp_random_size = 8;
constexpr std::string_view temp_suffix = ".tmp";

int injected(const FileFaults* faults, FileStep step) {
  return faults && faults->inject ? faults->inject(step) : 0;
}

Error error_of(FileError error) { return Error{error.text()}; }

// Reads the file from its position to its end in pieces of at most `piece_size` bytes, handing
// each to `take`; the first failure of a read or of `take` ends it.
FileError each_piece(const File& file, std::size_t piece_size,
                     const std::function<FileError(std::string_view)>& take) {
  std::vector<char> buffer(piece_size);
  for (;;) {
    auto n = file.read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) return {};
    if (auto error = take(std::string_view(buffer.data(), *n))) return error;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// What stands at a path.

std::int64_t EntryFacts::modified_seconds() const {
  return std::chrono::floor<std::chrono::seconds>(modified).time_since_epoch().count();
}

FileKind file_kind(const fs::path& path, Follow follow) {
  auto facts = entry_facts(path, follow);
  return facts ? facts->kind : FileKind::absent;
}

bool path_exists(const fs::path& path) {
  return file_kind(path, Follow::links) != FileKind::absent;
}

bool is_file(const fs::path& path) { return file_kind(path, Follow::links) == FileKind::regular; }

bool is_folder(const fs::path& path) { return file_kind(path, Follow::links) == FileKind::folder; }

bool same_entry(const fs::path& a, const fs::path& b) {
  const auto is_file_or_folder = [](const FileResult<EntryFacts>& facts) {
    return facts && (facts->kind == FileKind::regular || facts->kind == FileKind::folder);
  };
  const auto first = entry_facts(a, Follow::links);
  const auto second = entry_facts(b, Follow::links);
  return is_file_or_folder(first) && is_file_or_folder(second) && first->device == second->device &&
         first->inode == second->inode;
}

FileResult<std::uint64_t> regular_file_size(const fs::path& path) {
  auto facts = entry_facts(path, Follow::links);
  if (!facts) return facts.error();
  if (facts->kind == FileKind::folder) return FileError(EISDIR);
  if (facts->kind != FileKind::regular) return FileError(ENOTSUP);
  return facts->size;
}

// ---------------------------------------------------------------------------------------
// Paths resolved.

namespace {

// The path that a std::filesystem call answered, or its failure.
FileResult<fs::path> path_or_error(fs::path path, const std::error_code& ec) {
  if (ec) return FileError(ec.value());
  return path;
}

}  // namespace

FileResult<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  return path_or_error(std::move(out), ec);
}

FileResult<fs::path> weakly_canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return path_or_error(std::move(out), ec);
}

FileResult<fs::path> absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  return path_or_error(std::move(out), ec);
}

FileResult<fs::path> current_folder() {
  std::error_code ec;
  fs::path out = fs::current_path(ec);
  return path_or_error(std::move(out), ec);
}

fs::path temporary_folder() { return fs::temp_directory_path(); }

// ---------------------------------------------------------------------------------------
// Open files.

FileError File::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    auto written = write_some(bytes);
    if (!written) return written.error();
    // A write that takes nothing would take nothing again.
    if (*written == 0) return FileError(EIO);
    bytes.remove_prefix(*written);
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Folders.

FileResult<std::vector<FolderEntry>> list_folder(const fs::path& dir, ListOrder order) {
  auto folder = open_folder(dir);
  if (!folder) return folder.error();
  return list_folder(*folder, order);
}

Result<std::vector<fs::path>> sorted_folder_entries(const fs::path& dir) {
  auto entries = list_folder(dir);
  if (!entries) return error_of(entries.error());
  std::vector<fs::path> out;
  out.reserve(entries->size());
  for (const auto& entry : *entries) out.push_back(dir / entry.name);
  return out;
}

FileError create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return FileError(ec.value());
  // A file that stands where the folder must go is not a folder, whatever the call above
  // made of it.
  return is_folder(folder) ? FileError() : FileError(ENOTDIR);
}

Status ensure_folder(const fs::path& folder, std::string_view label) {
  if (auto error = create_folders(folder)) return fail("cannot create {}: {}", label, error.text());
  return {};
}

FileError remove_entry_or_empty_folder(const fs::path& path) {
  // A folder is told apart by the removal itself, so that nothing can be swapped in between
  // a look and the removal.
  const FileError error = remove_entry(path);
  return error == FileError(EISDIR) ? remove_empty_folder(path) : error;
}

FileError change_mode(const fs::path& path, unsigned mode) {
  std::error_code ec;
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace, ec);
  return FileError(ec.value());
}

// ---------------------------------------------------------------------------------------
// Reading files.

FileError read_to_end(const File& file, std::string& out, std::uint64_t max_bytes) {
  char buffer[65536];
  std::uint64_t left = max_bytes;
  while (left > 0) {
    auto n =
        file.read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, left)));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buffer, *n);
    left -= *n;
  }
  return {};
}

namespace {

// The rest of an open file, with room made for what its size promises.
Result<std::optional<std::string>> read_open_file(const File& file) {
  std::string out;
  if (auto facts = file.facts(); facts && facts->size > 0)
    out.reserve(static_cast<std::size_t>(facts->size));
  if (auto error = read_to_end(file, out)) return error_of(error);
  return std::optional<std::string>(std::move(out));
}

}  // namespace

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  auto file = open_for_reading(path);
  if (file.error().not_found()) return std::optional<std::string>();
  if (!file) return error_of(file.error());
  return read_open_file(*file);
}

Result<std::optional<std::string>> read_regular_file_if_exists(const fs::path& path,
                                                               const FileFaults* faults) {
  if (const int error = injected(faults, FileStep::read)) return error_of(FileError(error));
  auto file = open_regular_file(path);
  if (file.error().not_found()) return std::optional<std::string>();
  if (!file) return error_of(file.error());
  return read_open_file(*file);
}

FileResult<std::string> read_whole_file(const fs::path& path, std::uint64_t max_bytes) {
  auto file = open_regular_file(path);
  if (!file) return file.error();
  auto facts = file->facts();
  if (!facts) return facts.error();
  if (facts->size > max_bytes) return FileError(EFBIG);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(facts->size));
  // One byte past the limit tells a file that grew while it was read.
  const std::uint64_t read_limit = max_bytes == no_size_limit ? max_bytes : max_bytes + 1;
  if (auto error = read_to_end(*file, bytes, read_limit)) return error;
  if (bytes.size() > max_bytes) return FileError(EFBIG);
  return bytes;
}

Status read_file_pieces(const File& file, const std::function<void(std::string_view)>& piece) {
  if (auto error = each_piece(file, 256 * 1024, [&piece](std::string_view bytes) {
        piece(bytes);
        return FileError();
      }))
    return error_of(error);
  return {};
}

Status read_regular_file_pieces(const fs::path& path,
                                const std::function<void(std::string_view)>& piece) {
  auto file = open_regular_file(path);
  if (!file) return error_of(file.error());
  return read_file_pieces(*file, piece);
}

FileResult<OpenTail> open_file_tail(const fs::path& path, std::uint64_t max_bytes) {
  auto file = open_regular_file(path);
  if (!file) return file.error();
  auto facts = file->facts();
  if (!facts) return facts.error();
  OpenTail tail{std::move(*file), *facts, facts->size > max_bytes};
  if (tail.cut) {
    auto at = tail.file.seek(static_cast<std::int64_t>(facts->size - max_bytes), File::From::start);
    if (!at) return at.error();
  }
  return tail;
}

FileResult<FileTail> read_file_tail(const fs::path& path, std::uint64_t max_bytes) {
  auto open = open_file_tail(path, max_bytes);
  if (!open) return open.error();
  FileTail tail;
  tail.facts = open->facts;
  tail.cut = open->cut;
  tail.bytes.reserve(static_cast<std::size_t>(std::min(open->facts.size, max_bytes)));
  if (auto error = read_to_end(open->file, tail.bytes)) return error;
  return tail;
}

// ---------------------------------------------------------------------------------------
// Writing files.

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      faults_(other.faults_),
      owned_(std::exchange(other.owned_, false)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    abandon();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    faults_ = other.faults_;
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

NewFile::~NewFile() { abandon(); }

Status NewFile::write(std::string_view bytes) {
  if (int err = injected(faults_, FileStep::write)) {
    (void)file_.write_all(bytes.substr(0, bytes.size() / 2));
    return error_of(FileError(err));
  }
  if (auto error = file_.write_all(bytes)) return error_of(error);
  return {};
}

Status NewFile::keep(Sync sync) {
  if (!owned_ || !file_.is_open()) return error_of(FileError(EBADF));
  FileError error;
  if (sync == Sync::flush) {
    error = FileError(injected(faults_, FileStep::sync));
    if (!error) error = file_.sync();
  }
  return close_kept(error);
}

Status NewFile::keep(DurableBatch& batch) {
  if (!owned_ || !file_.is_open()) return error_of(FileError(EBADF));
  return close_kept(batch.add(file_));
}

Status NewFile::close_kept(FileError error) {
  if (auto closed = file_.close(); closed && !error) error = closed;
  owned_ = false;
  if (error) {
    (void)remove_entry(path_);
    return error_of(error);
  }
  return {};
}

void NewFile::abandon() {
  if (file_.is_open()) (void)file_.close();
  if (owned_) (void)remove_entry(path_);
  owned_ = false;
}

File NewFile::release() {
  owned_ = false;
  return std::move(file_);
}

Result<std::optional<NewFile>> create_exclusive(const fs::path& path, const FileFaults* faults,
                                                unsigned mode) {
  FileError error(injected(faults, FileStep::create));
  if (!error) {
    auto file = open_for_writing(path, {.exclusive = true, .mode = mode});
    if (file) return std::optional<NewFile>(NewFile(path, std::move(*file), faults));
    error = file.error();
  }
  if (error.code() == EEXIST) return std::optional<NewFile>();
  return error_of(error);
}

namespace {

// As many links as the system itself follows in one path before it gives up.
constexpr int max_link_hops = 40;

// The entry that writing to `path` reaches: the path itself, or what its chain of links
// leads to (a relative link counts from its own folder), with that entry's facts when they
// can be had. An entry that cannot be looked at is left to the writing, which reports it.
struct Reached {
  fs::path path;
  std::optional<EntryFacts> facts;
};

Result<Reached> follow_links(fs::path path) {
  for (int hops = 0;; ++hops) {
    auto facts = entry_facts(path, Follow::no_links);
    if (!facts) return Reached{std::move(path), std::nullopt};
    if (facts->kind != FileKind::link) return Reached{std::move(path), *facts};
    if (hops == max_link_hops) return error_of(FileError(ELOOP));
    std::error_code ec;
    fs::path to = fs::read_symlink(path, ec);
    if (ec) return error_of(FileError(ec.value()));
    path = to.is_absolute() ? std::move(to) : path.parent_path() / to;
  }
}

// Clears a fixed temporary's name of what an earlier run left at it.
FileError clear_fixed_temporary(const fs::path& temp) {
  auto left = entry_facts(temp, Follow::no_links);
  // Nothing there, or nothing that can be looked at: the creation reports the latter.
  if (!left) return {};
  if (left->kind == FileKind::folder) return FileError(EISDIR);
  if (auto error = remove_entry(temp); error && !error.not_found()) return error;
  return {};
}

}  // namespace

Result<fs::path> end_of_links(const fs::path& path) {
  UBO_ASSIGN_OR_RETURN(auto reached, follow_links(path));
  return std::move(reached.path);
}

Result<AtomicFile> AtomicFile::open(const fs::path& target, AtomicOptions options) {
  Reached reached{target, std::nullopt};
  if (options.link == LinkAtTarget::replaced) {
    if (auto facts = entry_facts(target, Follow::no_links)) reached.facts = *facts;
  } else {
    UBO_ASSIGN_OR_RETURN(reached, follow_links(target));
  }
  unsigned mode = options.mode;
  const bool replacing = options.bits == ReplacedBits::kept && reached.facts &&
                         reached.facts->kind == FileKind::regular;
  if (replacing) {
    // Decided on the bits, as a write in place would be for anyone but the superuser, so a
    // file that its owner made read-only stays as it is whoever runs the launcher.
    if (!(reached.facts->mode & 0200)) return error_of(FileError(EACCES));
    mode = reached.facts->mode & 0777;
  }
  const fs::path& file = reached.path;
  fs::path temp;
  if (!options.temp_name.empty()) {
    temp = file.parent_path() / std::string(options.temp_name);
    if (auto error = clear_fixed_temporary(temp)) return error_of(error);
  } else {
    temp = file.parent_path() / (options.temp_prefix.empty()
                                     ? temporary_name_for(file.filename().string())
                                     : prefixed_temporary_name(options.temp_prefix));
  }
  UBO_ASSIGN_OR_RETURN(auto created, create_exclusive(temp, options.faults, mode));
  // A name that is taken is as good as any other failure to create it.
  if (!created) return error_of(FileError(EEXIST));
  // Past the umask, to the old file's very bits. Created with those bits narrowed, the
  // temporary is never wider than the old file even where the change is refused.
  if (replacing) (void)created->file().set_mode(mode);
  return AtomicFile(file, std::move(*created));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      sealed_(std::exchange(other.sealed_, false)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    abandon();
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    sealed_ = std::exchange(other.sealed_, false);
  }
  return *this;
}

void AtomicFile::abandon() {
  temp_.abandon();
  if (sealed_) (void)remove_entry(temp_.path());
  sealed_ = false;
}

Status AtomicFile::seal(Sync sync) {
  if (auto kept = temp_.keep(sync); !kept) return kept;
  sealed_ = true;
  return {};
}

Status AtomicFile::commit(Sync sync) { return commit_renaming(sync, nullptr); }

Status AtomicFile::commit_holding_replaced(Sync sync, File& replaced) {
  return commit_renaming(sync, &replaced);
}

Status AtomicFile::commit_renaming(Sync sync, File* replaced) {
  if (!sealed_) UBO_TRY(seal(sync));
  sealed_ = false;
  FileError error(injected(temp_.faults_, FileStep::rename));
  if (!error)
    error = replaced ? rename_replacing_held(temp_.path(), target_, *replaced)
                     : rename_replacing(temp_.path(), target_);
  if (error) {
    (void)remove_entry(temp_.path());
    return error_of(error);
  }
  return {};
}

std::string temporary_name_for(std::string_view file_name) {
  return prefixed_temporary_name(fmt::format(".{}.", file_name));
}

std::string prefixed_temporary_name(std::string_view prefix) {
  static_assert(temp_random_size == 8, "eight hexadecimal digits of 32 random bits");
  return fmt::format("{}{:08x}{}", prefix, random_u32(), temp_suffix);
}

Status replace_file_atomically(const fs::path& path, std::string_view bytes,
                               const FileFaults* faults, unsigned mode) {
  UBO_ASSIGN_OR_RETURN(auto file, AtomicFile::open(path, {.faults = faults, .mode = mode}));
  if (auto written = file.write(bytes); !written) return written;
  return file.commit(Sync::flush);
}

namespace {

FileError copy_open_file(const File& in, const EntryFacts& facts, const File& to, bool keep_time) {
  if (auto error =
          each_piece(in, 64000, [&to](std::string_view bytes) { return to.write_all(bytes); }))
    return error;
  if (keep_time) return to.set_times(facts.accessed, facts.modified);
  return {};
}

}  // namespace

FileError copy_regular_file_into(const fs::path& from, const File& to, bool keep_time) {
  auto in = open_regular_file(from);
  if (!in) return in.error();
  auto facts = in->facts();
  if (!facts) return facts.error();
  return copy_open_file(*in, *facts, to, keep_time);
}

FileError copy_file_over_for_testing(const fs::path& from, const fs::path& to, bool keep_time) {
  auto in = open_regular_file(from);
  if (!in) return in.error();
  auto facts = in->facts();
  if (!facts) return facts.error();
  // Only a regular file is written over: a FIFO at `to` would hold the call until a reader
  // came, and a device would take the bytes. The open itself does not wait and leaves
  // FIFOs and devices alone, and the kind is checked again on what was opened.
  if (auto there = entry_facts(to, Follow::links); there && there->kind != FileKind::regular)
    return FileError(there->kind == FileKind::folder ? EISDIR : EINVAL);
  auto out = open_for_writing(to, {.empty = true, .regular_only = true});
  if (!out) return out.error();
  if (auto error = copy_open_file(*in, *facts, *out, keep_time)) return error;
  return out->close();
}

Status copy_file_replacing(const fs::path& from, const fs::path& to, const FileFaults* faults,
                           std::string_view temp_prefix, CopyBits bits) {
  const ReplacedBits replaced =
      bits == CopyBits::source ? ReplacedBits::ignored : ReplacedBits::kept;
  UBO_ASSIGN_OR_RETURN(auto file, AtomicFile::open(to, {.faults = faults,
                                                        .temp_prefix = temp_prefix,
                                                        .link = LinkAtTarget::replaced,
                                                        .bits = replaced}));
  if (int error = injected(faults, FileStep::write)) return error_of(FileError(error));
  auto in = open_regular_file(from);
  if (!in) return error_of(in.error());
  auto facts = in->facts();
  if (!facts) return error_of(facts.error());
  if (bits == CopyBits::source)
    if (auto error = file.file().set_mode(facts->mode)) return error_of(error);
  if (auto error = copy_open_file(*in, *facts, file.file(), /*keep_time=*/false))
    return error_of(error);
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

std::size_t remove_atomic_temporaries(const fs::path& folder,
                                      std::chrono::system_clock::time_point older_than,
                                      std::span<const std::string_view> prefixes,
                                      TemporaryNames names, Subfolders subfolders) {
  std::size_t removed = 0;
  // A list of folders still to look at rather than recursion, so that deep nesting costs
  // memory for paths only.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    auto entries = list_folder(dir);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      const fs::path path = dir / entry.name;
      if (entry.kind == FileKind::folder) {
        if (subfolders == Subfolders::included) pending.push_back(path);
        continue;
      }
      if (entry.kind != FileKind::regular || !is_atomic_temporary_name(entry.name, prefixes, names))
        continue;
      auto facts = entry_facts(path, Follow::no_links);
      if (!facts || facts->kind != FileKind::regular || facts->modified >= older_than) continue;
      if (!remove_entry(path)) ++removed;
    }
  }
  return removed;
}

void remove_earlier_runs_temporaries(const fs::path& folder,
                                     std::span<const std::string_view> prefixes,
                                     std::chrono::system_clock::time_point started) {
  remove_atomic_temporaries(folder.empty() ? fs::path(".") : folder,
                            started - leftover_stamp_margin, prefixes, TemporaryNames::listed_only,
                            Subfolders::skipped);
}

// ---------------------------------------------------------------------------------------
// Paths as text.

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// ---------------------------------------------------------------------------------------
// Paths from outside.

fs::path join_windows_path(const fs::path& base, std::string_view windows_path) {
  fs::path out = base;
  std::size_t at = 0;
  while (at <= windows_path.size()) {
    std::size_t end = windows_path.find('\\', at);
    if (end == std::string_view::npos) end = windows_path.size();
    if (end > at) out /= std::string(windows_path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

namespace {

// Calls `part` with each part of `name` that relative_inside keeps, in order; false, maybe
// after some calls, when relative_inside refuses the name.
template <class Part>
bool each_part_inside(std::string_view name, Part part) {
  if (name.empty() || name.front() == '/' || name.front() == '\\' || has_control_character(name))
    return false;
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (name.size() >= 2 && is_letter(name[0]) && name[1] == ':') return false;
  bool any = false;
  while (!name.empty()) {
    const std::size_t cut = name.find_first_of("/\\");
    const std::string_view piece = name.substr(0, cut);
    name = cut == std::string_view::npos ? std::string_view() : name.substr(cut + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return false;
    part(piece);
    any = true;
  }
  return any;
}

// Appends `part`, a name without a separator or root, to a path's text as the path's operator
// joins it: after a separator unless the text is empty or ends in one.
void append_part(std::string& text, std::string_view part) {
  if (!text.empty() && text.back() != '/') text += '/';
  text += part;
}

}  // namespace

std::string joined_path_text(const fs::path& folder, std::string_view name) {
  if constexpr (std::is_same_v<fs::path::value_type, char>) {
    std::string text;
    text.reserve(folder.native().size() + 1 + name.size());
    text = folder.native();
    append_part(text, name);
    return text;
  } else {
    return (folder / name).string();
  }
}

std::optional<fs::path> path_inside(const fs::path& folder, std::string_view name) {
  if constexpr (std::is_same_v<fs::path::value_type, char>) {
    // Joined in one text, so that the path is split into its components once rather than
    // once per part.
    std::string text;
    text.reserve(folder.native().size() + 1 + name.size());
    text = folder.native();
    if (!each_part_inside(name, [&text](std::string_view piece) { append_part(text, piece); }))
      return std::nullopt;
    return fs::path(std::move(text));
  } else {
    fs::path out;
    if (!each_part_inside(name, [&out](std::string_view piece) { out /= piece; }))
      return std::nullopt;
    return folder / out;
  }
}

std::optional<fs::path> relative_inside(std::string_view name) {
  return path_inside(fs::path(), name);
}

bool is_below(const fs::path& path, const fs::path& folder) {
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
