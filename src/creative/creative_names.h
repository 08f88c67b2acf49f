// Where the creative sessions live in the app data directory: the session store file and
// the folder of their pictures. The backup carries both by these names.
#pragma once

#include <string_view>

namespace ubo::creative {

inline constexpr std::string_view session_store_file = "creative_sessions.json";
inline constexpr std::string_view images_folder = "creative_images";

}  // namespace ubo::creative
