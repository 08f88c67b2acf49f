// The persona skin files as every reader of them needs them: the store's folder
// (<app data>\persona_skins\<personaId>\<game>\<slot file>), the persona-id check that lets
// an id stand as one folder name, and the conversion of any accepted picture (PNG, JPEG,
// WebP, told apart by their leading bytes) to PNG, in memory or in place in a stored file.
// The skin commands and the Minecraft companion sync share these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/framework/app_context.h"

namespace ubo::base {
struct FileFaults;
}

namespace ubo::looks {

inline constexpr std::string_view persona_skins_folder = "persona_skins";

// The most memory a picture may need once decoded (width x height x 4 bytes): 512 MiB.
inline constexpr std::uint64_t max_skin_image_bytes = std::uint64_t{512} << 20;

// <app data>\persona_skins, resolved afresh and not created ("cannot resolve app data dir:
// {}").
Result<std::filesystem::path> persona_skins_dir(const platform::AppContext& app);

// A non-empty id of letters and digits in the Unicode sense, "-" and "_" only, and not a name
// Windows keeps for a device; else "invalid persona id: {id}".
Status check_persona_id(std::string_view id);

// Whether the bytes begin with the eight bytes of the PNG signature (nothing else is looked
// at).
bool has_png_signature(std::string_view bytes);

// Bytes with the PNG signature as they are (not decoded); a JPEG or WebP decoded within the
// memory cap and encoded as a PNG of 8-bit RGBA of the same size. Fails with "image too
// large ({w}x{h})" (a header, a kept PNG's IHDR included, that declares more than 4096
// pixels a side; the callers put the picture's name before it), "not a PNG, JPEG or WebP
// image" (any other content, a damaged picture, one over the cap) or "cannot re-encode as
// PNG: {}".
Result<std::string> convert_to_png(std::string bytes);

// Leaves a PNG file alone; turns any other accepted picture into a PNG in place (through a
// temporary file renamed over it, so a failure leaves the file as it was) and writes
// "[skin] {path} was not a PNG, re-encoded" to standard error. Fails with "cannot read {}:
// {}", "{path}: {conversion error}" or "cannot rewrite {}: {}"; a PNG whose header declares
// more than 4096 pixels a side (stored before the store held skins to it) fails with
// "{path}: image too large ({w}x{h})", so that it is handed on to no game and no pack. Only a
// regular file is read. `faults` (tests) reach the rewrite.
Status ensure_png_file(const std::filesystem::path& path, const base::FileFaults* faults = nullptr);

}  // namespace ubo::looks
