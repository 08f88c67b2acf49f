// Small operations that several diagnostics share: the one way a file time is shown, the host
// replacement in the network self-test's error texts, and the walk that finds Don't Starve
// Together's client and server logs. None holds state or fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ubo::diagnostics {

// "%Y-%m-%d %H:%M" in the machine's local time zone (the offset at that instant), e.g.
// "2025-01-31 09:05"; seconds and the zone are not written.
std::string format_file_time(std::chrono::system_clock::time_point written);

// The last-write time of the file at `path` (links followed), or none when it cannot be read.
std::optional<std::chrono::system_clock::time_point> file_write_time(
    const std::filesystem::path& path);

// `text` with every occurrence of the url's authority (what follows the first "://" up to the
// next "/", port and user information included) replaced by `replacement`, left to right
// without overlap. A url without "://", an empty authority, or one equal to `replacement`
// leaves the text unchanged.
std::string replace_url_host(std::string text, const std::string& url,
                             const std::string& replacement);

// `text` with every occurrence of `from` (not empty), found left to right without overlap,
// replaced by `to`.
std::string replace_every(std::string text, std::string_view from, std::string_view to);

// Appends to `list`, depth first in listing order, the full paths of the entries named exactly
// "client_log.txt" or "server_log.txt" in `folder` and in real sub-folders down to `depth`
// levels below it. Links are never followed (a link with such a name is listed); a folder that
// cannot be listed, and entries that cannot be read, are skipped.
void find_client_server_logs(const std::filesystem::path& folder, std::uint64_t depth,
                             std::vector<std::filesystem::path>& list);

}  // namespace ubo::diagnostics
