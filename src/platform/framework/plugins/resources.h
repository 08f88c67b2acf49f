// The resources plugin, and the table of resources it closes: images and menus that pages
// made (image.h, menu.h), by resource id, until they close them. Plugin commands run on the
// main thread, so the table needs no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/framework/image.h"
#include "platform/framework/plugin.h"
#include "platform/framework/plugins/table_plugin.h"

namespace ubo::platform {

struct MenuEntry {
  std::string kind;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;                    // "Check" only
  std::optional<std::string> accelerator;  // items only
  std::optional<std::uint64_t> icon;       // "Icon" only: an image resource
  std::vector<std::uint64_t> items;        // "Menu" and "Submenu"
  bool holds_items() const { return kind == "Menu" || kind == "Submenu"; }
};

class Resources {
 public:
  std::uint64_t add(std::variant<Image, MenuEntry> r) {
    std::uint64_t rid = next_++;
    table_.emplace(rid, std::move(r));
    return rid;
  }
  bool close(std::uint64_t rid) { return table_.erase(rid) > 0; }

  template <class T>
  Result<T*> get(std::uint64_t rid) {
    auto it = table_.find(rid);
    if (it == table_.end()) return fail("resource id {} not found", rid);
    T* r = std::get_if<T>(&it->second);
    if (!r)
      return fail("resource id {} is not {}", rid,
                  std::is_same_v<T, Image> ? "an image" : "a menu");
    return r;
  }
  // A menu entry, checked to be of the kind the call says it is.
  Result<MenuEntry*> menu(const plugin_support::Args& a, std::string_view rid_key = "rid",
                          std::string_view kind_key = "kind") {
    UBO_ASSIGN_OR_RETURN(auto rid, a.uint(rid_key));
    UBO_ASSIGN_OR_RETURN(auto kind, a.text(kind_key));
    auto m = get<MenuEntry>(rid);
    if (m && (*m)->kind != kind)
      return fail("resource id {} is a {}, not a {}", rid, (*m)->kind, kind);
    return m;
  }

 private:
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::variant<Image, MenuEntry>> table_;
};

std::unique_ptr<Plugin> make_resources_plugin(std::shared_ptr<Resources> res);

}  // namespace ubo::platform
