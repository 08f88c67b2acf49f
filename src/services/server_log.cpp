#include "services/server_log.h"

#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace ubo::services {

namespace {

// A child that never ends a line must not grow its pending tail without bound: at this size
// the tail goes out as an entry of its own.
constexpr std::size_t pending_limit = 64 * 1024;

// In the record's own key order: seq, time, stream, text.
void announce(platform::App& app, const std::vector<LogEntry>& added) {
  for (const auto& entry : added) (void)app.emit_json("server-log", json::encode_compact(entry));
}

// The longest start of `text` of at most `limit` bytes that ends on a character boundary.
std::size_t boundary_at_most(std::string_view text, std::size_t limit) {
  std::size_t cut = limit;
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return cut == 0 ? limit : cut;
}

}  // namespace

const json::Record<LogEntry>& json_record(const LogEntry*) {
  static const auto r = [] {
    json::Record<LogEntry> r("LogEntry");
    r.required("seq", &LogEntry::seq)
        .required("time", &LogEntry::time)
        .required("stream", &LogEntry::stream)
        .required("text", &LogEntry::text);
    return r;
  }();
  return r;
}

LogEntry push_log_entry(LogBuffer& buffer, std::string_view stream, std::string text) {
  LogEntry entry;
  entry.seq = ++buffer.last_seq;
  entry.time = std::max<std::int64_t>(0, base::now_millis());
  entry.stream = std::string(stream);
  entry.text = std::move(text);
  buffer.entries.push_back(entry);
  if (buffer.entries.size() > log_capacity) buffer.entries.pop_front();
  return entry;
}

void push_output_chunk(LogBuffer& buffer, platform::App& app, std::string_view stream,
                       std::string_view bytes) {
  std::string text = base::utf8_lossy(bytes);
  std::vector<LogEntry> added;
  {
    std::lock_guard lock(buffer.mutex);
    std::string& pending = stream == "stderr" ? buffer.stderr_pending : buffer.stdout_pending;
    pending += text;
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      std::size_t end = lf + 1;
      while (end > start && (pending[end - 1] == '\n' || pending[end - 1] == '\r')) --end;
      added.push_back(push_log_entry(buffer, stream, pending.substr(start, end - start)));
    }
    pending.erase(0, start);
    while (pending.size() >= pending_limit) {
      std::size_t cut = boundary_at_most(pending, pending_limit);
      added.push_back(push_log_entry(buffer, stream, pending.substr(0, cut)));
      pending.erase(0, cut);
    }
  }
  announce(app, added);
}

void push_log_line(LogBuffer& buffer, platform::App& app, std::string_view stream,
                   std::string_view text) {
  LogEntry entry;
  {
    std::lock_guard lock(buffer.mutex);
    entry = push_log_entry(buffer, stream, std::string(text));
  }
  announce(app, {entry});
}

void server_log_system(LogBuffer& buffer, platform::App& app, std::string_view text) {
  push_log_line(buffer, app, "system", text);
}

std::vector<LogEntry> server_logs_get(LogBuffer& buffer) {
  std::lock_guard lock(buffer.mutex);
  return {buffer.entries.begin(), buffer.entries.end()};
}

void server_logs_clear(LogBuffer& buffer) {
  std::lock_guard lock(buffer.mutex);
  buffer.entries.clear();
  buffer.stdout_pending.clear();
  buffer.stderr_pending.clear();
}

}  // namespace ubo::services
