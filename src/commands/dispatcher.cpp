/*
 * Keeps the command rows sorted by name, finds the one a call names and runs its handler, on the
 * calling thread or in a spawned task. Lookup is a binary search, so the order must hold before
 * the first find or dispatch: add keeps it row by row, while build_command_table appends
 * everything and sorts once. The detail functions word the rejections that the handlers send while
 * filling parameters or after a body throws.
 */
#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ubo::commands {

namespace detail {

std::string bytes_payload_error(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string missing_key_error(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// Takes the key before the command, the reverse of the two texts above, which it wraps as `inner`.
// A missing "id" gives: invalid args `id` for command `creative_session_get`: command
// creative_session_get missing required key id.
std::string invalid_args_error(std::string_view key, std::string_view command,
                               std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

std::string state_missing_error(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command);
}

// `thrown` is null for anything not derived from std::exception, and the two fallback texts differ
// on purpose of place: the panic path gets "unknown panic", the page "unknown error".
void report_panic(platform::App& app, platform::ReplyChannel& reply, std::string_view command,
                  const std::exception* thrown, const base::SourceLocation& where) {
  app.panic(thrown ? std::string_view(thrown->what()) : std::string_view("unknown panic"), where);
  reply.reject(
      fmt::format("command {} panicked: {}", command, thrown ? thrown->what() : "unknown error"));
}

bool find_arg(Context& ctx, std::string_view key, const json::Value*& out) {
  // Optional parameters come through here too, so a bytes payload rejects them as well instead of
  // giving none.
  if (ctx.payload.is_bytes) {
    ctx.error = invalid_args_error(key, ctx.command, bytes_payload_error(ctx.command, key));
    return false;
  }
  // Only an object has keys; find() gives nullptr for every other kind of payload.
  out = ctx.payload.json.find(key);
  // True with a null `out` means the key is absent; the caller decides whether that is an error.
  return true;
}

}  // namespace detail

namespace {

[[noreturn]] void table_defect(std::string_view what, std::string_view name) {
  // A string_view need not end in a zero byte, so its length is passed along with the pointer.
  std::fprintf(stderr, "command table: %.*s `%.*s`\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

bool name_before(const CommandRow& row, std::string_view name) { return row.name < name; }

}  // namespace

void CommandTable::add(CommandRow row) {
  if (row.name.size() < min_name_length || row.name.size() > max_name_length)
    table_defect("command name outside 7-27 characters", row.name);
  // Duplicates aren't looked for while appending; sort_rows finds them.
  if (unsorted_) {
    rows_.push_back(std::move(row));
    return;
  }
  // The first row not below the name is both where a duplicate would stand and where a new row
  // belongs.
  auto at = std::lower_bound(rows_.begin(), rows_.end(), std::string_view(row.name), name_before);
  if (at != rows_.end() && at->name == row.name) table_defect("duplicate command", row.name);
  rows_.insert(at, std::move(row));
}

void CommandTable::sort_rows() {
  std::sort(rows_.begin(), rows_.end(),
            [](const CommandRow& a, const CommandRow& b) { return a.name < b.name; });
  auto twice =
      std::adjacent_find(rows_.begin(), rows_.end(),
                         [](const CommandRow& a, const CommandRow& b) { return a.name == b.name; });
  // Sorting has put equal names side by side, so comparing neighbours is enough.
  if (twice != rows_.end()) table_defect("duplicate command", twice->name);
  unsorted_ = false;
}

const CommandRow* CommandTable::find(std::string_view name) const {
  // A four-letter name, for instance, is turned away without a search.
  if (name.size() < min_name_length || name.size() > max_name_length) return nullptr;
  auto at = std::lower_bound(rows_.begin(), rows_.end(), name, name_before);
  if (at == rows_.end() || at->name != name) return nullptr;
  return &*at;
}

bool CommandTable::dispatch(platform::App& app, platform::CommandCall& call) const {
  const CommandRow* row = find(call.name);
  // The call is moved from only past this point, so an unknown command is left whole for the
  // framework.
  if (!row) return false;
  if (row->exec == Exec::sync) {
    platform::CommandCall owned = std::move(call);
    row->handler->run(app, owned);
    return true;
  }
  // The task keeps the handler alive on its own, whatever becomes of the table.
  app.spawn([&app, handler = row->handler, owned = std::move(call)]() mutable {
    handler->run(app, owned);
  });
  return true;
}

CommandTable build_command_table(std::span<const RowBuilder> builders) {
  CommandTable table;
  // Until sort_rows clears this, the rows are in no order that find could search.
  table.unsorted_ = true;
  for (RowBuilder build : builders) build(table);
  table.sort_rows();
  return table;
}

}  // namespace ubo::commands
