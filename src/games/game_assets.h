// What the sprite tools of the games share: the game's own asset files below its Content
// folder, read for the pages, and a sprite sheet from the pages written into the user's
// Downloads folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "games/steam.h"

namespace ubo::games {

// The path that `asset_path` names below Content, "/" and "\" both separating; refused with
// "invalid asset path: {asset_path}" when it is absolute, carries a drive or root, climbs
// out through ".." or names Content itself.
Result<Folder> content_asset_relative(std::string_view asset_path);

// The bytes of <game>\Content\<relative>, with ".xnb" added when its last name has no
// extension (no dot, or only a leading one; a trailing dot is an empty extension). A file
// that is missing or no regular file fails with "读取资源失败 {file}: {error}", without
// being opened when it is a FIFO or device.
Result<std::vector<std::uint8_t>> read_content_asset(const Folder& game, const Folder& relative);

// Where a game's sprite sheet goes: <Downloads>\<folder>\<file> (`folder` empty: the
// Downloads folder itself), and the template of the text when that folder cannot be made.
struct SpriteSheetFile {
  std::string_view folder;
  std::string_view file;
  std::string_view folder_failed;  // "...: {}" with the system's text
};

// Writes `data` unchecked over the file, making its folder first; answers the file's path.
// "无法获取下载目录: {}" when the framework gave no Downloads folder, "写入失败: {}" when the
// file cannot be written.
Result<std::string> save_sprite_sheet(const Result<Folder>& downloads, const SpriteSheetFile& to,
                                      const std::vector<std::uint8_t>& data);

}  // namespace ubo::games
