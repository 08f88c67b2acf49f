/*
 * Turns file times into text, swaps the host in error texts and collects log paths for the
 * diagnostics. replace_url_host only works out which part of the URL is the authority and leaves
 * the exchange to replace_every. find_client_server_logs calls itself for sub-folders and adds to
 * one list that the caller owns. What cannot be read gives an empty optional or is passed over,
 * not an error.
 */
#include "diagnostics/shared.h"

#include "base/fs.h"
#include "base/time.h"

namespace ubo::diagnostics {

namespace fs = std::filesystem;

std::string format_file_time(std::chrono::system_clock::time_point written) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(written.time_since_epoch()).count();
  return base::format_local_time(millis, "%Y-%m-%d %H:%M");
}

std::optional<std::chrono::system_clock::time_point> file_write_time(const fs::path& path) {
  auto facts = base::entry_facts(path, base::Follow::links);
  if (!facts) return std::nullopt;
  return facts->modified;
}

std::string replace_url_host(std::string text, const std::string& url,
                             const std::string& replacement) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return text;
  const auto start = scheme_end + 3;
  const auto next = url.find("://", start);
  const auto part = url.substr(start, next == std::string::npos ? std::string::npos : next - start);
  const auto authority = part.substr(0, part.find('/'));
  if (authority.empty() || authority == replacement) return text;
  return replace_every(std::move(text), authority, replacement);
}

std::string replace_every(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::size_t at = text.find(from);
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  // The search goes on in the original text behind the last match, so a `to` that contains `from`
  // is not replaced again: "x" to "xx" turns "axb" into "axxb" and ends.
  for (; at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done);
    out += to;
    done = at + from.size();
  }
  out.append(text, done, std::string::npos);
  return out;
}

void find_client_server_logs(const fs::path& folder, std::uint64_t depth,
                             std::vector<fs::path>& list) {
  const auto entries = base::list_folder(folder, base::ListOrder::as_stored);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const fs::path path = folder / entry.name;
    const auto kind = base::file_kind(path, base::Follow::no_links);
    if (kind == base::FileKind::absent) continue;
    if (kind == base::FileKind::folder) {
      // The test for zero comes before the subtraction because `depth` is unsigned and would wrap.
      // At depth 0 the files of this folder are still listed.
      if (depth > 0) find_client_server_logs(path, depth - 1, list);
      continue;
    }
    if (entry.name == "client_log.txt" || entry.name == "server_log.txt") list.push_back(path);
  }
}

}  // namespace ubo::diagnostics
