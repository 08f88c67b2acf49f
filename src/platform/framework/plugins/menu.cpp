/*
 * Keeps menus and their items as plain entries in the shared resource table and lets pages edit
 * them. An entry lists its children by resource id, so a child is looked up again at each use and
 * may have been closed in the meantime. Commands on an existing entry find it by "rid" and "kind",
 * and those on children also require a kind that holds items. append, prepend and insert differ
 * only in the position they give to insert_at.
 */
#include "platform/framework/plugins/menu.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <vector>

#include "platform/framework/app.h"
#include "platform/framework/plugins/table_plugin.h"

namespace ubo::platform {

using plugin_support::answer;
using plugin_support::Args;

namespace {

// The spelling matters: "Menu", "Submenu", "Check" and "Icon" are compared as text elsewhere to
// decide what an entry can do, so a renamed kind must change there too.
constexpr std::string_view menu_kinds[] = {"Menu",       "Submenu", "MenuItem",
                                           "Predefined", "Check",   "Icon"};

// Menu items are passed as [rid, kind] pairs.
json::Value item_pair(std::uint64_t rid, const MenuEntry& m) {
  // The kind goes along because a later command on the item must name it next to the rid, as in
  // [7, "Check"].
  return json::Array{json::Value(rid), json::Value(m.kind)};
}

// Reads the pairs under `key` and returns their rids in the given order. The first bad pair fails
// the whole list, so a caller that inserts the result adds all items or none. An empty array gives
// an empty list, and repeated rids are kept.
Result<std::vector<std::uint64_t>> item_list(Resources& res, const Args& a, std::string_view key) {
  const json::Value* v = a.raw(key);
  if (!v || !v->is_array()) return a.bad(key, "expected an array of [rid, kind] pairs");
  std::vector<std::uint64_t> out;
  for (const json::Value& pair : v->as_array()) {
    // The length is tested before elements 0 and 1 are read. The kind in the pair must be text,
    // but the rule below goes by the kind stored in the table.
    if (!pair.is_array() || pair.as_array().size() != 2 ||
        pair.as_array()[0].type() != json::Type::unsigned_integer ||
        !pair.as_array()[1].is_string())
      return a.bad(key, "expected an array of [rid, kind] pairs");
    std::uint64_t rid = pair.as_array()[0].as_unsigned();
    // Refuses ids that are closed or belong to an image, so an item exists at least at the time it
    // is inserted.
    UBO_ASSIGN_OR_RETURN(auto m, res.get<MenuEntry>(rid));
    // Only "Menu" is barred; a "Submenu" may be an item.
    if (m->kind == "Menu") return fail("a menu cannot be an item of another menu");
    out.push_back(rid);
  }
  return out;
}

}  // namespace

std::unique_ptr<Plugin> make_menu_plugin(std::shared_ptr<Resources> res) {
  auto p = std::make_unique<TablePlugin>("menu");
  using Op = std::function<Result<json::Value>(MenuEntry&, const Args&)>;
  // A command on the menu entry that "rid" and "kind" name.
  auto on_entry = [res](Op op) {
    // The handler holds copies of res and op because it runs long after this function has
    // returned. The pointer from menu() leads into the table, so op changes the stored entry
    // itself.
    return answer([res, op](App&, const Args& a) -> Result<json::Value> {
      UBO_ASSIGN_OR_RETURN(auto m, res->menu(a));
      return op(*m, a);
    });
  };
  // A command on the items of a menu or submenu.
  auto on_items = [on_entry](Op op) {
    return on_entry([op](MenuEntry& m, const Args& a) -> Result<json::Value> {
      // Runs after rid and kind have been matched, so the message names the entry's real kind.
      if (!m.holds_items()) return fail("a {} holds no items", m.kind);
      return op(m, a);
    });
  };
  // Puts the items of the call in front of position `at`. The list is read and checked in full
  // before m.items is touched.
  auto insert_at = [res](MenuEntry& m, const Args& a, std::size_t at) -> Result<json::Value> {
    UBO_ASSIGN_OR_RETURN(auto items, item_list(*res, a, "items"));
    // A position equal to the size is valid and appends: with three items, 0 to 3 are accepted and
    // 4 is refused.
    if (at > m.items.size()) return a.bad("position", "past the end of the menu");
    // Items from `at` on move back and the new ones keep their order: 8 and 9 put at 1 into [1, 2]
    // give [1, 8, 9, 2].
    m.items.insert(m.items.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
    return json::Value();
  };

  p->on("new", answer([res](App&, const Args& a) -> Result<json::Value> {
          UBO_ASSIGN_OR_RETURN(auto kind, a.text("kind"));
          // Refused before anything is stored, since later checks compare the kind as text and
          // would treat an unknown one as a plain item.
          if (std::find(std::begin(menu_kinds), std::end(menu_kinds), kind) == std::end(menu_kinds))
            return a.bad("kind", fmt::format("unknown menu kind `{}`", kind));
          MenuEntry m;
          m.kind = kind;
          const json::Value* o = a.raw("options");
          // Missing and null options both count as none; the two helpers below then find nothing
          // and the defaults apply.
          if (o && !o->is_null() && !o->is_object()) return a.bad("options", "expected an object");
          // An option of the wrong type counts as absent and is not an error: a "text" of 5 leaves
          // the text empty.
          auto opt_text = [&](std::string_view key) -> std::optional<std::string> {
            const json::Value* v = o && o->is_object() ? o->find(key) : nullptr;
            return v && v->is_string() ? std::optional<std::string>(v->as_string()) : std::nullopt;
          };
          // The same leniency for flags: an "enabled" of "no" is not a bool, so the fallback true
          // stands.
          auto opt_flag = [&](std::string_view key, bool fallback) {
            const json::Value* v = o && o->is_object() ? o->find(key) : nullptr;
            return v && v->is_bool() ? v->as_bool() : fallback;
          };
          m.text = opt_text("text").value_or("");
          m.enabled = opt_flag("enabled", true);
          // The kind must be set by now, as this line and the next depend on it. Other kinds drop
          // a given "checked", and menus and submenus drop an accelerator.
          m.checked = m.kind == "Check" && opt_flag("checked", false);
          if (!m.holds_items()) m.accelerator = opt_text("accelerator");
          // The entry goes into the table first because the default id is built from its rid: rid
          // 7 without an "id" becomes "menu-7". add() receives a copy of m, so the id has to be
          // set through the pointer to the stored entry.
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
            UBO_ASSIGN_OR_RETURN(auto at, a.uint("position"));
            // The clamp keeps a huge 64-bit position from wrapping to a small index where size_t
            // is narrower. The clamped value is then refused by insert_at as past the end.
            return insert_at(m, a, static_cast<std::size_t>(std::min<std::uint64_t>(at, SIZE_MAX)));
          }))
      .on("remove", on_items([](MenuEntry& m, const Args& a) -> Result<json::Value> {
            const json::Value* item = a.raw("item");
            if (!item || !item->is_array() || item->as_array().empty() ||
                item->as_array()[0].type() != json::Type::unsigned_integer)
              return a.bad("item", "expected a [rid, kind] pair");
            // Only the rid takes part in the search. If the item is listed twice, the first one
            // goes; the item's own resource stays in the table until it is closed.
            auto it = std::find(m.items.begin(), m.items.end(), item->as_array()[0].as_unsigned());
            if (it == m.items.end())
              return fail("item {} is not in the menu", item->as_array()[0].as_unsigned());
            m.items.erase(it);
            return json::Value();
          }))
      .on("remove_at", on_items([res](MenuEntry& m, const Args& a) -> Result<json::Value> {
            UBO_ASSIGN_OR_RETURN(auto at, a.uint("position"));
            // A position past the end is no error here, unlike in insert: the reply is simply an
            // empty value.
            if (at >= m.items.size()) return json::Value();
            // The rid is read before the erase, which moves the next item into this slot.
            std::uint64_t rid = m.items[at];
            m.items.erase(m.items.begin() + static_cast<std::ptrdiff_t>(at));
            auto item = res->get<MenuEntry>(rid);
            // The slot is gone even if the item was closed earlier; there is then no entry to
            // describe, so the reply is an empty value.
            return item ? item_pair(rid, **item) : json::Value();
          }))
      .on("items", on_items([res](MenuEntry& m, const Args&) -> Result<json::Value> {
            json::Array out;
            // Closed items are skipped but stay in m.items, so the reply can be shorter than the
            // list.
            for (std::uint64_t rid : m.items)
              if (auto item = res->get<MenuEntry>(rid)) out.push_back(item_pair(rid, **item));
            return json::Value(std::move(out));
          }))
      .on("get", on_items([res](MenuEntry& m, const Args& a) -> Result<json::Value> {
            UBO_ASSIGN_OR_RETURN(auto id, a.text("id"));
            // Looks only at direct children and does not descend into submenus. Ids chosen by
            // pages are not checked for duplicates, so the first match in menu order wins.
            for (std::uint64_t rid : m.items)
              if (auto item = res->get<MenuEntry>(rid); item && (*item)->id == id)
                return item_pair(rid, **item);
            return json::Value();
          }))
      .on("text", on_entry([](MenuEntry& m, const Args&) -> Result<json::Value> {
            return json::Value(m.text);
          }))
      .on("set_text", on_entry([](MenuEntry& m, const Args& a) -> Result<json::Value> {
            UBO_ASSIGN_OR_RETURN(auto text, a.text("text"));
            m.text = text;
            return json::Value();
          }))
      .on("is_enabled", on_entry([](MenuEntry& m, const Args&) -> Result<json::Value> {
            return json::Value(m.enabled);
          }))
      .on("set_enabled", on_entry([](MenuEntry& m, const Args& a) -> Result<json::Value> {
            UBO_ASSIGN_OR_RETURN(auto on, a.flag("enabled"));
            m.enabled = on;
            return json::Value();
          }))
      .on("set_accelerator", on_entry([](MenuEntry& m, const Args& a) -> Result<json::Value> {
            // Matches "new", which stores no accelerator for a menu or submenu.
            if (m.holds_items()) return fail("a {} has no accelerator", m.kind);
            // A call without the argument clears the accelerator, so leaving it out does not mean
            // "keep it".
            if (!a.has("accelerator")) {
              m.accelerator.reset();
              return json::Value();
            }
            UBO_ASSIGN_OR_RETURN(auto accelerator, a.text("accelerator"));
            m.accelerator = accelerator;
            return json::Value();
          }))
      .on("is_checked", on_entry([](MenuEntry& m, const Args&) -> Result<json::Value> {
            // Asking another kind is an error, not false, so a page notices that it holds the
            // wrong item.
            if (m.kind != "Check") return fail("a {} cannot be checked", m.kind);
            return json::Value(m.checked);
          }))
      .on("set_checked", on_entry([](MenuEntry& m, const Args& a) -> Result<json::Value> {
            if (m.kind != "Check") return fail("a {} cannot be checked", m.kind);
            UBO_ASSIGN_OR_RETURN(auto on, a.flag("checked"));
            m.checked = on;
            return json::Value();
          }))
      .on("set_icon", answer([res](App&, const Args& a) -> Result<json::Value> {
            UBO_ASSIGN_OR_RETURN(auto m, res->menu(a));
            if (m->kind != "Icon") return fail("a {} has no icon", m->kind);
            if (!a.has("icon")) {
              m->icon.reset();
              return json::Value();
            }
            UBO_ASSIGN_OR_RETURN(auto icon, a.uint("icon"));
            // Called only for its error: an unknown id or a menu's id is refused before the old
            // icon is replaced. The lookup adds and removes nothing, so m stays valid.
            UBO_TRY(res->get<Image>(icon));
            m->icon = icon;
            return json::Value();
          }));
  // Windows of this desktop have no menu bar and it shows no native menus; the last two
  // are for another operating system's application menu.
  add_unavailable(*p, {"popup", "create_default", "set_as_app_menu", "set_as_window_menu",
                       "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"});
  return p;
}

}  // namespace ubo::platform
