#include "diagnostics/shared.h"

#include <system_error>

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
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code status_ec;
    const auto status = it->symlink_status(status_ec);
    if (status_ec) continue;
    if (fs::is_directory(status)) {
      if (depth > 0) find_client_server_logs(it->path(), depth - 1, list);
      continue;
    }
    const auto name = it->path().filename().string();
    if (name == "client_log.txt" || name == "server_log.txt") list.push_back(it->path());
  }
}

}  // namespace ubo::diagnostics
