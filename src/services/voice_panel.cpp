/*
 * Puts the panel's files into the bound package, runs the panel from there and carries its output
 * into a log file and the server log. A start deploys only when the version marker or the panel
 * script calls for it, then spawns a detached child, leaves its output to a thread of its own and
 * saves its pid. The stop looks for the process by port first and falls back on that saved pid.
 * The deployment writes its marker last, so an interrupted one is repeated at the next start.
 */
#include "services/voice_panel.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "services/ports.h"
#include "services/server_log.h"
#include "services/voice_tool.h"

namespace ubo::services {

namespace fs = std::filesystem;

namespace {

// The same name proves that the panel resource is complete, that the package holds a deployed
// panel, and what the interpreter is to run.
constexpr std::string_view panel_script = "gptsovits_panel.py";
// The root files of the panel resource, copied in this order, each when present.
constexpr std::string_view panel_root_files[] = {"gptsovits_panel.py", "api_v2.py",
                                                 "start_panel.bat"};

using base::path_exists;

// Whether `path` lies below `folder`, both made absolute and compared component by component.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  // A path that cannot be made absolute counts as outside, so in doubt snv_stop does not end the
  // process.
  const auto p = base::absolute_path(path);
  if (!p) return false;
  const auto f = base::absolute_path(folder);
  if (!f) return false;
  // Normalizing first takes out "..": "/pkg/../other/python" becomes "/other/python" and is not
  // below "/pkg". Links are not resolved by this step.
  return base::is_below(p->lexically_normal(), f->lexically_normal());
}

}  // namespace

Result<fs::path> VoiceTool::locate_sonvel_resource(const platform::App& app, std::string_view name,
                                                   std::string_view probe) const {
  std::optional<fs::path> base;
  if (auto resources = app.path().resource_dir(); resources) {
    // An existing shipped folder settles the choice even when it lacks the probe file: the call
    // then fails and does not turn to the development folder.
    fs::path shipped = *resources / "sonvel" / std::string(name);
    if (path_exists(shipped)) base = shipped;
  }
  if (!base && config_.dev_resource_base) base = *config_.dev_resource_base / std::string(name);
  if (!base || !path_exists(*base / std::string(probe)))
    return fail("安装包内缺少声线工具资源（sonvel/{}），请重新安装 UBO", name);
  return *base;
}

// The copy merges: files in the target that the source lacks stay where they are. Sub-folders are
// handled by recursion, and the first failure ends the whole copy.
Status copy_tree(const fs::path& source, const fs::path& target, const KeepRule& keep) {
  if (auto error = base::create_folders(target))
    return fail("创建 {} 失败: {}", target.string(), error.text());
  UBO_ASSIGN_OR_RETURN(auto entries, base::sorted_folder_entries(source));
  for (const fs::path& entry : entries) {
    fs::path destination = target / entry.filename();
    if (base::is_folder(entry)) {
      UBO_TRY(copy_tree(entry, destination, keep));
      continue;
    }
    // The rule is asked about the destination, not the source, and about files only. An empty rule
    // keeps nothing.
    if (keep && keep(destination)) continue;
    // Replaced whole with the source's bits, never written into: a panel that runs from the
    // folder never reads a half-copied file.
    if (auto copied =
            base::copy_file_replacing(entry, destination, nullptr, {}, base::CopyBits::source);
        !copied)
      return fail("复制 {} 失败: {}", entry.string(), copied.error());
  }
  return {};
}

// The two files are kept on different grounds: the script only while it holds the request class,
// so an older one is replaced, and the configuration as soon as it exists, so settings changed
// there survive a new deployment. Every other file is overwritten.
bool keep_existing_gsvi_file(const fs::path& gsvi, const fs::path& target) {
  if (target == package_path(gsvi, "api_v2.py")) return api_script_has_request_class(target);
  if (target == package_path(gsvi, "GPT_SoVITS\\configs\\tts_infer.yaml"))
    return path_exists(target);
  return false;
}

// Any doubt about the marker leads to a new deployment. A marker "1.2.0" with a line feed matches
// version "1.2.0", while a missing or unreadable one does not. A matching marker is still not
// enough without the script.
bool deployment_needed(const fs::path& root, std::string_view version) {
  auto marker = base::read_file_if_exists(root / std::string(version_marker_name));
  if (!marker || !*marker || !base::is_valid_utf8(**marker)) return true;
  if (base::trim_unicode(**marker) != version) return true;
  return !path_exists(root / std::string(panel_script));
}

Status VoiceTool::deploy_panel_files(const platform::App& app, const fs::path& root,
                                     std::string_view version) const {
  UBO_ASSIGN_OR_RETURN(auto panel, locate_sonvel_resource(app, "panel", panel_script));
  for (std::string_view name : panel_root_files) {
    fs::path from = panel / std::string(name);
    if (!path_exists(from)) continue;
    if (auto copied = base::copy_file_replacing(from, root / std::string(name), nullptr, {},
                                                base::CopyBits::source);
        !copied)
      return fail("复制 {} 失败: {}", name, copied.error());
  }
  if (fs::path ui = panel / "panel_ui"; path_exists(ui)) {
    UBO_TRY(copy_tree(ui, root / "panel_ui", nullptr));
  }
  // A launcher without the inference project still deploys the panel.
  if (auto gsvi = locate_sonvel_resource(app, "gsvi", "gsvi.py")) {
    fs::path target = root / std::string(gsvi_folder_name);
    // The rule compares full paths, so it is given the same target folder that copy_tree builds
    // its destinations from.
    auto keep = [target](const fs::path& file) { return keep_existing_gsvi_file(target, file); };
    UBO_TRY(copy_tree(*gsvi, target, keep));
  }
  // Written after every copy has succeeded. Written earlier, it would make deployment_needed take
  // a half-filled package for a finished one.
  auto marked = base::replace_file_atomically(root / std::string(version_marker_name), version,
                                              app.file_faults());
  if (!marked) return fail("写入版本标记失败: {}", marked.error());
  return {};
}

Result<fs::path> fresh_log(const platform::App& app, std::string_view name) {
  UBO_ASSIGN_OR_RETURN(auto dir, app.path().app_data_dir());
  fs::path log = dir / std::string(name);
  // Emptied, or made: what the output of this run writes next starts the log.
  (void)base::open_for_writing(log, {.empty = true});
  return log;
}

void pump_voice_output(platform::ChildEventStream& events, platform::App& app,
                       const fs::path& log) {
  // A missing log file or log buffer switches off that destination alone; the events are still
  // read to their end.
  auto file = base::open_for_writing(log, {.append = true});
  LogBuffer* buffer = app.try_state<LogBuffer>();
  auto emit_line = [&](std::string_view line) {
    if (!base::is_valid_utf8(line)) return;
    if (file) (void)file->write_all(std::string(line) + "\n");
    if (buffer) push_log_line(*buffer, app, "stdout", fmt::format("[Sonvel] {}", line));
  };
  // Standard output and standard error, each split into lines of its own.
  std::string pending[2];
  while (auto event = events.next()) {
    bool is_stdout = event->kind == platform::ChildEvent::Kind::stdout_data;
    // The process's end and failures to read its pipes leave no line.
    if (!is_stdout && event->kind != platform::ChildEvent::Kind::stderr_data) continue;
    std::string& text = pending[is_stdout ? 0 : 1];
    // Pieces need not end at a line: "ab\r\ncd" gives the line "ab" and leaves "cd", and a
    // following "e\n" completes it to "cde". Separate tails keep the two streams from mixing
    // within a line.
    text += event->data;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(text.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      emit_line(line);
    }
    // The views above point into `text`, so the finished lines are removed only once the loop is
    // done with them.
    text.erase(0, start);
  }
  // A process may end without a last line feed; what is left of each stream is still passed on,
  // standard output first.
  for (const std::string& text : pending)
    if (!text.empty()) emit_line(text);
}

void start_voice_pump(platform::App& app, const platform::DetachedChild& child,
                      const fs::path& log) {
  try {
    // The detached thread can outlive this call, so it holds its own copies of `events` and `log`.
    // The app is held by reference and has to outlive the pump.
    std::thread([&app, events = child.events, log] {
      pump_voice_output(*events, app, log);
    }).detach();
  } catch (const std::system_error&) {
    // Without its pump the output is dropped rather than kept until the launcher ends.
    child.events->close();
  }
}

Result<SnvState> VoiceTool::snv_start(platform::App& app) const {
  if (probe_local_port(voice_panel_port)) return snv_get_state(app);
  UBO_ASSIGN_OR_RETURN(auto bound, bound_package_root(app));
  const fs::path& root = bound;
  // snv_bind makes the same check, but the folder's contents may have changed since it was bound.
  UBO_TRY(check_package_version(root));
  if (deployment_needed(root, config_.version)) {
    UBO_TRY(deploy_panel_files(app, root, config_.version));
  }
  UBO_ASSIGN_OR_RETURN(auto log, fresh_log(app, panel_log_name));

  platform::DetachedSpec spec;
  spec.program = package_path(root, "runtime\\python.exe");
  spec.args = {std::string(panel_script), "--port", std::to_string(voice_panel_port)};
  spec.env_set = {{"PYTHONUNBUFFERED", "1"}, {"PYTHONUTF8", "1"}};
  spec.cwd = root;
  auto child = platform::spawn_detached(spec);
  if (!child) return fail("启动面板失败: {}", child.error());
  // Set before the store is saved: if saving fails, the call returns an error while the panel
  // runs, and stop_voice_tool_processes can still end it.
  VOICE_PANEL_STARTED = true;
  start_voice_pump(app, *child, log);

  // The store is loaded and written back with one field changed, so the bound root is kept.
  SnvStore store = load_snv_store(app);
  store.pid = static_cast<std::uint32_t>(child->pid);
  UBO_TRY(save_snv_store(app, store));
  return snv_get_state(app);
}

Result<SnvState> VoiceTool::snv_stop(platform::App& app) const {
  SnvStore store = load_snv_store(app);
  // The current listener is better evidence than the saved pid, which is used only when the port
  // yields none.
  std::optional<std::uint32_t> pid = find_listening_pid(voice_panel_port, config_.run);
  // A saved pid may be from an earlier run or before a reboot and now belong to another
  // program: it is ended only while it still runs the interpreter of the bound package.
  if (!pid && store.pid && store.root) {
    auto started = platform::started_path_of_pid(static_cast<int>(*store.pid));
    if (started && lies_inside(*started, fs::path(*store.root))) pid = store.pid;
  }
  if (pid) {
    // Whichever way the pid was found, it is ended only if its image is a Python one; another
    // program listening on the panel port is left alone.
    auto name = image_name_of_pid(*pid, config_.run);
    if (name && is_python_image(*name)) config_.kill(*pid);
  }
  kill_python_on_port(voice_panel_helper_port);
  VOICE_PANEL_STARTED = false;
  // Read again after the processes were ended, so a root saved in the meantime is not overwritten
  // with the older one.
  store = load_snv_store(app);
  store.pid.reset();
  UBO_TRY(save_snv_store(app, store));
  return snv_get_state(app);
}

}  // namespace ubo::services
