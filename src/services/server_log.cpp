#include "services/server_log.h"

#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace ubo::services {

namespace {

// In the record's own key order: seq, time, stream, text.
void announce(platform::App& app, const std::vector<LogEntry>& added) {
  for (const auto& entry : added) (void)app.emit_json("server-log", json::encode_compact(entry));
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest start of `text` of at most `limit` bytes that ends on a character boundary;
// text that is not UTF-8 there is cut at the limit itself.
std::size_t boundary_at_most(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  for (int back = 0; back < 3 && cut > 0 && is_continuation(text[cut]); ++back) --cut;
  return is_continuation(text[cut]) ? limit : cut;
}

std::string_view capped(std::string_view text) {
  return text.substr(0, boundary_at_most(text, log_text_limit));
}

// An output line as its entry holds it: cut to the limit, and without the carriage returns
// at its end, whether they came before the line feed or before the cut.
std::string_view output_line_text(std::string_view line) {
  line = capped(line);
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line;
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

LogEntry push_log_entry(LogBuffer& buffer, std::string_view stream, std::string_view text) {
  LogEntry entry;
  entry.seq = ++buffer.last_seq;
  entry.time = std::max<std::int64_t>(0, base::now_millis());
  entry.stream = std::string(stream);
  entry.text = std::string(capped(text));
  buffer.entries.push_back(entry);
  if (buffer.entries.size() > log_capacity) buffer.entries.pop_front();
  return entry;
}

void push_output_chunk(LogBuffer& buffer, platform::App& app, std::string_view stream,
                       std::string_view bytes) {
  const std::string text = base::utf8_lossy(bytes);
  std::vector<LogEntry> added;
  {
    std::lock_guard lock(buffer.mutex);
    PendingLine& line = stream == "stderr" ? buffer.stderr_pending : buffer.stdout_pending;
    auto add_line = [&] {
      added.push_back(push_log_entry(buffer, stream, output_line_text(line.text)));
      line.text = {};
    };
    std::string_view rest = text;
    for (;;) {
      const std::size_t lf = rest.find('\n');
      // One byte past the limit tells that the line is longer and where its last whole
      // character within the limit ends; nothing further of it is held.
      if (!line.cut)
        line.text.append(rest.substr(0, lf).substr(0, log_text_limit + 1 - line.text.size()));
      if (lf == std::string_view::npos) {
        if (!line.cut && line.text.size() > log_text_limit) {
          add_line();
          line.cut = true;
        }
        break;
      }
      if (!line.cut) add_line();
      line = {};
      rest.remove_prefix(lf + 1);
    }
  }
  announce(app, added);
}

void push_log_line(LogBuffer& buffer, platform::App& app, std::string_view stream,
                   std::string_view text) {
  LogEntry entry;
  {
    std::lock_guard lock(buffer.mutex);
    entry = push_log_entry(buffer, stream, text);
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
  buffer.stdout_pending = {};
  buffer.stderr_pending = {};
}

}  // namespace ubo::services
