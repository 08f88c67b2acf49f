#include "stores/backgrounds.h"

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/text.h"
#include "stores/app_data.h"

namespace ubo::stores {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> image_extensions{"jpg", "jpeg", "png", "webp", "bmp"};

// The largest picture that is copied in: 50 MiB.
constexpr std::int64_t max_image_bytes = 52428800;

// Whether anything is at the path. Only "not found" counts as nothing; any other failure
// to look is an error with the system's text.
Result<bool> lookup(const fs::path& path, base::Follow follow) {
  auto facts = base::entry_facts(path, follow);
  if (facts) return true;
  if (facts.error().not_found()) return false;
  return Error{facts.error().text()};
}

enum class NameCheck { ok, empty, invalid };

// A name that passes names an entry directly inside the folder: no separator, no parent
// step, no drive or stream colon, not the folder itself, and no NUL byte that the system
// would cut the name at.
NameCheck check_name(std::string_view name) {
  if (name.empty()) return NameCheck::empty;
  if (!base::is_plain_name(name)) return NameCheck::invalid;
  if (name == "." || name.find('\0') != std::string_view::npos) return NameCheck::invalid;
  return NameCheck::ok;
}

// The text after the last "." of the final component; none when the component has no
// ".", or only a leading one (".hidden").
std::optional<std::string_view> extension_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  auto ext = name.substr(dot + 1);
  if (!base::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

Error copy_failed(std::string_view reason) { return fail("copy background image: {}", reason); }

// The picture's bytes, read through one open file: opened without blocking, so that a pipe
// or a device never holds the read, and judged by what that file is (a regular file of at
// most 50 MiB, also while it grows), so nothing can be swapped in between the look and the
// read. Every refusal is the copy's: a folder with the system's text, a pipe or a device, and
// a file past the limit, with their own.
Result<std::string> read_picture(const fs::path& source) {
  auto bytes = base::read_whole_file(source, max_image_bytes);
  if (bytes) return std::move(*bytes);
  const base::FileError error = bytes.error();
  if (error.not_found()) return fail("source file does not exist");
  if (error == base::FileError(EINVAL)) return copy_failed("not a regular file");
  if (error == base::FileError(EFBIG))
    return copy_failed(fmt::format("larger than {} bytes", max_image_bytes));
  return copy_failed(error.text());
}

// Takes "bg_{seconds}.{ext}", or with "_1", "_2", ... before the extension while that name
// is taken, by creating it empty where nothing may stand yet: a second pick within the same
// second, even one that runs at the same time, keeps the first copy.
Result<std::string> reserve_image_name(const fs::path& dir, std::int64_t seconds,
                                       std::string_view ext, const base::FileFaults* faults) {
  for (unsigned n = 0;; ++n) {
    std::string name = n == 0 ? fmt::format("bg_{}.{}", seconds, ext)
                              : fmt::format("bg_{}_{}.{}", seconds, n, ext);
    UBO_ASSIGN_OR_RETURN(auto made, base::create_exclusive(dir / name, faults));
    if (!made) continue;
    UBO_TRY(made->keep(base::Sync::skip));
    return name;
  }
}

// The full path of an image that is in the folder, after the name check.
Result<fs::path> image_path(const platform::AppContext& app, std::string_view filename) {
  switch (check_name(filename)) {
    case NameCheck::empty:
      return fail("no filename");
    case NameCheck::invalid:
      return fail("invalid filename");
    case NameCheck::ok:
      break;
  }
  UBO_ASSIGN_OR_RETURN(auto dir, appearance_bg_dir(app));
  fs::path path = dir / std::string(filename);
  auto there = lookup(path, base::Follow::links);
  if (!there || !*there) return fail("background image not found");
  return path;
}

}  // namespace

Result<fs::path> appearance_bg_dir(const platform::AppContext& app) {
  return ensure_app_data_folder(app, "appearance_bg", "bg dir");
}

Result<std::string> appearance_set_background(const platform::AppContext& app,
                                              std::string_view source_path,
                                              std::int64_t now_seconds) {
  const fs::path source{std::string(source_path)};
  // A source that cannot be looked at for another reason fails at the copy with the
  // system's text.
  auto there = lookup(source, base::Follow::links);
  if (there && !*there) return fail("source file does not exist");

  // Only a picture's name is taken: a file without an extension (a key, a system file)
  // is refused.
  auto ext = extension_of(source_path);
  if (!ext) return copy_failed("not an image");
  std::string lower = base::to_lower_full(*ext);
  bool supported = false;
  for (auto known : image_extensions) supported = supported || known == lower;
  if (!supported) return fail("unsupported image format: {}", lower);

  UBO_ASSIGN_OR_RETURN(auto dir, appearance_bg_dir(app));
  UBO_ASSIGN_OR_RETURN(auto bytes, read_picture(source));
  auto name = reserve_image_name(dir, now_seconds, lower, app.file_faults());
  if (!name) return copy_failed(name.error());
  auto written = base::replace_file_atomically(dir / *name, bytes, app.file_faults());
  if (!written) {
    (void)base::remove_entry(dir / *name);
    return copy_failed(written.error());
  }
  return name;
}

Result<std::string> appearance_bg_path(const platform::AppContext& app, std::string_view filename) {
  UBO_ASSIGN_OR_RETURN(auto path, image_path(app, filename));
  return base::utf8_lossy(path.string());
}

Result<std::string> appearance_bg_bytes(const platform::AppContext& app,
                                        std::string_view filename) {
  UBO_ASSIGN_OR_RETURN(auto path, image_path(app, filename));
  // The bytes of the folder's own entries only: a link that leads out of it is not followed,
  // as the asset protocol does not follow it either.
  const auto resolved = base::canonical_path(path);
  const auto folder = resolved ? base::canonical_path(path.parent_path()) : resolved;
  if (!folder || resolved->parent_path() != *folder) return fail("background image not found");
  // Only a regular file: a FIFO put into the folder must not hold up the main thread.
  auto bytes = base::read_whole_file(*resolved, base::no_size_limit);
  if (!bytes) return fail("read background image: {}", bytes.error().text());
  return std::move(*bytes);
}

Status appearance_clear_background(const platform::AppContext& app, std::string_view filename) {
  switch (check_name(filename)) {
    case NameCheck::empty:
      return {};
    case NameCheck::invalid:
      return fail("invalid filename");
    case NameCheck::ok:
      break;
  }
  UBO_ASSIGN_OR_RETURN(auto dir, appearance_bg_dir(app));
  fs::path path = dir / std::string(filename);
  auto there = lookup(path, base::Follow::no_links);
  if (there && !*there) return {};
  // A removal of the entry, not a general remove: a folder of that name is never taken away.
  if (auto error = base::remove_entry(path); error && !error.not_found())
    return fail("remove background image: {}", error.text());
  return {};
}

}  // namespace ubo::stores
