#include "looks_base/skin_files.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "base/fs.h"
#include "base/text.h"
#include "base/windows_names.h"
#include "platform/framework/image.h"
#include "stores/app_data.h"

namespace ubo::looks {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view png_signature = "\x89PNG\r\n\x1A\n"sv;

std::string text_of(const std::filesystem::path& path) { return base::utf8_lossy(path.string()); }

bool is_persona_id_char(char32_t c) {
  return c == U'-' || c == U'_' || base::is_unicode_alphanumeric(c);
}

}  // namespace

Result<std::filesystem::path> persona_skins_dir(const platform::AppContext& app) {
  UBO_ASSIGN_OR_RETURN(auto root, stores::resolve_app_data_dir(app));
  return root / std::string(persona_skins_folder);
}

Status check_persona_id(std::string_view id) {
  // The id names a folder of its own, so a name Windows keeps for a device ("CON", "com1")
  // is no id either.
  if (id.empty() || !base::every_code_point(id, &is_persona_id_char) ||
      !base::is_windows_safe_segment(id))
    return fail("invalid persona id: {}", id);
  return {};
}

bool has_png_signature(std::string_view bytes) { return bytes.starts_with(png_signature); }

Result<std::string> convert_to_png(std::string bytes) {
  if (has_png_signature(bytes)) {
    // Kept as it stands, so decoded only by its readers: its declared size is all there is
    // to hold it to.
    UBO_TRY(platform::check_png_declared_size(bytes));
    return bytes;
  }
  auto image = platform::decode_image(bytes, max_skin_image_bytes / 4);
  if (!image) {
    Error error = std::move(image).take_error();
    if (platform::is_image_too_large(error)) return error;
    return fail("not a PNG, JPEG or WebP image");
  }
  auto png = platform::encode_png(*image);
  if (!png) return fail("cannot re-encode as PNG: {}", png.error());
  return std::move(*png);
}

Status ensure_png_file(const std::filesystem::path& path, const base::FileFaults* faults) {
  // One whole read serves both the signature test and the conversion: a file that cannot be
  // read for the test cannot be read for the conversion either.
  auto read = base::read_whole_file(path, base::no_size_limit);
  if (!read) return fail("cannot read {}: {}", text_of(path), read.error().text());
  // A PNG is handed on as it stands, but the conversion judges it all the same: it holds a
  // kept PNG to its declared size, which one stored before the store did may exceed.
  const bool kept = has_png_signature(*read);
  auto png = convert_to_png(std::move(*read));
  if (!png) return fail("{}: {}", text_of(path), png.error());
  if (kept) return {};
  if (auto written = base::replace_file_atomically(path, *png, faults); !written)
    return fail("cannot rewrite {}: {}", text_of(path), written.error());
  std::fputs(fmt::format("[skin] {} was not a PNG, re-encoded\n", text_of(path)).c_str(), stderr);
  return {};
}

}  // namespace ubo::looks
