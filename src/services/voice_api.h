// The voice tool's speech API: which deployment it runs from (`panel_state.json`, written
// by the panel), and the environment it runs in. The commands are VoiceTool's
// (voice_tool.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace ubo::services {

inline constexpr std::string_view api_log_name = "sonvel-api.log";
inline constexpr std::string_view panel_state_name = "panel_state.json";

// `panel_state.json` in the package: { "gsvi_path": text or null }.
struct PanelState {
  std::optional<std::string> gsvi_path;
};
const json::Record<PanelState>& json_record(const PanelState*);

// The deployment folder that `panel_state.json` of the package names, used as written, or
// the sentence that sends the user to the panel's deployment page.
Result<std::filesystem::path> deployment_folder(const std::filesystem::path& root);

// PATH, PYTHONPATH, PYTHONUNBUFFERED and PYTHONUTF8 for the API run from `gsvi`;
// `launcher_path` is the launcher's PATH (none when unset). Lists use the platform's
// separator; an empty launcher PATH adds no entry.
std::vector<std::pair<std::string, std::string>> api_environment(
    const std::filesystem::path& gsvi, const std::optional<std::string>& launcher_path);

}  // namespace ubo::services
