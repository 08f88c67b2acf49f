/*
 * Looks up a command's handler by name and runs it, and supplies the pieces that plugins build
 * handlers from. A call enters through `handle`; a handler made by `answer` reads its arguments
 * through `Args`, then resolves with the body's value or rejects with its error.
 */
#include "platform/framework/plugins/table_plugin.h"

#include <fmt/format.h>

#include <utility>

#include "platform/framework/app.h"

namespace ubo::platform {

// Returns false with the reply untouched when the command is not in the table. True means that a
// handler ran, even if it rejected the call.
bool TablePlugin::handle(App& app, std::string_view command, CommandCall& call) {
  auto it = commands_.find(command);
  if (it == commands_.end()) return false;
  it->second(app, call);
  return true;
}

TablePlugin& TablePlugin::on(std::string command, Handler handler) {
  // Registering a name again replaces its earlier handler.
  commands_[std::move(command)] = std::move(handler);
  return *this;
}

void add_unavailable(TablePlugin& plugin, std::initializer_list<std::string_view> commands) {
  for (std::string_view command : commands) {
    // The handler owns the finished text, so it does not depend on the caller's list of names.
    plugin.on(std::string(command),
              [text = fmt::format("{} is not available on this desktop", command)](
                  App&, CommandCall& call) { call.reply.reject(text); });
  }
}

namespace plugin_support {

const json::Value* arg(const CommandCall& call, std::string_view key) {
  // A payload of bytes has no JSON to search, so any key reads as absent.
  return call.payload.is_bytes ? nullptr : call.payload.json.find(key);
}

std::string text_arg(const CommandCall& call, std::string_view key, std::string fallback) {
  const json::Value* v = arg(call, key);
  return v && v->is_string() ? v->as_string() : fallback;
}

void reply_status(CommandCall& call, const Status& st) {
  if (st)
    call.reply.resolve_null();
  else
    call.reply.reject(st.error());
}

void reply_value(CommandCall& call, const json::Value& v) {
  call.reply.resolve_json(json::to_compact(v));
}

TablePlugin::Handler answer(Body body) {
  return [body = std::move(body)](App& app, CommandCall& call) {
    auto value = body(app, Args(call));
    if (value)
      reply_value(call, *value);
    else
      call.reply.reject(value.error());
  };
}

json::Value size_value(std::uint64_t width, std::uint64_t height) {
  json::Object o;
  o.set("width", json::Value(width));
  o.set("height", json::Value(height));
  return o;
}

json::Value position_value(std::int64_t x, std::int64_t y) {
  json::Object o;
  o.set("x", json::Value(x));
  o.set("y", json::Value(y));
  return o;
}

}  // namespace plugin_support

}  // namespace ubo::platform
