/*
 * Runs the speech API out of the deployment folder that the panel recorded in the package. A start
 * goes from the bound package root to its panel state, checks the files found there, builds the
 * search paths, spawns a detached child and hands its output to the voice pump. The port tells
 * whether the API is running, while VOICE_API_STARTED records a start made here and decides
 * whether leaving the program ends the process.
 */
#include "services/voice_api.h"

#include <system_error>

#include "base/fs.h"
#include "base/text.h"
#include "platform/system/environment.h"
#include "services/ports.h"
#include "services/voice_panel.h"
#include "services/voice_tool.h"

namespace ubo::services {

namespace fs = std::filesystem;

namespace {

// The platform's separator of path lists (PATH, PYTHONPATH).
constexpr std::string_view path_list_separator = ":";

using base::is_file;

// The separator depends on whether anything has been written yet, so empty leading parts leave no
// trace: {"a", "b"} gives "a:b" and {"", "a"} gives "a".
std::string join_list(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += path_list_separator;
    out += part;
  }
  return out;
}

}  // namespace

const json::Record<PanelState>& json_record(const PanelState*) {
  static const auto record = [] {
    json::Record<PanelState> r("PanelState");
    r.optional("gsvi_path", &PanelState::gsvi_path, json::Absent::write_null);
    return r;
  }();
  return record;
}

Result<fs::path> deployment_folder(const fs::path& root) {
  auto text = base::read_file_if_exists(root / std::string(panel_state_name));
  if (!text || !*text || !base::is_valid_utf8(**text))
    return fail("尚未完成部署：请先启动训练面板，在「部署」页完成部署");
  // Text that does not decode, a null path and a blank path share one answer. Trimming serves this
  // test alone; the path returned keeps its white space.
  auto state = json::decode_text<PanelState>(**text);
  if (!state || !state->gsvi_path || base::trim_unicode(*state->gsvi_path).empty())
    return fail("尚未配置部署目录：请先启动训练面板，在「部署」页完成部署");
  return fs::path(*state->gsvi_path);
}

std::vector<std::pair<std::string, std::string>> api_environment(
    const fs::path& gsvi, const std::optional<std::string>& launcher_path) {
  // The package's runtime folder comes first, so a program looked up by name is found there before
  // the launcher's PATH is searched. A launcher PATH that is not UTF-8 is left out, and the
  // runtime folder then stands alone.
  std::vector<std::string> path_parts{package_path(gsvi, "runtime").string()};
  if (launcher_path && !launcher_path->empty() && base::is_valid_utf8(*launcher_path))
    path_parts.push_back(*launcher_path);
  std::vector<std::string> python_parts{gsvi.string(), package_path(gsvi, "GPT_SoVITS").string()};
  // The containing folder of the folder itself, also when its text ends in "/" or "/.".
  fs::path folder = gsvi;
  // For "/a/b/" the last component is empty and for "/a/b/." it is ".", so each steps up once to
  // "/a/b", whose parent "/a" is the one wanted. The comparison with its own parent stops the loop
  // at "/", which would otherwise repeat forever.
  while ((folder.filename().empty() || folder.filename() == ".") && folder.has_parent_path() &&
         folder.parent_path() != folder)
    folder = folder.parent_path();
  fs::path parent = folder.parent_path();
  // A relative path of one component has an empty parent and "/" is its own parent; neither adds
  // an entry.
  if (!parent.empty() && parent != folder) python_parts.push_back(parent.string());
  return {
      {"PATH", join_list(path_parts)},
      {"PYTHONPATH", join_list(python_parts)},
      {"PYTHONUNBUFFERED", "1"},
      {"PYTHONUTF8", "1"},
  };
}

Result<SnvState> VoiceTool::snv_start_api(platform::App& app) const {
  // A port that already answers counts as a running API, whoever started it: nothing is spawned
  // and VOICE_API_STARTED keeps its value.
  if (probe_local_port(voice_api_port)) return snv_get_state(app);
  UBO_ASSIGN_OR_RETURN(auto root, bound_package_root(app));
  UBO_ASSIGN_OR_RETURN(auto gsvi, deployment_folder(root));
  fs::path script = package_path(gsvi, "api_v2.py");
  fs::path python = package_path(gsvi, "runtime\\python.exe");
  if (!is_file(script) || !is_file(python))
    return fail(
        "部署目录不完整（缺少 api_v2.py 或 "
        "runtime\\python.exe），请回到训练面板的「部署」页完成环境准备");
  // The existence test above has to come first, because this check also answers false for a
  // missing script and would then give the user the wrong advice.
  if (!api_script_has_request_class(script))
    return fail("尚未部署声线模型：请启动训练面板，在「部署」页点「一键部署模型」");
  // The log is emptied before the child exists, since the pump appends to it; a failure here
  // leaves no process behind.
  UBO_ASSIGN_OR_RETURN(auto log, fresh_log(app, api_log_name));

  platform::DetachedSpec spec;
  spec.program = python;
  spec.args = {"api_v2.py", "-a", "127.0.0.1", "-p", std::to_string(voice_api_port)};
  spec.env_set = api_environment(gsvi, platform::env_var("PATH"));
  spec.cwd = gsvi;
  auto child = platform::spawn_detached(spec);
  if (!child) return fail("启动 API 失败: {}", child.error());
  // Set only after a successful spawn, because stop_voice_tool_processes relies on it when the
  // program exits.
  VOICE_API_STARTED = true;
  start_voice_pump(app, *child, log);
  return snv_get_state(app);
}

SnvState VoiceTool::snv_stop_api(platform::App& app) const {
  kill_python_on_port(voice_api_port);
  VOICE_API_STARTED = false;
  return snv_get_state(app);
}

// Goes by the flags and not by the ports, so a voice process found already running, with no start
// made here, survives the exit. The panel has two ports to clear, the API one.
void VoiceTool::stop_voice_tool_processes() const {
  if (VOICE_PANEL_STARTED) {
    kill_python_on_port(voice_panel_port);
    kill_python_on_port(voice_panel_helper_port);
  }
  if (VOICE_API_STARTED) kill_python_on_port(voice_api_port);
}

void VoiceTool::snv_exit_confirmed(platform::App& app) const {
  // The processes are detached and would outlive the launcher, so they are ended before the exit
  // is requested.
  stop_voice_tool_processes();
  app.request_exit(0);
}

}  // namespace ubo::services
