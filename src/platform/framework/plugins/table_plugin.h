// What the framework's plugins share: a plugin whose commands are a table of handlers, the
// rejection of commands that this desktop cannot carry out, and the reading of a call's
// arguments and the forms of its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/framework/plugin.h"

namespace ubo::platform {

// A plugin whose commands are a table of handlers.
class TablePlugin : public Plugin {
 public:
  using Handler = std::function<void(App&, CommandCall&)>;
  explicit TablePlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
  TablePlugin& on(std::string command, Handler handler);

 private:
  std::string name_;
  std::map<std::string, Handler, std::less<>> commands_;
};

// Gives each command a handler that rejects the call with
// "{command} is not available on this desktop".
void add_unavailable(TablePlugin& plugin, std::initializer_list<std::string_view> commands);

namespace plugin_support {

// The argument `key` of a call with JSON arguments; null when there is none.
const json::Value* arg(const CommandCall& call, std::string_view key);
// The text argument `key`, or `fallback` when there is none or it is not text.
std::string text_arg(const CommandCall& call, std::string_view key, std::string fallback = {});

// Answers null, or rejects the call with the status's error.
void reply_status(CommandCall& call, const Status& st);
void reply_value(CommandCall& call, const json::Value& v);

// The arguments of one call, read by key; a missing or mistyped one is refused with
// "invalid args `{key}` for command `{command}`: {why}".
class Args {
 public:
  explicit Args(const CommandCall& call) : call_(call) {
    auto bar = call.name.find('|');
    command_ = bar == std::string::npos ? call.name : call.name.substr(bar + 1);
  }

  const CommandCall& call() const { return call_; }
  const json::Value* raw(std::string_view key) const { return arg(call_, key); }
  bool has(std::string_view key) const {
    const json::Value* v = raw(key);
    return v && !v->is_null();
  }
  Error bad(std::string_view key, std::string_view why) const {
    return fail("invalid args `{}` for command `{}`: {}", key, command_, why);
  }

  Result<std::string> text(std::string_view key) const {
    const json::Value* v = raw(key);
    if (!v) return bad(key, "missing");
    if (!v->is_string()) return bad(key, "expected a string");
    return v->as_string();
  }
  Result<std::uint64_t> uint(std::string_view key) const {
    const json::Value* v = raw(key);
    if (!v) return bad(key, "missing");
    if (v->type() != json::Type::unsigned_integer) return bad(key, "expected an unsigned integer");
    return v->as_unsigned();
  }
  Result<std::int64_t> integer(std::string_view key) const {
    const json::Value* v = raw(key);
    if (!v) return bad(key, "missing");
    if (v->type() == json::Type::integer) return v->as_negative();
    if (v->type() == json::Type::unsigned_integer && v->as_unsigned() <= INT64_MAX)
      return static_cast<std::int64_t>(v->as_unsigned());
    return bad(key, "expected an integer");
  }
  Result<bool> flag(std::string_view key) const {
    const json::Value* v = raw(key);
    if (!v) return bad(key, "missing");
    if (!v->is_bool()) return bad(key, "expected a boolean");
    return v->as_bool();
  }
  Result<std::vector<std::string>> texts(std::string_view key) const {
    const json::Value* v = raw(key);
    if (!v) return bad(key, "missing");
    if (!v->is_array()) return bad(key, "expected an array of strings");
    std::vector<std::string> out;
    for (const json::Value& e : v->as_array()) {
      if (!e.is_string()) return bad(key, "expected an array of strings");
      out.push_back(e.as_string());
    }
    return out;
  }
  // The label of the window or web view the call names, else the caller's.
  std::string label(std::string_view fallback) const {
    const json::Value* v = raw("label");
    return v && v->is_string() ? v->as_string() : std::string(fallback);
  }

 private:
  const CommandCall& call_;
  std::string command_;
};

using Body = std::function<Result<json::Value>(App&, const Args&)>;

// A handler that answers with the body's value or error.
TablePlugin::Handler answer(Body body);

// {"width", "height"} and {"x", "y"}.
json::Value size_value(std::uint64_t width, std::uint64_t height);
json::Value position_value(std::int64_t x, std::int64_t y);

}  // namespace plugin_support

}  // namespace ubo::platform
