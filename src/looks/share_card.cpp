/*
 * Saves a card in three steps: find and create the Downloads folder, reduce the proposed name to
 * its allowed characters, replace the file of that name with the bytes.
 */
#include "looks/share_card.h"

#include "base/fs.h"

namespace ubo::looks {

std::string sanitize_share_card_name(std::string_view name) {
  std::string out;
  // Works byte by byte, so every byte of a non-ASCII UTF-8 character is dropped; "my card (1).png"
  // becomes "mycard1.png".
  for (char c : name)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_')
      out.push_back(c);
  return out;
}

Result<std::string> share_card_save(const platform::AppContext& app, std::string_view name,
                                    const std::vector<std::uint8_t>& data) {
  auto downloads = app.path().download_dir();
  if (!downloads) return fail("无法获取下载目录: {}", downloads.error());
  if (auto error = base::create_folders(*downloads))
    return fail("无法创建下载目录: {}", error.text());
  std::string file = sanitize_share_card_name(name);
  // A name written wholly in other characters ends up empty and would leave only the folder as the
  // path.
  if (file.empty()) file = default_share_card_name;
  const auto path = *downloads / file;
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto written = base::replace_file_atomically(path, bytes); !written)
    return fail("写入失败: {}", written.error());
  return base::path_text(path);
}

}  // namespace ubo::looks
