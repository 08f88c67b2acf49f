// The friend look store as its readers find it: <app data>\friend_looks holds one folder per
// imported look, named by the look's appearance id (ten digits or lower-case letters a to
// f), with the look's pictures as <game>\<file> inside. Folders with other names are never
// taken for a look. The look placement and the Minecraft companion sync read it here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/framework/app_context.h"

namespace ubo::looks {

inline constexpr std::string_view friend_looks_folder = "friend_looks";

// Exactly ten bytes, each "0"-"9" or "a"-"f"; else "invalid appearance id: {id}".
Status check_appearance_id(std::string_view id);

// <app data>\friend_looks, resolved afresh and not created ("cannot resolve app data dir:
// {}").
Result<std::filesystem::path> friend_looks_dir(const platform::AppContext& app);

struct FriendLookFile {
  std::string appearance_id;
  std::filesystem::path path;
};

// (name, <entry>\<game>\<file>) when the entry's name (as text, ill-formed parts as U+FFFD)
// is an appearance id and that path is a regular file; none otherwise.
std::optional<FriendLookFile> friend_look_skin_file(const std::filesystem::path& entry,
                                                    std::string_view game, std::string_view file);

// The friend looks that have <game>\<file>, in the store's listing order (by name); empty
// when the store cannot be resolved or listed.
std::vector<FriendLookFile> list_friend_look_files(const platform::AppContext& app,
                                                   std::string_view game, std::string_view file);

}  // namespace ubo::looks
