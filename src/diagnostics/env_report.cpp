/*
 * Collects facts about the machine, the application, its ports and its installed files into one
 * EnvReport. diagnostic_env drives the rest and takes most changeable facts through the functions
 * in EnvSources, so that they can be replaced. A fact that cannot be read does not fail the
 * report: its field keeps its initial value or gets a fallback, and a missing file is left out of
 * the list.
 */
#include "diagnostics/env_report.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "diagnostics/shared.h"
#include "manifest/app_manifest.h"
#include "platform/framework/plugins/app.h"
#include "platform/framework/shell_service.h"
#include "platform/system/disk_space.h"
#include "platform/system/target.h"
#include "updates/receipts.h"

namespace ubo::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view webview_unknown = "unknown";

// Gives none when the entry's facts cannot be read, which is how callers skip files that are not
// there. Links are followed, so size and kind are those of the target. An unreadable write time
// only leaves modified unset.
std::optional<InstallFile> install_file(const fs::path& file, std::string name) {
  auto facts = base::entry_facts(file, base::Follow::links);
  if (!facts) return std::nullopt;
  InstallFile out;
  out.name = std::move(name);
  // Any kind of entry counts; only a regular file has a size worth showing.
  if (facts->kind == base::FileKind::regular) out.bytes = facts->size;
  if (auto written = file_write_time(file)) out.modified = format_file_time(*written);
  return out;
}

std::optional<fs::path> running_executable_dir() {
  auto exe = platform::executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::optional<std::uint64_t> free_bytes(const fs::path& folder) {
  auto space = platform::disk_space(folder);
  if (!space) return std::nullopt;
  return space->available;
}

}  // namespace

const json::Record<EnvReport>& json_record(const EnvReport*) {
  static const auto r = json::Record<EnvReport>("EnvReport")
                            .required("os", &EnvReport::os)
                            .required("osVersion", &EnvReport::os_version)
                            .required("arch", &EnvReport::arch)
                            .required("appVersion", &EnvReport::app_version)
                            .required("frameworkVersion", &EnvReport::framework_version)
                            .required("webviewVersion", &EnvReport::webview_version)
                            .required("serverRunning", &EnvReport::server_running)
                            .required("cpuCores", &EnvReport::cpu_cores)
                            .required("memTotalMb", &EnvReport::mem_total_mb)
                            .required("memAvailMb", &EnvReport::mem_avail_mb)
                            .required("diskFreeMb", &EnvReport::disk_free_mb)
                            .required("ports", &EnvReport::ports)
                            .required("installFiles", &EnvReport::install_files);
  return r;
}

// The second form carries the target triple before the suffix. find_install_files tries both, so a
// file is listed under whichever name it has on disk.
std::array<std::string, 2> shipped_file_names(std::string_view base_name) {
  const std::string suffix(platform::shipped_executable_suffix);
  return {fmt::format("{}{}", base_name, suffix),
          fmt::format("{}-{}{}", base_name, platform::target_triple, suffix)};
}

// Accepts decimal digits after at most one plus sign: "+22631" gives 22631, while an empty text,
// "+", "-1" and "4294967296" give none.
std::optional<std::uint32_t> parse_build_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value going into the next multiplication fits in 32 bits
    // and the 64-bit arithmetic cannot overflow, however long the text is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Joins the parts that can be read. "Windows 10 Pro", "23H2", "22631" and a UBR of 3007 give
// "Windows 11 Pro 23H2 (build 22631.3007)"; with every value missing the text is just "Windows".
std::string os_version_text(const std::optional<platform::RegistryKey>& key) {
  if (!key) return "Windows (version unreadable)";
  std::string product = key->read_string("ProductName").value_or("Windows");
  const std::string display = key->read_string("DisplayVersion").value_or("");
  const std::uint32_t build =
      parse_build_number(key->read_string("CurrentBuild").value_or("")).value_or(0);
  // Only a numeric registry value is used; a missing UBR or one of another type shows as 0.
  std::uint64_t ubr = 0;
  if (const platform::RegistryValue* v = key->find("UBR");
      v && (v->type == platform::RegistryType::dword ||
            v->type == platform::RegistryType::dword_big_endian))
    ubr = v->number.value_or(0);
  // Windows 11 begins at build 22000 but still has "Windows 10" in ProductName, so the build
  // number decides. A product name without that text stays unchanged.
  if (build >= 22000) {
    constexpr std::string_view ten = "Windows 10";
    if (auto at = product.find(ten); at != std::string::npos)
      product.replace(at, ten.size(), "Windows 11");
  }
  std::string text = product;
  if (!display.empty()) text += " " + display;
  if (build != 0) text += fmt::format(" (build {}.{})", build, ubr);
  return text;
}

// Each step needs the one before: a free port has no process id, and without an id there is no
// name. ours rests on the name's prefix alone, so it stays false when the process cannot be named.
PortCheck check_port(std::uint16_t port, const PortSources& sources) {
  PortCheck out;
  out.port = port;
  if (!sources.probe(port)) return out;
  out.occupied = true;
  out.pid = sources.find_listening_pid(port);
  if (!out.pid) return out;
  out.process = sources.image_name_of_pid(*out.pid);
  out.ours = out.process && out.process->starts_with("ubo-");
  return out;
}

// Lists the service files first, then the packs, and leaves out what is not found. An unknown
// program folder gives an empty list.
std::vector<InstallFile> find_install_files(const std::optional<fs::path>& exe_dir) {
  std::vector<InstallFile> files;
  if (!exe_dir) return files;
  for (std::string_view base : shipped_service_names)
    for (auto& name : shipped_file_names(base))
      if (auto file = install_file(*exe_dir / name, name)) files.push_back(std::move(*file));
  for (std::string_view game : reported_packs) {
    auto info = updates::load_pack_receipt_info(*exe_dir, game);
    if (!info) continue;
    InstallFile pack;
    pack.name = fmt::format("pack {} v{}", info->game, info->version);
    // Size and time are those of the receipt file, not of the pack's contents. If the receipt's
    // facts cannot be read, the entry remains with its name alone.
    if (auto found = install_file(info->receipt, pack.name)) pack = std::move(*found);
    files.push_back(std::move(pack));
  }
  return files;
}

EnvReport diagnostic_env(const platform::AppContext& app, const EnvSources& sources) {
  EnvReport report;
  report.server_running = sources.ports.probe(services::server_port);
  if (auto memory = sources.memory()) {
    report.mem_total_mb = whole_mib(memory->total_bytes);
    report.mem_avail_mb = whole_mib(memory->available_bytes);
  }
  report.os = std::string(platform::target_os);
  report.os_version = os_version_text(sources.version_key());
  report.arch = std::string(platform::target_arch);
  report.app_version = std::string(manifest::app_version());
  report.framework_version = std::string(platform::framework_version);
  report.webview_version = std::string(webview_unknown);
  report.cpu_cores = sources.cpu_cores();
  if (auto dir = app.path().app_data_dir()) {
    // The volume of the folder itself: a folder that does not exist has none.
    if (base::is_folder(*dir)) {
      // A given disk_free source takes the place of the real query.
      auto free = sources.disk_free ? sources.disk_free(*dir) : free_bytes(*dir);
      // Unreadable space in an existing folder is reported as 0, whereas without the folder the
      // field is not set here at all.
      report.disk_free_mb = whole_mib(free.value_or(0));
    }
  }
  report.ports.push_back(check_port(services::server_port, sources.ports));
  report.ports.push_back(check_port(services::core_port, sources.ports));
  // executable_dir may be left empty in the sources; the folder of the running program is then
  // used.
  report.install_files = find_install_files(sources.executable_dir ? sources.executable_dir()
                                                                   : running_executable_dir());
  return report;
}

}  // namespace ubo::diagnostics
