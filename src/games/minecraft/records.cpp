/*
 * Turns the Minecraft records into JSON objects and reduces folder paths to keys, names and
 * parents. The writers emit their keys in the order of the calls, and the list writer reaches the
 * instance writer through its Codec specialisation. They return nothing and so cannot refuse a
 * path, which is why check_dirs_writable has to pass before they run. The path helpers work on the
 * path's own text or components.
 */
#include "games/minecraft/records.h"

#include <algorithm>

#include "base/fs.h"
#include "base/text.h"

namespace ubo::games::minecraft {

std::string_view fit_text(McFit fit) {
  switch (fit) {
    case McFit::yes:
      return "yes";
    case McFit::no:
      return "no";
    case McFit::unknown:
      return "unknown";
  }
  return "unknown";
}

namespace {

// The key is written whether or not there is a value, unlike "updatedFrom" and "errors", which are
// left out of the object.
void write_text_or_null(json::Writer& w, std::string_view key,
                        const std::optional<std::string>& v) {
  w.key(key);
  json::Codec<std::optional<std::string>>::write(w, v);
}

void write_dir(json::Writer& w, const Folder& dir) {
  w.key("dir");
  w.string(base::path_text(dir));
}

// Looks at the native bytes, because path_text would already have replaced the ill-formed parts
// that this has to find.
Status dir_writable(const Folder& dir) {
  if (!base::is_valid_utf8(dir.native())) return fail("path contains invalid UTF-8 characters");
  return {};
}

}  // namespace

void write_mc_instance(json::Writer& w, const McInstance& v) {
  w.begin_object();
  write_dir(w, v.dir);
  w.key("name");
  w.string(v.name);
  w.key("fit");
  w.string(fit_text(v.fit));
  write_text_or_null(w, "loader", v.loader);
  write_text_or_null(w, "mcVersion", v.mc_version);
  write_text_or_null(w, "uboVersion", v.ubo_version);
  w.end_object();
}

void write_mc_instance_list(json::Writer& w, const McInstanceList& v) {
  w.begin_object();
  w.key("instances");
  json::Codec<std::vector<McInstance>>::write(w, v.instances);
  write_text_or_null(w, "needs", v.needs);
  w.end_object();
}

void write_mc_sync_report(json::Writer& w, const McSyncReport& v) {
  w.begin_object();
  write_dir(w, v.dir);
  w.key("name");
  w.string(v.name);
  write_text_or_null(w, "uboVersion", v.ubo_version);
  if (v.updated_from) {
    w.key("updatedFrom");
    w.string(*v.updated_from);
  }
  w.key("skins");
  w.unsigned_integer(v.skins);
  w.key("pruned");
  w.unsigned_integer(v.pruned);
  if (!v.errors.empty()) {
    w.key("errors");
    json::Codec<std::vector<std::string>>::write(w, v.errors);
  }
  w.end_object();
}

Status check_dirs_writable(const McInstanceList& list) {
  for (const auto& instance : list.instances) UBO_TRY(dir_writable(instance.dir));
  return {};
}

Status check_dirs_writable(const std::vector<McSyncReport>& reports) {
  for (const auto& report : reports) UBO_TRY(dir_writable(report.dir));
  return {};
}

std::string mc_dir_key(const Folder& path) {
  std::string text = base::path_text(path);
  // Separators are unified first because the trimming below looks only for the backslash:
  // /Games/A/ becomes \games\a, and a bare / becomes an empty key.
  std::replace(text.begin(), text.end(), '/', '\\');
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return base::to_lower_full(text);
}

// Cuts components off the end: /a/b/./ yields an empty piece, then ".", then b, which is returned.
std::optional<std::string> last_plain_name(const Folder& path) {
  std::string_view text = path.native();
  while (!text.empty()) {
    const std::size_t slash = text.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(0, slash);
    if (last.empty() || last == ".") continue;
    if (last == "..") return std::nullopt;
    return base::utf8_lossy(last);
  }
  return std::nullopt;
}

Folder parent_folder(const Folder& path) {
  Folder trimmed = path;
  // Each turn drops one trailing separator or "." step: /a/b/./ becomes /a/b/. and then /a/b. The
  // has_relative_path test stops at a root, which is its own parent and would keep the loop
  // running.
  while (trimmed.has_relative_path() && (trimmed.filename().empty() || trimmed.filename() == "."))
    trimmed = trimmed.parent_path();
  return trimmed.parent_path();
}

std::string folder_display_name(const Folder& path) {
  if (auto name = last_plain_name(path)) return *name;
  return base::path_text(path);
}

}  // namespace ubo::games::minecraft
