// The server log: the in-memory log of the services' output and of the launcher's own
// notes about them, which the pages read ("server_logs_get") and follow ("server-log"
// events). At most 2000 entries are kept; every entry gets the next sequence number.
// Children's output arrives in raw pieces and is cut into lines per stream name. An entry's
// text holds at most 8 KiB, so the buffer stays bounded whatever a child writes: a longer
// line keeps its start and loses the rest up to its line feed. The "server-log" events are
// lossy (App::emit_lossy_json): pages that fall behind miss some, and are then told how many
// by one more entry of stream "system", which the buffer keeps as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "platform/framework/app.h"
#include "services/service_state.h"

namespace ubo::services {

inline constexpr std::size_t log_capacity = 2000;
inline constexpr std::size_t log_text_limit = 8 * 1024;  // bytes of an entry's text

// The record the pages get: seq, time, stream, text, in this order.
const json::Record<LogEntry>& json_record(const LogEntry*);

// With the buffer's lock held: adds one entry and returns a copy for the announcement. A
// text longer than log_text_limit keeps its start, cut at a character boundary.
LogEntry push_log_entry(LogBuffer& buffer, std::string_view stream, std::string_view text);

// Each adds what it is given, releases the lock, then emits "server-log" once per entry
// added. None of them fails. push_output_chunk adds a line once its line feed arrives, or
// as soon as it is longer than log_text_limit.
void push_output_chunk(LogBuffer& buffer, platform::App& app, std::string_view stream,
                       std::string_view bytes);
void push_log_line(LogBuffer& buffer, platform::App& app, std::string_view stream,
                   std::string_view text);
void server_log_system(LogBuffer& buffer, platform::App& app, std::string_view text);

// The commands' bodies.
std::vector<LogEntry> server_logs_get(LogBuffer& buffer);
void server_logs_clear(LogBuffer& buffer);

}  // namespace ubo::services
