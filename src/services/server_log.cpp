#include "services/server_log.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace ubo::services {

namespace {

// The entry that tells pages which fell behind how many lines they missed: a "system" line
// numbered and kept like every other, so that its seq follows every line they missed.
std::string missed_lines_entry(LogBuffer& buffer, std::uint64_t missed) {
  LogEntry entry;
  {
    std::lock_guard lock(buffer.mutex);
    entry = push_log_entry(buffer, "system",
                           fmt::format("the page missed {} log lines while it was not reading; "
                                       "the server log keeps the newest {}",
                                       missed, log_capacity));
  }
  return json::encode_compact(entry);
}

// In the record's own key order: seq, time, stream, text. Pages that do not read lose these
// events rather than hold up the service whose output they are.
void announce(platform::App& app, LogBuffer& buffer, const std::vector<LogEntry>& added) {
  const platform::App::MissedNotice missed = [&buffer](std::uint64_t count) {
    return missed_lines_entry(buffer, count);
  };
  for (const auto& entry : added)
    (void)app.emit_lossy_json("server-log", json::encode_compact(entry), missed);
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

// What a pending line can take of one line's bytes, decoded. A decoded text is never shorter
// than its bytes, and cutting the bytes short changes only the characters of their last
// three, so this many bytes decode exactly as far as a line is ever held.
std::string decode_line_start(std::string_view bytes) {
  return base::utf8_lossy(bytes.substr(0, log_text_limit + 4));
}

// One byte past the limit tells that the line is longer than an entry, and where its last
// whole character within the limit ends; nothing further of it is held.
void extend(PendingLine& line, std::string_view decoded) {
  if (!line.cut) line.text.append(decoded.substr(0, log_text_limit + 1 - line.text.size()));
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
  // A line feed is never part of a character, so decoding line by line gives what decoding
  // the whole piece would. Every line after the first begins in this piece and is decoded
  // before the lock. The first may continue a line that was cut, which only the lock tells:
  // it is decoded under the lock, at most 8 KiB of it, and not at all during a flood.
  const std::size_t first_lf = bytes.find('\n');
  std::vector<std::string> later;  // the last one is not ended by this piece
  if (first_lf != std::string_view::npos) {
    for (std::string_view rest = bytes.substr(first_lf + 1);;) {
      const std::size_t lf = rest.find('\n');
      later.push_back(decode_line_start(rest.substr(0, lf)));
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }
  std::vector<LogEntry> added;
  {
    std::lock_guard lock(buffer.mutex);
    PendingLine& line = stream == "stderr" ? buffer.stderr_pending : buffer.stdout_pending;
    auto add_line = [&] {
      added.push_back(push_log_entry(buffer, stream, output_line_text(line.text)));
    };
    auto end_line = [&] {
      if (!line.cut) add_line();
      line = {};
    };
    if (!line.cut) extend(line, decode_line_start(bytes.substr(0, first_lf)));
    if (first_lf != std::string_view::npos) {
      end_line();
      for (std::size_t i = 0; i < later.size(); ++i) {
        extend(line, later[i]);
        if (i + 1 < later.size()) end_line();
      }
    }
    // A line known to be longer than an entry goes out now; the rest of it is not kept.
    if (!line.cut && line.text.size() > log_text_limit) {
      add_line();
      line = {.cut = true};
    }
  }
  announce(app, buffer, added);
}

void push_log_line(LogBuffer& buffer, platform::App& app, std::string_view stream,
                   std::string_view text) {
  LogEntry entry;
  {
    std::lock_guard lock(buffer.mutex);
    entry = push_log_entry(buffer, stream, text);
  }
  announce(app, buffer, {entry});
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
