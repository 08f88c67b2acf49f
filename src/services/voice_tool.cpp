/*
 * Keeps the voice tool's small JSON store, which holds the bound package folder and the panel's
 * pid, and answers questions about that package. Binding searches the chosen folder for a package,
 * checks its version and saves its path; later commands go back through the store and test the
 * folder again. Nothing is cached between calls: the state is worked out afresh from the store,
 * the disk and the two ports.
 */
#include "services/voice_tool.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "services/ports.h"

namespace ubo::services {

namespace fs = std::filesystem;

// The pointer argument only selects the overload and is never read. The record is built on the
// first call and shared by later ones.
const json::Record<SnvStore>& json_record(const SnvStore*) {
  static const auto record = [] {
    json::Record<SnvStore> r("SnvStore");
    r.optional("root", &SnvStore::root, json::Absent::write_null);
    r.optional("pid", &SnvStore::pid, json::Absent::write_null);
    return r;
  }();
  return record;
}

const json::Record<SnvState>& json_record(const SnvState*) {
  static const auto record = [] {
    json::Record<SnvState> r("SnvState");
    r.optional("root", &SnvState::root, json::Absent::write_null);
    // The three flags are required, while a missing root is written as null, so the pages find all
    // four keys each time.
    r.required("valid", &SnvState::valid);
    r.required("panelRunning", &SnvState::panel_running);
    r.required("deployRunning", &SnvState::deploy_running);
    return r;
  }();
  return record;
}

// The folder is created here, for reading as well as for writing, so a first save finds it in
// place.
Result<fs::path> snv_store_path(const platform::App& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return fail("无法获取数据目录: {}", dir.error());
  if (auto error = base::create_folders(*dir)) return fail("无法创建数据目录: {}", error.text());
  return *dir / std::string(snv_store_name);
}

// Never fails: a missing, unreadable or malformed store gives the empty one, which callers see as
// no bound package and no saved pid.
SnvStore load_snv_store(const platform::App& app) {
  auto path = snv_store_path(app);
  if (!path) return {};
  auto text = base::read_file_if_exists(*path);
  if (!text || !*text || !base::is_valid_utf8(**text)) return {};
  auto store = json::decode_text<SnvStore>(**text);
  return store ? *store : SnvStore{};
}

Status save_snv_store(const platform::App& app, const SnvStore& store) {
  UBO_ASSIGN_OR_RETURN(auto path, snv_store_path(app));
  // The replacement is atomic, so a reader gets either the old store or the new one, not a part of
  // it.
  auto written = base::replace_file_atomically(path, json::encode_pretty(store), app.file_faults());
  if (!written) return fail("写入 {} 失败: {}", snv_store_name, written.error());
  return {};
}

namespace {

using base::is_file;
using base::is_folder;

// The folder's entries that are folders (links followed), in ascending order of name.
// Entries that cannot be read are skipped; an unlistable folder has none.
std::vector<fs::path> sub_folders(const fs::path& folder) {
  std::vector<fs::path> out;
  if (auto entries = base::sorted_folder_entries(folder))
    for (const fs::path& entry : *entries)
      if (is_folder(entry)) out.push_back(entry);
  return out;
}

}  // namespace

// Both parts are required: the bundled interpreter alone, or the project folder alone, does not
// make a package.
bool is_package_root(const fs::path& folder) {
  return is_file(package_path(folder, "runtime\\python.exe")) &&
         is_folder(package_path(folder, "GPT_SoVITS"));
}

Status check_package_version(const fs::path& folder) {
  // The presence of this one file is the sign of a newer package; no version number is read.
  if (is_file(package_path(folder, "tools\\portable_runtime.py")))
    return fail(
        "训练面板只支持 v2pro-20250604，这个整合包是更新的版本（比如 2026 年 10 月的 V5）。请下载 "
        "v2pro-20250604，解压后重新选择目录");
  return {};
}

// A plain text search, so the name counts wherever it stands in the file. An unreadable script
// answers false, which makes the deployment replace it and snv_start_api refuse it.
bool api_script_has_request_class(const fs::path& path) {
  auto text = base::read_file_if_exists(path);
  if (!text || !*text || !base::is_valid_utf8(**text)) return false;
  return (*text)->find("ST_TTS_Request") != std::string::npos;
}

// The folder itself is tried first, then each branch to its full depth before the next. With depth
// 3 the search reaches three levels below the start. If both "a/x" and "b" are packages, "a/x" is
// found, since "a" is finished before "b" is looked at.
std::optional<fs::path> find_package_root(const fs::path& folder, int depth) {
  if (is_package_root(folder)) return folder;
  if (depth <= 0) return std::nullopt;
  for (const auto& sub : sub_folders(folder))
    if (auto found = find_package_root(sub, depth - 1)) return found;
  return std::nullopt;
}

Result<SnvState> snv_bind(const platform::App& app, const std::string& path) {
  auto root = find_package_root(fs::path(path), 3);
  if (!root)
    return fail(
        "所选目录不是有效的 GPT-SoVITS 整合包（未找到 runtime\\python.exe 与 "
        "GPT_SoVITS\\）。请确认已下载并解压官方 v2pro-20250604 整合包");
  // Checked before anything is saved, so a refused package leaves the earlier binding in force.
  UBO_TRY(check_package_version(*root));
  SnvStore store = load_snv_store(app);
  // JSON text has to be UTF-8, so bytes of the path that are not are replaced; a saved pid stays
  // untouched.
  store.root = base::utf8_lossy(root->string());
  UBO_TRY(save_snv_store(app, store));
  return snv_get_state(app);
}

Result<fs::path> bound_package_root(const platform::App& app) {
  SnvStore store = load_snv_store(app);
  if (!store.root) return fail("尚未绑定整合包目录");
  fs::path root(*store.root);
  // The folder may have been moved or deleted since it was bound, so each use tests it again
  // before a path is built on it.
  if (!is_package_root(root)) return fail("绑定的目录已失效，请重新选择整合包目录");
  return root;
}

SnvState snv_get_state(const platform::App& app) {
  SnvStore store = load_snv_store(app);
  SnvState state;
  // Worked out before the root is moved away below. A root that no longer holds a package is still
  // returned, with `valid` false, so it can be shown.
  state.valid = store.root && is_package_root(fs::path(*store.root));
  state.root = std::move(store.root);
  // Both flags say that something answers on the port, not that it was started here.
  state.panel_running = probe_local_port(voice_panel_port);
  state.deploy_running = probe_local_port(voice_api_port);
  return state;
}

VoiceTool::VoiceTool(VoiceToolConfig config) : config_(std::move(config)) {
  // The methods call `kill` without testing it, so an empty one gets its default here.
  if (!config_.kill) config_.kill = [](std::uint32_t pid) { kill_pid(pid); };
}

void VoiceTool::kill_python_on_port(std::uint16_t port) const {
  services::kill_python_on_port(port, config_.run, config_.kill);
}

}  // namespace ubo::services
