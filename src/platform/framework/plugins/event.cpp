/*
 * Keeps a table of event listeners and passes events from pages on to the app. Each of the four
 * commands checks the event name first, so a bad name changes nothing and emits nothing. listen
 * files the name with the calling webview under a fresh id, and unlisten needs that id together
 * with the same name. emit and emit_to hand the name and payload to the app, which does the
 * delivery.
 */
#include "platform/framework/plugins/event.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "platform/framework/app.h"
#include "platform/framework/plugins/table_plugin.h"

namespace ubo::platform {

using plugin_support::answer;
using plugin_support::Args;

namespace {

// Event names: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

Result<std::string> event_name(const Args& a) {
  // When text() fails, its error is returned as it is; the name is tested only if there is one.
  // "my/event:1" passes, "my event" is refused for its space.
  auto event = a.text("event");
  if (event && !valid_event_name(*event))
    return a.bad("event", "event names may hold only letters, digits, '-', '/', ':' and '_'");
  return event;
}

class EventPlugin : public TablePlugin {
 public:
  EventPlugin() : TablePlugin("event") {
    on("listen", answer([this](App&, const Args& a) -> Result<json::Value> {
         UBO_ASSIGN_OR_RETURN(auto event, event_name(a));
         // Ids count up from 1 and are not reused, so a late unlisten cannot hit a newer listener.
         std::uint64_t id = next_++;
         listeners_[id] = {event, a.call().caller.webview};
         return json::Value(id);
       }));
    on("unlisten", answer([this](App&, const Args& a) -> Result<json::Value> {
         UBO_ASSIGN_OR_RETURN(auto event, event_name(a));
         UBO_ASSIGN_OR_RETURN(auto id, a.uint("eventId"));
         // An unknown id, or one filed under another event name, removes nothing and the call
         // still succeeds, so unlisten may be repeated.
         if (auto it = listeners_.find(id); it != listeners_.end() && it->second.event == event)
           listeners_.erase(it);
         return json::Value();
       }));
    on("emit", answer([](App& app, const Args& a) -> Result<json::Value> {
         UBO_ASSIGN_OR_RETURN(auto event, event_name(a));
         const json::Value* payload = a.raw("payload");
         UBO_TRY(app.emit(event, payload ? *payload : json::Value()));
         return json::Value();
       }));
    // The target is a label, or an object that holds one under "label".
    on("emit_to", answer([](App& app, const Args& a) -> Result<json::Value> {
         UBO_ASSIGN_OR_RETURN(auto event, event_name(a));
         const json::Value* target = a.raw("target");
         if (target && target->is_object()) target = target->find("label");
         // The lookup above may leave target null, so this one test covers a missing target, an
         // object without a label and a label that is not text.
         if (!target || !target->is_string()) return a.bad("target", "expected a label");
         const json::Value* payload = a.raw("payload");
         UBO_TRY(app.emit_to(target->as_string(), event, payload ? *payload : json::Value()));
         return json::Value();
       }));
  }

 private:
  struct Listener {
    std::string event;
    std::string webview;
  };
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
};

}  // namespace

std::unique_ptr<Plugin> make_event_plugin() { return std::make_unique<EventPlugin>(); }

}  // namespace ubo::platform
