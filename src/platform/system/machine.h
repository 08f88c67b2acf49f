// What the machine is: its physical memory, its logical processors and the name of its
// operating system, for the diagnostics report. Each answer is none (or 0) when the system
// does not give it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ubo::platform {

struct MemoryStatus {
  std::uint64_t total_bytes = 0;      // physical memory
  std::uint64_t available_bytes = 0;  // what can be had without swapping
  bool operator==(const MemoryStatus&) const = default;
};

// From the text of /proc/meminfo: its "MemTotal" and "MemAvailable" lines (in kB); none when
// either is missing or is not a number.
std::optional<MemoryStatus> memory_status_in(std::string_view meminfo);
std::optional<MemoryStatus> memory_status();

// The running executable's own path; none when the system does not say.
std::optional<std::filesystem::path> executable_path();

// The logical processors that are online; 0 when unknown.
std::uint32_t logical_processor_count();

// The PRETTY_NAME of an os-release text ("Debian GNU/Linux 12 (bookworm)"), its quotes and
// backslash escapes taken off; none when the text has no such line or it is empty.
std::optional<std::string> pretty_name_in(std::string_view os_release);
// The PRETTY_NAME of the os-release file (a regular file only, so a FIFO never blocks).
std::optional<std::string> os_pretty_name(const std::filesystem::path& os_release);
// This system's: /etc/os-release, else /usr/lib/os-release.
std::optional<std::string> os_pretty_name();

}  // namespace ubo::platform
