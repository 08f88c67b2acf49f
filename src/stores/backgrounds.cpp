#include "stores/backgrounds.h"

#include <sys/stat.h>
#include <unistd.h>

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

// Whether anything is at the path. Only "not found" counts as nothing; any other failure
// to look is an error with the system's text.
Result<bool> lookup(const fs::path& path, bool follow_links) {
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc == 0) return true;
  if (errno == ENOENT) return false;
  return Error{base::os_error_text(errno)};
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

// "bg_{seconds}.{ext}", or with "_1", "_2", ... before the extension while that name is
// taken, so a second pick within the same second keeps the first copy.
Result<std::string> free_image_name(const fs::path& dir, std::int64_t seconds,
                                    std::string_view ext) {
  for (unsigned n = 0;; ++n) {
    std::string name = n == 0 ? fmt::format("bg_{}.{}", seconds, ext)
                              : fmt::format("bg_{}_{}.{}", seconds, n, ext);
    UBO_ASSIGN_OR_RETURN(auto taken, lookup(dir / name, false));
    if (!taken) return name;
  }
}

// The full path of an image that is in the folder, after the name check.
Result<fs::path> image_path(const platform::App& app, std::string_view filename) {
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
  auto there = lookup(path, true);
  if (!there || !*there) return fail("background image not found");
  return path;
}

}  // namespace

Result<fs::path> appearance_bg_dir(const platform::App& app) {
  return ensure_app_data_folder(app, "appearance_bg", "bg dir");
}

Result<std::string> appearance_set_background(const platform::App& app,
                                              std::string_view source_path,
                                              std::int64_t now_seconds) {
  const fs::path source{std::string(source_path)};
  // A source that cannot be looked at for another reason fails at the copy with the
  // system's text.
  auto there = lookup(source, true);
  if (there && !*there) return fail("source file does not exist");

  auto ext = extension_of(source_path);
  std::string lower = ext ? base::to_lower_full(*ext) : std::string("jpg");
  bool supported = false;
  for (auto known : image_extensions) supported = supported || known == lower;
  if (!supported) return fail("unsupported image format: {}", lower);

  UBO_ASSIGN_OR_RETURN(auto dir, appearance_bg_dir(app));
  auto bytes = base::read_file_if_exists(source);
  if (!bytes) return fail("copy background image: {}", bytes.error());
  if (!*bytes) return fail("source file does not exist");
  auto name = free_image_name(dir, now_seconds, lower);
  if (!name) return fail("copy background image: {}", name.error());
  auto written = base::replace_file_atomically(dir / *name, **bytes, app.file_faults());
  if (!written) return fail("copy background image: {}", written.error());
  return name;
}

Result<std::string> appearance_bg_path(const platform::App& app, std::string_view filename) {
  UBO_ASSIGN_OR_RETURN(auto path, image_path(app, filename));
  return base::utf8_lossy(path.string());
}

Result<std::string> appearance_bg_bytes(const platform::App& app, std::string_view filename) {
  UBO_ASSIGN_OR_RETURN(auto path, image_path(app, filename));
  auto bytes = base::read_file_if_exists(path);
  if (!bytes) return fail("read background image: {}", bytes.error());
  if (!*bytes) return fail("read background image: {}", base::os_error_text(ENOENT));
  return std::move(**bytes);
}

Status appearance_clear_background(const platform::App& app, std::string_view filename) {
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
  auto there = lookup(path, false);
  if (there && !*there) return {};
  // unlink, not a general remove: a folder of that name is never taken away.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail("remove background image: {}", base::os_error_text(errno));
  return {};
}

}  // namespace ubo::stores
