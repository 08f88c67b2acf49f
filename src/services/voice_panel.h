// The voice tool's training panel: deploying the launcher's panel files and inference
// project into the bound package, and the output pump that carries a started voice process's
// output into its log file and the server log. The commands are VoiceTool's (voice_tool.h).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "platform/framework/app.h"
#include "platform/process/detached.h"

namespace ubo::services {

inline constexpr std::string_view panel_log_name = "sonvel-panel.log";
inline constexpr std::string_view version_marker_name = ".ubo-sonvel-version";
inline constexpr std::string_view gsvi_folder_name = "GPT-SoVITS-Inference";

// Answers true for a target file that the copy leaves untouched.
using KeepRule = std::function<bool(const std::filesystem::path& target)>;

// Copies the source folder's tree over the target folder (created with its parents),
// entries in ascending order of name; files the rule keeps are skipped. Fails with
// "创建 {} 失败: {}" (target folder), the listing's error text, or "复制 {} 失败: {}"
// (source file); what was copied before stays.
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                 const KeepRule& keep);

// The keep rule of the inference project copied into `gsvi`: an `api_v2.py` that already
// holds the request class, and an existing `GPT_SoVITS\configs\tts_infer.yaml`.
bool keep_existing_gsvi_file(const std::filesystem::path& gsvi,
                             const std::filesystem::path& target);

// Whether the package needs the panel files again: the marker does not read as UTF-8
// equal to `version` (white space at both ends aside) or `gptsovits_panel.py` is missing.
bool deployment_needed(const std::filesystem::path& root, std::string_view version);

// A thread body: reads the output of a started voice process to the end of its events,
// each output stream line by line, appending each line to the log file (opened for
// appending; without it the pump runs on) and pushing "[Sonvel] {line}" into the server log
// as "stdout". Lines that are not UTF-8 are dropped.
void pump_voice_output(platform::ChildEventStream& events, platform::App& app,
                       const std::filesystem::path& log);

// The log `name` in the app data directory, emptied for a fresh start's output (a failure
// to empty it is ignored); fails with the framework's text when there is no directory.
Result<std::filesystem::path> fresh_log(const platform::App& app, std::string_view name);
// Starts the never-joined pump of the child's output.
void start_voice_pump(platform::App& app, const platform::DetachedChild& child,
                      const std::filesystem::path& log);

}  // namespace ubo::services
