/*
 * Answers the pages' built-in commands on application facts, events, images, menus, paths, web
 * views and the tray. Each group is a table of named handlers; a common wrapper lets a handler's
 * body read its arguments by key and return a value or an error, which becomes the reply to the
 * call. Images and menu entries live in one table that the image, menu and resource groups share,
 * so an id made by one works in the others until a page closes it. Commands this desktop cannot
 * perform are registered too, and answer with a refusal.
 */
#include "platform/framework/core_plugins.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <variant>

#include "platform/framework/app.h"
#include "platform/framework/paths.h"

namespace ubo::platform {

namespace {

namespace fs = std::filesystem;

// The arguments of one call, read by key; a missing or mistyped one is refused with
// "invalid args `{key}` for command `{command}`: {why}".
class Args {
 public:
  // Keeps the part of the name after the bar for error messages, so "event|listen" is reported as
  // `listen`; a name without a bar is kept whole.
  explicit Args(const CommandCall& call) : call_(call) {
    auto bar = call.name.find('|');
    command_ = bar == std::string::npos ? call.name : call.name.substr(bar + 1);
  }

  const CommandCall& call() const { return call_; }
  const json::Value* raw(std::string_view key) const {
    // A payload of raw bytes has no keys, so the readers below report each argument of such a call
    // as missing.
    return call_.payload.is_bytes ? nullptr : call_.payload.json.find(key);
  }
  // An explicit null counts as absent here, while the typed readers refuse it as mistyped.
  // Handlers of optional arguments therefore ask this first and read the value afterwards.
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
    // The JSON type must match exactly: a negative number, or a string that holds digits, is
    // refused and never converted.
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
      // One element of another type refuses the whole array, so a handler never works on part of a
      // list.
      if (!e.is_string()) return bad(key, "expected an array of strings");
      out.push_back(e.as_string());
    }
    return out;
  }
  // The label of the window or web view the call names, else the caller's.
  std::string label(std::string_view fallback) const {
    // Unlike the other readers this one cannot fail: a label that is missing, null or not a string
    // falls back to the caller's.
    const json::Value* v = raw("label");
    return v && v->is_string() ? v->as_string() : std::string(fallback);
  }

 private:
  // A reference, not a copy: an Args must not outlive the call it was made from.
  const CommandCall& call_;
  std::string command_;
};

using Body = std::function<Result<json::Value>(App&, const Args&)>;

// A handler that answers with the body's value or error.
TablePlugin::Handler answer(Body body) {
  // The body runs to its end before the reply is sent, so each call gets one answer, either
  // compact JSON or the error. The Args is a temporary that lasts just as long as the body runs,
  // and a body must not keep a reference to it.
  return [body = std::move(body)](App& app, CommandCall& call) {
    auto value = body(app, Args(call));
    if (value)
      call.reply.resolve_json(json::to_compact(*value));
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

// ---------------------------------------------------------------------------------------
// Resources: images and menus that pages made, by resource id, until they close them.
// Plugin commands run on the main thread, so the table needs no lock.

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Four bytes a pixel. The "new" command checks that the size is width * height * 4 before an
  // image is stored, and nothing here changes an image later.
  std::string rgba;
};

// The kinds a page may create. Behaviour is chosen by comparing these exact strings elsewhere:
// "Menu" and "Submenu" hold items, "Check" has a mark and "Icon" an image, so a renamed kind must
// change in those places too.
constexpr std::string_view menu_kinds[] = {"Menu",       "Submenu", "MenuItem",
                                           "Predefined", "Check",   "Icon"};

struct MenuEntry {
  // Set once at creation to one of menu_kinds; no command changes it afterwards.
  std::string kind;
  // The page's own name for the entry, apart from its resource id. It is not checked for
  // duplicates; a lookup by it returns the first match.
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;                    // "Check" only
  std::optional<std::string> accelerator;  // items only
  std::optional<std::uint64_t> icon;       // "Icon" only: an image resource
  // Resource ids in display order, not pointers. Closing an entry does not take its id out of the
  // menus that list it, so readers must expect ids that no longer resolve.
  std::vector<std::uint64_t> items;        // "Menu" and "Submenu"
  bool holds_items() const { return kind == "Menu" || kind == "Submenu"; }
};

class Resources {
 public:
  std::uint64_t add(std::variant<Image, MenuEntry> r) {
    // Ids start at 1 and are never given out twice, so an id kept after its resource was closed
    // gives "not found" and cannot reach a newer object.
    std::uint64_t rid = next_++;
    table_.emplace(rid, std::move(r));
    return rid;
  }
  bool close(std::uint64_t rid) { return table_.erase(rid) > 0; }

  template <class T>
  Result<T*> get(std::uint64_t rid) {
    auto it = table_.find(rid);
    if (it == table_.end()) return fail("resource id {} not found", rid);
    // Images and menu entries share one id range, so a valid id can still name the wrong sort of
    // resource. The returned pointer stays good while others are added, since map nodes do not
    // move, but not after this id is closed.
    T* r = std::get_if<T>(&it->second);
    if (!r)
      return fail("resource id {} is not {}", rid,
                  std::is_same_v<T, Image> ? "an image" : "a menu");
    return r;
  }
  // A menu entry, checked to be of the kind the call says it is.
  Result<MenuEntry*> menu(const Args& a, std::string_view rid_key = "rid",
                          std::string_view kind_key = "kind") {
    auto rid = a.uint(rid_key);
    if (!rid) return std::move(rid).take_error();
    auto kind = a.text(kind_key);
    if (!kind) return std::move(kind).take_error();
    auto m = get<MenuEntry>(*rid);
    // The kind is compared only when the lookup succeeded; otherwise the lookup's own error is
    // what the return below passes on.
    if (m && (*m)->kind != *kind)
      return fail("resource id {} is a {}, not a {}", *rid, (*m)->kind, *kind);
    return m;
  }

 private:
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::variant<Image, MenuEntry>> table_;
};

// ---------------------------------------------------------------------------------------

std::unique_ptr<Plugin> app_plugin(AppFacts facts) {
  auto p = std::make_unique<TablePlugin>("app");
  // For answers that cannot change while the program runs: the value is captured when the table is
  // built and each call returns a copy.
  auto fixed = [](json::Value v) {
    return answer([v](App&, const Args&) -> Result<json::Value> { return v; });
  };
  p->on("name", fixed(json::Value(facts.name)))
      .on("version", fixed(json::Value(facts.version)))
      .on(std::string(framework_version_command), fixed(json::Value(framework_version)))
      .on("identifier", answer([](App& app, const Args&) -> Result<json::Value> {
            return json::Value(app.identifier());
          }))
      // The launcher runs from where it was built or copied, not from an installer's package.
      .on("bundle_type", fixed(json::Value()))
      .on("supports_multiple_windows", fixed(json::Value(true)));
  add_unavailable(*p, {"register_listener", "remove_listener"});
  return p;
}

// Event names: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name) {
  // The explicit ASCII ranges keep the result independent of the locale. An empty name is refused;
  // "update:done" passes and "update done" does not, because of the space.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

Result<std::string> event_name(const Args& a) {
  auto event = a.text("event");
  // A missing or mistyped name keeps the error that the reader gave it; the check applies only to
  // a string that was read.
  if (event && !valid_event_name(*event))
    return a.bad("event", "event names may hold only letters, digits, '-', '/', ':' and '_'");
  return event;
}

class EventPlugin : public TablePlugin {
 public:
  EventPlugin() : TablePlugin("event") {
    // The handlers that touch the listener table capture this object, so the plugin must stay at
    // one address for as long as they can be called. It is created on the heap and passed on by
    // pointer.
    on("listen", answer([this](App&, const Args& a) -> Result<json::Value> {
         auto event = event_name(a);
         if (!event) return std::move(event).take_error();
         std::uint64_t id = next_++;
         listeners_[id] = {*event, a.call().caller.webview};
         return json::Value(id);
       }));
    on("unlisten", answer([this](App&, const Args& a) -> Result<json::Value> {
         auto event = event_name(a);
         if (!event) return std::move(event).take_error();
         auto id = a.uint("eventId");
         if (!id) return std::move(id).take_error();
         // The listener goes only if both the id and the event name match. Any other pair is
         // ignored and still answered with null, so removing a listener twice is no error.
         if (auto it = listeners_.find(*id); it != listeners_.end() && it->second.event == *event)
           listeners_.erase(it);
         return json::Value();
       }));
    on("emit", answer([](App& app, const Args& a) -> Result<json::Value> {
         auto event = event_name(a);
         if (!event) return std::move(event).take_error();
         const json::Value* payload = a.raw("payload");
         // A missing payload is sent as null; having none is not an error.
         auto sent = app.emit(*event, payload ? *payload : json::Value());
         if (!sent) return std::move(sent).take_error();
         return json::Value();
       }));
    // The target is a label, or an object that holds one under "label".
    on("emit_to", answer([](App& app, const Args& a) -> Result<json::Value> {
         auto event = event_name(a);
         if (!event) return std::move(event).take_error();
         const json::Value* target = a.raw("target");
         // Both "main" and {"label": "main"} reach the same target. An object without a label
         // leaves a null pointer here, which the next check turns into the error.
         if (target && target->is_object()) target = target->find("label");
         if (!target || !target->is_string()) return a.bad("target", "expected a label");
         const json::Value* payload = a.raw("payload");
         auto sent = app.emit_to(target->as_string(), *event, payload ? *payload : json::Value());
         if (!sent) return std::move(sent).take_error();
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

std::unique_ptr<Plugin> image_plugin(std::shared_ptr<Resources> res) {
  auto p = std::make_unique<TablePlugin>("image");
  p->on("new", answer([res](App&, const Args& a) -> Result<json::Value> {
          auto width = a.uint("width");
          if (!width) return std::move(width).take_error();
          auto height = a.uint("height");
          if (!height) return std::move(height).take_error();
          const json::Value* rgba = a.raw("rgba");
          if (!rgba || !rgba->is_array()) return a.bad("rgba", "expected an array of bytes");
          Image image;
          // The pixels arrive as a JSON array of numbers and are packed into one byte each; a
          // value above 255 refuses the image instead of being cut to eight bits.
          for (const json::Value& b : rgba->as_array()) {
            if (b.type() != json::Type::unsigned_integer || b.as_unsigned() > 255)
              return a.bad("rgba", "expected an array of bytes");
            image.rgba.push_back(static_cast<char>(b.as_unsigned()));
          }
          // The two limits are tested before the product and keep it exact: at most 65535 * 65535
          // * 4 = 17179344900, more than 32 bits hold but well within 64. An image of 2 by 3
          // pixels needs 24 bytes.
          if (*width > 0xFFFF || *height > 0xFFFF || image.rgba.size() != *width * *height * 4)
            return fail("image of {}x{} pixels needs {} bytes of RGBA, got {}", *width, *height,
                        *width * *height * 4, image.rgba.size());
          image.width = static_cast<std::uint32_t>(*width);
          image.height = static_cast<std::uint32_t>(*height);
          return json::Value(res->add(std::move(image)));
        }))
      .on("size", answer([res](App&, const Args& a) -> Result<json::Value> {
            auto rid = a.uint("rid");
            if (!rid) return std::move(rid).take_error();
            auto image = res->get<Image>(*rid);
            if (!image) return std::move(image).take_error();
            return size_value((*image)->width, (*image)->height);
          }))
      .on("rgba", [res](App&, CommandCall& call) {
        // Written without the answer wrapper because the reply is raw bytes, not JSON. It must
        // therefore reject errors itself, and leave at once after doing so.
        Args a(call);
        auto rid = a.uint("rid");
        auto image = rid ? res->get<Image>(*rid) : Result<Image*>(std::move(rid).take_error());
        if (!image) return call.reply.reject(image.error());
        call.reply.resolve_bytes((*image)->rgba);
      });
  // No image decoder is part of this desktop.
  add_unavailable(*p, {"from_bytes", "from_path"});
  return p;
}

std::unique_ptr<Plugin> resources_plugin(std::shared_ptr<Resources> res) {
  auto p = std::make_unique<TablePlugin>("resources");
  p->on("close", answer([res](App&, const Args& a) -> Result<json::Value> {
          auto rid = a.uint("rid");
          if (!rid) return std::move(rid).take_error();
          // Images and menu entries are closed alike, whichever group made them. A second close of
          // the same id is an error.
          if (!res->close(*rid)) return fail("resource id {} not found", *rid);
          return json::Value();
        }));
  return p;
}

// Menu items are passed as [rid, kind] pairs.
json::Value item_pair(std::uint64_t rid, const MenuEntry& m) {
  return json::Array{json::Value(rid), json::Value(m.kind)};
}

Result<std::vector<std::uint64_t>> item_list(Resources& res, const Args& a, std::string_view key) {
  const json::Value* v = a.raw(key);
  if (!v || !v->is_array()) return a.bad(key, "expected an array of [rid, kind] pairs");
  // The whole list is checked before the caller changes its menu, so one bad pair leaves the menu
  // as it was.
  std::vector<std::uint64_t> out;
  for (const json::Value& pair : v->as_array()) {
    if (!pair.is_array() || pair.as_array().size() != 2 ||
        pair.as_array()[0].type() != json::Type::unsigned_integer ||
        !pair.as_array()[1].is_string())
      return a.bad(key, "expected an array of [rid, kind] pairs");
    std::uint64_t rid = pair.as_array()[0].as_unsigned();
    // Only the id decides which entry is meant. The second member must be a string, but it is not
    // compared with the entry's kind.
    auto m = res.get<MenuEntry>(rid);
    if (!m) return std::move(m).take_error();
    // Nesting is done with "Submenu" entries; a "Menu" serves only as the outermost level.
    if ((*m)->kind == "Menu") return fail("a menu cannot be an item of another menu");
    out.push_back(rid);
  }
  return out;
}

std::unique_ptr<Plugin> menu_plugin(std::shared_ptr<Resources> res) {
  auto p = std::make_unique<TablePlugin>("menu");
  using Op = std::function<Result<json::Value>(MenuEntry&, const Args&)>;
  // A command on the menu entry that "rid" and "kind" name.
  auto on_entry = [res](Op op) {
    // The entry is looked up anew on each call, so the operation gets a live one whose kind
    // matches what the page claims. An id that is closed, or of another kind, never reaches it.
    return answer([res, op](App&, const Args& a) -> Result<json::Value> {
      auto m = res->menu(a);
      if (!m) return std::move(m).take_error();
      return op(**m, a);
    });
  };
  // A command on the items of a menu or submenu.
  auto on_items = [on_entry](Op op) {
    return on_entry([op](MenuEntry& m, const Args& a) -> Result<json::Value> {
      // Checked once here, so the operations wrapped by this can use the item list without testing
      // the kind again.
      if (!m.holds_items()) return fail("a {} holds no items", m.kind);
      return op(m, a);
    });
  };
  auto insert_at = [res](MenuEntry& m, const Args& a, std::size_t at) -> Result<json::Value> {
    auto items = item_list(*res, a, "items");
    if (!items) return std::move(items).take_error();
    // A position equal to the size is allowed and appends: with three items, 0 to 3 are valid and
    // 4 is refused. Both checks come before the insertion, so a refused call changes nothing.
    if (at > m.items.size()) return a.bad("position", "past the end of the menu");
    m.items.insert(m.items.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
    return json::Value();
  };

  p->on(
      "new", answer([res](App&, const Args& a) -> Result<json::Value> {
        auto kind = a.text("kind");
        if (!kind) return std::move(kind).take_error();
        if (std::find(std::begin(menu_kinds), std::end(menu_kinds), *kind) == std::end(menu_kinds))
          return a.bad("kind", fmt::format("unknown menu kind `{}`", *kind));
        MenuEntry m;
        m.kind = *kind;
        const json::Value* o = a.raw("options");
        if (o && !o->is_null() && !o->is_object()) return a.bad("options", "expected an object");
        // Options are read leniently: one that is absent or of the wrong type takes its default
        // instead of failing the call.
        auto opt_text = [&](std::string_view key) -> std::optional<std::string> {
          const json::Value* v = o && o->is_object() ? o->find(key) : nullptr;
          return v && v->is_string() ? std::optional<std::string>(v->as_string()) : std::nullopt;
        };
        auto opt_flag = [&](std::string_view key, bool fallback) {
          const json::Value* v = o && o->is_object() ? o->find(key) : nullptr;
          return v && v->is_bool() ? v->as_bool() : fallback;
        };
        m.text = opt_text("text").value_or("");
        m.enabled = opt_flag("enabled", true);
        // A "checked" option on any other kind is dropped, so the mark can be set only where the
        // commands can also read it.
        m.checked = m.kind == "Check" && opt_flag("checked", false);
        if (!m.holds_items()) m.accelerator = opt_text("accelerator");
        // Stored before its id is settled, because the default id is built from the resource id:
        // the entry with resource id 7 becomes "menu-7". The lookup that follows cannot fail, as
        // the entry was added just now.
        std::uint64_t rid = res->add(m);
        auto made = res->get<MenuEntry>(rid);
        (*made)->id = opt_text("id").value_or(fmt::format("menu-{}", rid));
        return json::Value(json::Array{json::Value(rid), json::Value((*made)->id)});
      }));
  p->on("append", on_items([insert_at](MenuEntry& m, const Args& a) {
          return insert_at(m, a, m.items.size());
        }))
      .on("prepend",
          on_items([insert_at](MenuEntry& m, const Args& a) { return insert_at(m, a, 0); }))
      .on("insert", on_items([insert_at](MenuEntry& m, const Args& a) -> Result<json::Value> {
            auto at = a.uint("position");
            if (!at) return std::move(at).take_error();
            // Clamped before the cast for platforms where size_t has 32 bits: a plain cast would
            // turn 4294967297 into 1 and insert there, while the clamped value is refused as past
            // the end.
            return insert_at(m, a,
                             static_cast<std::size_t>(std::min<std::uint64_t>(*at, SIZE_MAX)));
          }))
      .on("remove", on_items([](MenuEntry& m, const Args& a) -> Result<json::Value> {
            const json::Value* item = a.raw("item");
            if (!item || !item->is_array() || item->as_array().empty() ||
                item->as_array()[0].type() != json::Type::unsigned_integer)
              return a.bad("item", "expected a [rid, kind] pair");
            // Takes out the first occurrence only, since nothing stops a page from adding the same
            // item twice. The entry itself stays in the resource table until it is closed.
            auto it = std::find(m.items.begin(), m.items.end(), item->as_array()[0].as_unsigned());
            if (it == m.items.end())
              return fail("item {} is not in the menu", item->as_array()[0].as_unsigned());
            m.items.erase(it);
            return json::Value();
          }))
      .on("remove_at", on_items([res](MenuEntry& m, const Args& a) -> Result<json::Value> {
            auto at = a.uint("position");
            if (!at) return std::move(at).take_error();
            // A position past the end answers null and is no error, unlike in "insert".
            if (*at >= m.items.size()) return json::Value();
            std::uint64_t rid = m.items[*at];
            m.items.erase(m.items.begin() + static_cast<std::ptrdiff_t>(*at));
            // The id leaves the menu even if its entry was closed before; the answer is then null,
            // because there is no kind left to report.
            auto item = res->get<MenuEntry>(rid);
            return item ? item_pair(rid, **item) : json::Value();
          }))
      .on("items", on_items([res](MenuEntry& m, const Args&) -> Result<json::Value> {
            json::Array out;
            // Closed entries are skipped, so the list can be shorter than the stored one. The
            // positions that "insert" and "remove_at" take count the stored ids, closed ones
            // included.
            for (std::uint64_t rid : m.items)
              if (auto item = res->get<MenuEntry>(rid)) out.push_back(item_pair(rid, **item));
            return json::Value(std::move(out));
          }))
      .on("get", on_items([res](MenuEntry& m, const Args& a) -> Result<json::Value> {
            auto id = a.text("id");
            if (!id) return std::move(id).take_error();
            // Searches the direct items in order and does not descend into submenus. No match
            // gives null, not an error.
            for (std::uint64_t rid : m.items)
              if (auto item = res->get<MenuEntry>(rid); item && (*item)->id == *id)
                return item_pair(rid, **item);
            return json::Value();
          }))
      .on("text", on_entry([](MenuEntry& m, const Args&) -> Result<json::Value> {
            return json::Value(m.text);
          }))
      .on("set_text", on_entry([](MenuEntry& m, const Args& a) -> Result<json::Value> {
            auto text = a.text("text");
            if (!text) return std::move(text).take_error();
            m.text = *text;
            return json::Value();
          }))
      .on("is_enabled", on_entry([](MenuEntry& m, const Args&) -> Result<json::Value> {
            return json::Value(m.enabled);
          }))
      .on("set_enabled", on_entry([](MenuEntry& m, const Args& a) -> Result<json::Value> {
            auto on = a.flag("enabled");
            if (!on) return std::move(on).take_error();
            m.enabled = *on;
            return json::Value();
          }))
      .on("set_accelerator", on_entry([](MenuEntry& m, const Args& a) -> Result<json::Value> {
            if (m.holds_items()) return fail("a {} has no accelerator", m.kind);
            // A null or missing accelerator clears the one that was set; any other value must be a
            // string, which is stored as given without parsing.
            if (!a.has("accelerator")) {
              m.accelerator.reset();
              return json::Value();
            }
            auto accelerator = a.text("accelerator");
            if (!accelerator) return std::move(accelerator).take_error();
            m.accelerator = *accelerator;
            return json::Value();
          }))
      .on("is_checked", on_entry([](MenuEntry& m, const Args&) -> Result<json::Value> {
            if (m.kind != "Check") return fail("a {} cannot be checked", m.kind);
            return json::Value(m.checked);
          }))
      .on("set_checked", on_entry([](MenuEntry& m, const Args& a) -> Result<json::Value> {
            if (m.kind != "Check") return fail("a {} cannot be checked", m.kind);
            auto on = a.flag("checked");
            if (!on) return std::move(on).take_error();
            m.checked = *on;
            return json::Value();
          }))
      .on("set_icon", answer([res](App&, const Args& a) -> Result<json::Value> {
            auto m = res->menu(a);
            if (!m) return std::move(m).take_error();
            if ((*m)->kind != "Icon") return fail("a {} has no icon", (*m)->kind);
            if (!a.has("icon")) {
              (*m)->icon.reset();
              return json::Value();
            }
            auto icon = a.uint("icon");
            if (!icon) return std::move(icon).take_error();
            // Looked up only to make sure that the id names an image now. The entry keeps the id
            // and not the pixels, and closing the image later does not clear it.
            auto image = res->get<Image>(*icon);
            if (!image) return std::move(image).take_error();
            (*m)->icon = *icon;
            return json::Value();
          }));
  // Windows of this desktop have no menu bar and it shows no native menus; the last two
  // are for another operating system's application menu.
  add_unavailable(*p, {"popup", "create_default", "set_as_app_menu", "set_as_window_menu",
                       "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"});
  return p;
}

// ---------------------------------------------------------------------------------------
// Paths: text operations on the platform's paths, and the application's folders.

Result<fs::path> base_directory(App& app, std::string_view name) {
  // Two names share one folder: settings and data are not kept apart. An unknown name is an error,
  // so a misspelt one cannot lead to some default folder.
  if (name == "appData" || name == "appConfig") return app.path().app_data_dir();
  if (name == "appLocalData") return app.path().app_local_data_dir();
  if (name == "resource") return app.path().resource_dir();
  if (name == "temp") return app.path().temp_dir();
  if (name == "executable") return executable_dir();
  if (name == "home") return home_dir();
  return fail("unknown base directory `{}`", name);
}

json::Value path_value(const fs::path& p) { return json::Value(p.string()); }

Result<fs::path> one_path(const Args& a) {
  auto text = a.text("path");
  if (!text) return std::move(text).take_error();
  return fs::path(*text);
}

std::unique_ptr<Plugin> path_plugin() {
  auto p = std::make_unique<TablePlugin>("path");
  auto on_path = [](std::function<Result<json::Value>(const fs::path&, const Args&)> op) {
    return answer([op](App&, const Args& a) -> Result<json::Value> {
      auto path = one_path(a);
      if (!path) return std::move(path).take_error();
      return op(*path, a);
    });
  };
  p->on("resolve_directory", answer([](App& app, const Args& a) -> Result<json::Value> {
          auto directory = a.text("directory");
          if (!directory) return std::move(directory).take_error();
          auto base = base_directory(app, *directory);
          if (!base) return std::move(base).take_error();
          if (!a.has("path")) return path_value(*base);
          auto rest = one_path(a);
          if (!rest) return std::move(rest).take_error();
          // Appending an absolute path would replace the base entirely: "/data" / "/etc" gives
          // "/etc". It is refused so that the answer starts from the folder asked for.
          if (rest->is_absolute()) return a.bad("path", "expected a relative path");
          return path_value((*base / *rest).lexically_normal());
        }))
      .on("resolve", answer([](App&, const Args& a) -> Result<json::Value> {
            auto paths = a.texts("paths");
            if (!paths) return std::move(paths).take_error();
            std::error_code ec;
            fs::path out = fs::current_path(ec);
            if (ec) return fail("current folder unknown: {}", ec.message());
            // Parts are appended from left to right, and an absolute one starts over: from "/a",
            // the parts "b", "/c" and "d" give "/c/d". Normalizing works on the text alone, so
            // links are not followed and nothing needs to exist.
            for (const std::string& part : *paths) out /= part;
            return path_value(out.lexically_normal());
          }))
      .on("join", answer([](App&, const Args& a) -> Result<json::Value> {
            auto paths = a.texts("paths");
            if (!paths) return std::move(paths).take_error();
            // Works like "resolve" but without the current folder, so relative parts give a
            // relative path: "a", ".." and "b" become "b".
            fs::path out;
            for (const std::string& part : *paths) out /= part;
            return path_value(out.empty() ? fs::path(".") : out.lexically_normal());
          }))
      .on("normalize", on_path([](const fs::path& path, const Args&) -> Result<json::Value> {
            // Normalizing an empty path leaves it empty, so "." is returned to give the page a
            // usable path.
            return path_value(path.empty() ? fs::path(".") : path.lexically_normal());
          }))
      .on("dirname", on_path([](const fs::path& path, const Args&) -> Result<json::Value> {
            fs::path parent = path.lexically_normal().parent_path();
            // A bare name such as "c" has an empty parent, and the root is its own parent; both
            // are reported as having none. For "/a/b/../c" the normalized form is "/a/c" and the
            // answer "/a".
            if (parent.empty() || parent == path.lexically_normal())
              return Error{"path does not have a parent"};
            return path_value(parent);
          }))
      .on("extname", on_path([](const fs::path& path, const Args&) -> Result<json::Value> {
            std::string ext = path.filename().extension().string();
            // The extension includes its dot, so one shorter than two characters is either none or
            // a lone dot, as in "name.". For "a.tar.gz" the answer is "gz"; a name like ".profile"
            // counts as having none.
            if (ext.size() < 2) return Error{"path does not have an extension"};
            return json::Value(ext.substr(1));
          }))
      .on("basename", on_path([](const fs::path& path, const Args& a) -> Result<json::Value> {
            fs::path name = path.lexically_normal().filename();
            if (name.empty() || name == "." || name == "..")
              return Error{"path does not have a basename"};
            std::string out = name.string();
            if (a.has("ext")) {
              auto ext = a.text("ext");
              if (!ext) return std::move(ext).take_error();
              // The suffix is compared as text, dot included: "x.json" with ".json" gives "x". It
              // must be shorter than the name, so a file called ".json" keeps its name and the
              // result is never empty.
              if (!ext->empty() && out.size() > ext->size() && out.ends_with(*ext))
                out.resize(out.size() - ext->size());
            }
            return json::Value(out);
          }))
      .on("is_absolute", on_path([](const fs::path& path, const Args&) -> Result<json::Value> {
            return json::Value(path.is_absolute());
          }));
  return p;
}

// ---------------------------------------------------------------------------------------

std::unique_ptr<Plugin> webview_plugin() {
  auto p = std::make_unique<TablePlugin>("webview");
  // Each window holds one web view under its own label, filling its client area.
  auto on_webview = [](std::function<json::Value(Window&)> op) {
    return answer([op](App& app, const Args& a) -> Result<json::Value> {
      // The web view's label is also its window's label, so looking up the window finds the view.
      // A call that names no label acts on the view that made it.
      std::string label = a.label(a.call().caller.webview);
      auto w = app.window(label);
      if (!w) return fail("webview not found: {}", label);
      return op(*w);
    });
  };
  p->on("get_all_webviews", answer([](App& app, const Args&) -> Result<json::Value> {
          json::Array out;
          for (const auto& w : app.windows()) {
            json::Object o;
            // Both fields carry the same value, because view and window share one label.
            o.set("label", json::Value(w->label()));
            o.set("windowLabel", json::Value(w->label()));
            out.push_back(json::Value(std::move(o)));
          }
          return json::Value(std::move(out));
        }))
      .on("webview_position", on_webview([](Window&) { return position_value(0, 0); }))
      .on("webview_size", on_webview([](Window& w) {
            auto s = w.state();
            return size_value(static_cast<std::uint64_t>(s.width),
                              static_cast<std::uint64_t>(s.height));
          }));
  add_unavailable(*p, {"internal_toggle_devtools"});
  return p;
}

// The tray of this desktop holds the launcher's own icon only.
std::unique_ptr<Plugin> tray_plugin() {
  auto p = std::make_unique<TablePlugin>("tray");
  // These commands are refused by name, so a page that tries to make or change a tray icon gets a
  // clear error.
  add_unavailable(*p, {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template",
                       "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                       "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
  return p;
}

}  // namespace

void add_unavailable(TablePlugin& plugin, std::initializer_list<std::string_view> commands) {
  for (std::string_view command : commands) {
    // The message is built once at registration and owned by the handler, so nothing refers to the
    // list of names afterwards. "popup", for example, is rejected with "popup is not available on
    // this desktop".
    plugin.on(std::string(command),
              [text = fmt::format("{} is not available on this desktop", command)](
                  App&, CommandCall& call) { call.reply.reject(text); });
  }
}

std::vector<std::unique_ptr<Plugin>> make_core_plugins(AppFacts facts) {
  // One table for three plugins: an image made by "image" can be set on a menu entry by "menu" and
  // closed by "resources". With a table each, their ids would not be known to one another. The
  // handlers share ownership, so it lives as long as the last of them.
  auto resources = std::make_shared<Resources>();
  std::vector<std::unique_ptr<Plugin>> out;
  out.push_back(app_plugin(std::move(facts)));
  out.push_back(std::make_unique<EventPlugin>());
  out.push_back(image_plugin(resources));
  out.push_back(menu_plugin(resources));
  out.push_back(path_plugin());
  out.push_back(resources_plugin(resources));
  out.push_back(tray_plugin());
  out.push_back(webview_plugin());
  return out;
}

}  // namespace ubo::platform
