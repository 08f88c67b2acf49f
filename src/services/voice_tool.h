// The voice tool: drives a GPT-SoVITS portable package that the user unpacked somewhere.
// This module holds what the panel (voice_panel.h) and the speech API (voice_api.h) stand
// on: the store `sonvel.json` (the bound package folder and the pid of the panel started
// last), the tests that make a folder a usable package, binding (`snv_bind`), the state
// answer of every voice tool command (`snv_get_state`), and whether this run started the
// panel and the API, which decides what the exit confirmation and the exit clean-up stop.
//
// The package keeps its Windows layout (`runtime\python.exe`, `GPT_SoVITS`, ...); those
// paths are built with `package_path` from their Windows form.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/result.h"
#include "platform/framework/app.h"
#include "platform/process/console_tools.h"

namespace ubo::services {

// The panel's ports (the panel and its helper) and the API's port. The panel itself is on
// `voice_panel_port` (ports.h).
inline constexpr std::uint16_t voice_panel_helper_port = 9882;
inline constexpr std::uint16_t voice_api_port = 9881;

// Set when the panel (port 9877) was started in this run, cleared when it is stopped.
inline std::atomic<bool> VOICE_PANEL_STARTED{false};
// Set when the speech API (port 9881) was started in this run, cleared when it is stopped.
inline std::atomic<bool> VOICE_API_STARTED{false};

inline constexpr std::string_view snv_store_name = "sonvel.json";

// `sonvel.json`: { "root": text or null, "pid": u32 or null }.
struct SnvStore {
  std::optional<std::string> root;
  std::optional<std::uint32_t> pid;
  bool operator==(const SnvStore&) const = default;
};
const json::Record<SnvStore>& json_record(const SnvStore*);

// The answer of every voice tool command: {root, valid, panelRunning, deployRunning}.
struct SnvState {
  std::optional<std::string> root;
  bool valid = false;
  bool panel_running = false;
  bool deploy_running = false;
  bool operator==(const SnvState&) const = default;
};
const json::Record<SnvState>& json_record(const SnvState*);

// `base` joined with a path written in Windows form ("runtime\python.exe"), one component
// per part between backslashes: the package's name for base::join_windows_path.
inline std::filesystem::path package_path(const std::filesystem::path& base,
                                          std::string_view windows_path) {
  return base::join_windows_path(base, windows_path);
}

// `sonvel.json` in the app data directory, which is created first. Fails with
// "无法获取数据目录: {}" or "无法创建数据目录: {}".
Result<std::filesystem::path> snv_store_path(const platform::App& app);
// Never fails: every failure (no directory, no file, not UTF-8, not a store) reads as the
// empty store.
SnvStore load_snv_store(const platform::App& app);
// Replaces the file atomically; fails with the path errors or "写入 sonvel.json 失败: {}".
Status save_snv_store(const platform::App& app, const SnvStore& store);

// `runtime\python.exe` is a file and `GPT_SoVITS` a folder (links followed).
bool is_package_root(const std::filesystem::path& folder);
// Refuses a package newer than the supported release (it holds `tools\portable_runtime.py`).
Status check_package_version(const std::filesystem::path& folder);
// The file reads as UTF-8 and contains "ST_TTS_Request".
bool api_script_has_request_class(const std::filesystem::path& path);
// The first package at or below `folder`, depth first, down to `depth` levels. Entries are
// visited in ascending order of name, so the answer does not depend on the file system's
// listing order.
std::optional<std::filesystem::path> find_package_root(const std::filesystem::path& folder,
                                                       int depth);

// The bound package folder, which must still be a package: fails with "尚未绑定整合包目录"
// or "绑定的目录已失效，请重新选择整合包目录".
Result<std::filesystem::path> bound_package_root(const platform::App& app);

// The commands.
Result<SnvState> snv_bind(const platform::App& app, const std::string& path);
SnvState snv_get_state(const platform::App& app);

// Ends the Python process listening on a local port (kill_python_on_port with the seams).
using PortKiller = std::function<void(std::uint16_t port)>;

// What the panel and API commands are built with. The development base is given only by
// development builds: the folder that holds `panel` and `gsvi` when the resource folder
// lacks them. A release build leaves it empty and never runs code from a path fixed at
// build time.
struct VoiceToolConfig {
  std::string version;  // the launcher's own version text, the deployment marker
  std::optional<std::filesystem::path> dev_resource_base;
  platform::ConsoleRunner run = platform::run_console_tool;
  std::function<void(std::uint32_t pid)> kill;  // default: kill_pid
};

// The panel and API commands. Every answer is a freshly computed SnvState.
class VoiceTool {
 public:
  explicit VoiceTool(VoiceToolConfig config);

  // "sonvel/{name}" of the resource folder when it exists, else of the development base;
  // fails when `probe` is not in the folder found.
  Result<std::filesystem::path> locate_sonvel_resource(const platform::App& app,
                                                       std::string_view name,
                                                       std::string_view probe) const;
  // Copies the panel files and the inference project into the package, then writes the
  // version marker.
  Status deploy_panel_files(const platform::App& app, const std::filesystem::path& root,
                            std::string_view version) const;

  Result<SnvState> snv_start(platform::App& app) const;
  Result<SnvState> snv_stop(platform::App& app) const;
  Result<SnvState> snv_start_api(platform::App& app) const;
  SnvState snv_stop_api(platform::App& app) const;
  // Stops what this run started, then asks the application to exit with code 0.
  void snv_exit_confirmed(platform::App& app) const;
  // The panel's ports 9877 and 9882 when this run started the panel, then the API's 9881
  // when this run started the API. The flags stay as they are.
  void stop_voice_tool_processes() const;

  void kill_python_on_port(std::uint16_t port) const;

 private:
  VoiceToolConfig config_;
};

}  // namespace ubo::services
