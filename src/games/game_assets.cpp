/*
 * Turns an asset path into a relative one, reads the file it names below a game's Content folder,
 * and writes sprite sheets below Downloads. read_content_asset joins its path without checking it,
 * so the path has to come from content_asset_relative first. Failures come back as texts in the
 * Result.
 */
#include "games/game_assets.h"

#include <fmt/format.h>

#include <cerrno>

#include "base/fs.h"

namespace ubo::games {

Result<Folder> content_asset_relative(std::string_view asset_path) {
  auto relative = base::relative_inside(asset_path);
  if (!relative) return fail("invalid asset path: {}", asset_path);
  return *relative;
}

Result<std::vector<std::uint8_t>> read_content_asset(const Folder& game, const Folder& relative) {
  Folder file = game / "Content" / relative;
  // The search starts at index 1, so a leading dot does not count: ".tiles" becomes ".tiles.xnb",
  // while "a.png" and "a." stay as they are.
  if (file.filename().string().find('.', 1) == std::string::npos) file += ".xnb";
  auto bytes = base::read_whole_file(file, base::no_size_limit);
  if (!bytes) return fail("读取资源失败 {}: {}", base::path_text(file), bytes.error().text());
  const std::string& data = *bytes;
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

Result<std::string> save_sprite_sheet(const Result<Folder>& downloads, const SpriteSheetFile& to,
                                      const std::vector<std::uint8_t>& data) {
  if (!downloads) return fail("无法获取下载目录: {}", downloads.error());
  const Folder folder = to.folder.empty() ? *downloads : *downloads / std::string(to.folder);
  if (auto error = base::create_folders(folder))
    return Error{fmt::format(fmt::runtime(to.folder_failed), error.text())};
  const Folder file = folder / std::string(to.file);
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto written = base::replace_file_atomically(file, bytes); !written)
    return fail("写入失败: {}", written.error());
  return base::path_text(file);
}

}  // namespace ubo::games
