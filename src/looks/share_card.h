// The quiz share card: the page's bytes saved as they are into the user's Downloads folder
// under the name the page proposes, kept to ASCII letters, digits, "-", "." and "_".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/framework/app_context.h"

namespace ubo::looks {

inline constexpr std::string_view default_share_card_name = "ubo-quiz-card.png";

// The name without every other character (nothing replaced or added).
std::string sanitize_share_card_name(std::string_view name);

// The written file's path. Fails with "无法获取下载目录: {}", "无法创建下载目录: {}" or
// "写入失败: {}" (also for the names "." and "..", which name folders).
Result<std::string> share_card_save(const platform::AppContext& app, std::string_view name,
                                    const std::vector<std::uint8_t>& data);

}  // namespace ubo::looks
