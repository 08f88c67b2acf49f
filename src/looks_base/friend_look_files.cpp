/*
 * Finds the pictures of imported looks by walking the store folder. list_friend_look_files goes
 * through the entries and lets friend_look_skin_file judge each one, name first and then file.
 * Whatever does not fit is passed over silently, so callers get a shorter or empty list rather
 * than an error.
 */
#include "looks_base/friend_look_files.h"

#include "base/fs.h"
#include "base/text.h"
#include "stores/app_data.h"

namespace ubo::looks {

// Case and length both count: "0a1b2c3d4e" passes, while "0A1B2C3D4E" and the nine-byte
// "0a1b2c3d4" fail.
Status check_appearance_id(std::string_view id) {
  bool valid = id.size() == 10;
  for (char c : id) valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!valid) return fail("invalid appearance id: {}", id);
  return {};
}

Result<std::filesystem::path> friend_looks_dir(const platform::AppContext& app) {
  UBO_ASSIGN_OR_RETURN(auto root, stores::resolve_app_data_dir(app));
  return root / std::string(friend_looks_folder);
}

std::optional<FriendLookFile> friend_look_skin_file(const std::filesystem::path& entry,
                                                    std::string_view game, std::string_view file) {
  // An ill-formed name gains U+FFFD here and so can never pass the check, which allows ASCII only.
  std::string name = base::utf8_lossy(entry.filename().string());
  if (!check_appearance_id(name)) return std::nullopt;
  std::filesystem::path path = entry / std::string(game) / std::string(file);
  if (!base::is_file(path)) return std::nullopt;
  return FriendLookFile{std::move(name), std::move(path)};
}

std::vector<FriendLookFile> list_friend_look_files(const platform::AppContext& app,
                                                   std::string_view game, std::string_view file) {
  std::vector<FriendLookFile> out;
  auto dir = friend_looks_dir(app);
  if (!dir) return out;
  auto entries = base::sorted_folder_entries(*dir);
  if (!entries) return out;
  for (const auto& entry : *entries)
    if (auto found = friend_look_skin_file(entry, game, file)) out.push_back(std::move(*found));
  return out;
}

}  // namespace ubo::looks
