// The environment part of the diagnostics bundle: the system's name and build, the
// launcher's and its framework's versions, whether a game server answers, processors,
// memory, free disk space, the owners of the two service ports, and which shipped service
// executables and installed content packs lie beside the executable. Gathering never fails:
// a source that cannot be read gives its fixed fallback. It only reads; it starts, stops and
// changes nothing. Every source is a member of EnvSources with the real one as its default.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "diagnostics/records.h"
#include "manifest/games.h"
#include "platform/framework/app_context.h"
#include "platform/registry/registry.h"
#include "platform/system/machine.h"
#include "services/ports.h"

namespace ubo::diagnostics {

struct EnvReport {
  std::string os;
  std::string os_version;
  std::string arch;
  std::string app_version;
  std::string framework_version;
  std::string webview_version;
  bool server_running = false;
  std::uint32_t cpu_cores = 0;
  std::uint64_t mem_total_mb = 0;
  std::uint64_t mem_avail_mb = 0;
  std::uint64_t disk_free_mb = 0;
  std::vector<PortCheck> ports;  // 3000 (game server), then 3100 (core)
  std::vector<InstallFile> install_files;
};
const json::Record<EnvReport>& json_record(const EnvReport*);

// The shipped service executables looked for, in order: the core's, then each game's server
// and other executables in the table's order (each in two forms, see shipped_file_names).
inline constexpr auto shipped_service_names = [] {
  constexpr std::size_t count = [] {
    std::size_t n = 1;
    for (const manifest::GameRow& row : manifest::game_table) n += 1 + row.helpers.size();
    return n;
  }();
  std::array<std::string_view, count> names{"ubo-core"};
  std::size_t at = 1;
  for (const manifest::GameRow& row : manifest::game_table) {
    names[at++] = row.server;
    for (std::string_view helper : row.helpers) names[at++] = helper;
  }
  return names;
}();
// The per-game content packs looked for, in order: the games with a pack, in the table's.
inline constexpr auto reported_packs = [] {
  constexpr std::size_t count = [] {
    std::size_t n = 0;
    for (const manifest::GameRow& row : manifest::game_table) n += row.pack_roots.empty() ? 0 : 1;
    return n;
  }();
  std::array<std::string_view, count> games{};
  std::size_t at = 0;
  for (const manifest::GameRow& row : manifest::game_table)
    if (!row.pack_roots.empty()) games[at++] = row.id;
  return games;
}();

// The two file names of a shipped executable on this build: the plain one and the one that
// carries the target triple ("ubo-core", "ubo-core-x86_64-unknown-linux-gnu"), each with the
// system's executable suffix.
std::array<std::string, 2> shipped_file_names(std::string_view base_name);

// The text of the system's name and build from the key of platform::windows_version_key:
// "Windows (version unreadable)" without the key; else the product name ("Windows" when
// missing), a blank and "DisplayVersion" when that is not empty, and " (build {}.{})" with
// "CurrentBuild" and "UBR" when the build is not 0. From build 22000 on, the first "Windows
// 10" of the product name reads "Windows 11".
std::string os_version_text(const std::optional<platform::RegistryKey>& key);

// "CurrentBuild" as an unsigned 32-bit decimal, one leading "+" allowed; none otherwise.
std::optional<std::uint32_t> parse_build_number(std::string_view text);

// Bytes to whole MiB, rounded down.
constexpr std::uint64_t whole_mib(std::uint64_t bytes) { return bytes >> 20; }

// What is looked up of a port's owner, and how a port is probed.
struct PortSources {
  services::PortProbe probe = services::probe_local_port;
  std::function<std::optional<std::uint32_t>(std::uint16_t)> find_listening_pid =
      [](std::uint16_t port) { return services::find_listening_pid(port); };
  std::function<std::optional<std::string>(std::uint32_t)> image_name_of_pid =
      [](std::uint32_t pid) { return services::image_name_of_pid(pid); };
};

// Probes 127.0.0.1:port; when it answers, its listener's pid and image name. `ours` when
// that name begins with "ubo-", byte for byte.
PortCheck check_port(std::uint16_t port, const PortSources& sources = {});

// The shipped executables (both forms of each name, in order; any kind of entry whose
// metadata reads, links followed) and then the installed packs (by their receipts) in
// `exe_dir`. Empty without a folder.
std::vector<InstallFile> find_install_files(const std::optional<std::filesystem::path>& exe_dir);

struct EnvSources {
  PortSources ports;
  std::function<std::optional<platform::RegistryKey>()> version_key = [] {
    return platform::open_registry_key(platform::RegistryRoot::local_machine,
                                       platform::windows_version_key);
  };
  std::function<std::optional<platform::MemoryStatus>()> memory = [] {
    return platform::memory_status();
  };
  std::function<std::uint32_t()> cpu_cores = platform::logical_processor_count;
  // The bytes free to the user on the volume of an existing folder; none when unknown.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> disk_free;
  // The running executable's folder; none when it cannot be had.
  std::function<std::optional<std::filesystem::path>()> executable_dir;
};

// The report, source by source in a fixed order.
EnvReport diagnostic_env(const platform::AppContext& app, const EnvSources& sources = {});

}  // namespace ubo::diagnostics
