/*
 * Answers questions about paths, nearly all by working on their text. Commands on one path go
 * through on_path, which reads "path" and hands it to the operation. lexically_normal folds "."
 * and ".." without looking at the disk, so paths need not exist and links are not followed. Only
 * resolve, which starts from the current folder, and resolve_directory, which starts from a named
 * one, depend on surroundings.
 */
#include "platform/framework/plugins/path.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/framework/app.h"
#include "platform/framework/paths.h"
#include "platform/framework/plugins/table_plugin.h"

namespace ubo::platform {

using plugin_support::answer;
using plugin_support::Args;

namespace {

namespace fs = std::filesystem;

Result<fs::path> base_directory(App& app, std::string_view name) {
  // Both names lead to the same folder, so files stored under either share one set of names.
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
  // Empty text gives an empty path, not an error here; the operations deal with it themselves.
  UBO_ASSIGN_OR_RETURN(auto text, a.text("path"));
  return fs::path(text);
}

}  // namespace

std::unique_ptr<Plugin> make_path_plugin() {
  auto p = std::make_unique<TablePlugin>("path");
  auto on_path = [](std::function<Result<json::Value>(const fs::path&, const Args&)> op) {
    return answer([op](App&, const Args& a) -> Result<json::Value> {
      UBO_ASSIGN_OR_RETURN(auto path, one_path(a));
      return op(path, a);
    });
  };
  p->on("resolve_directory", answer([](App& app, const Args& a) -> Result<json::Value> {
          UBO_ASSIGN_OR_RETURN(auto directory, a.text("directory"));
          UBO_ASSIGN_OR_RETURN(auto base, base_directory(app, directory));
          // Without a "path" the folder is returned as it is, not normalized.
          if (!a.has("path")) return path_value(base);
          UBO_ASSIGN_OR_RETURN(auto rest, one_path(a));
          // Joining an absolute path would discard the base: "/data" / "/etc" is "/etc".
          if (rest.is_absolute()) return a.bad("path", "expected a relative path");
          // "a/../b" under "/data" gives "/data/b".
          return path_value((base / rest).lexically_normal());
        }))
      .on("resolve", answer([](App&, const Args& a) -> Result<json::Value> {
            UBO_ASSIGN_OR_RETURN(auto paths, a.texts("paths"));
            std::error_code ec;
            // With the error_code a failure, such as a deleted current folder, becomes an error
            // reply and not an exception.
            fs::path out = fs::current_path(ec);
            if (ec) return fail("current folder unknown: {}", ec.message());
            // An absolute part replaces all that came before it: from "/home/u", the parts "a",
            // "/b" and "c" give "/b/c".
            for (const std::string& part : paths) out /= part;
            return path_value(out.lexically_normal());
          }))
      .on("join", answer([](App&, const Args& a) -> Result<json::Value> {
            UBO_ASSIGN_OR_RETURN(auto paths, a.texts("paths"));
            fs::path out;
            for (const std::string& part : paths) out /= part;
            // An empty list, or one of empty parts only, leaves an empty path, which is given as
            // ".". "a", ".." and "b" give "b".
            return path_value(out.empty() ? fs::path(".") : out.lexically_normal());
          }))
      .on("normalize", on_path([](const fs::path& path, const Args&) -> Result<json::Value> {
            return path_value(path.empty() ? fs::path(".") : path.lexically_normal());
          }))
      .on("dirname", on_path([](const fs::path& path, const Args&) -> Result<json::Value> {
            fs::path parent = path.lexically_normal().parent_path();
            // Both tests are needed: "a.txt" has an empty parent, while the parent of "/" is "/"
            // itself.
            if (parent.empty() || parent == path.lexically_normal())
              return Error{"path does not have a parent"};
            return path_value(parent);
          }))
      .on("extname", on_path([](const fs::path& path, const Args&) -> Result<json::Value> {
            std::string ext = path.filename().extension().string();
            // "a.tar.gz" gives "gz". A name such as "a." has the extension ".", of size 1, and is
            // refused like one with none; ".profile" counts as a name without an extension.
            if (ext.size() < 2) return Error{"path does not have an extension"};
            return json::Value(ext.substr(1));
          }))
      .on("basename", on_path([](const fs::path& path, const Args& a) -> Result<json::Value> {
            fs::path name = path.lexically_normal().filename();
            // The root and a path that ends in a slash have an empty filename, so both are
            // refused.
            if (name.empty() || name == "." || name == "..")
              return Error{"path does not have a basename"};
            std::string out = name.string();
            if (a.has("ext")) {
              UBO_ASSIGN_OR_RETURN(auto ext, a.text("ext"));
              // "ext" is a plain suffix, so its dot counts: "a.txt" less ".txt" is "a", but less
              // "txt" is "a.". The strict size test keeps a name that equals the suffix from
              // becoming empty.
              if (!ext.empty() && out.size() > ext.size() && out.ends_with(ext))
                out.resize(out.size() - ext.size());
            }
            return json::Value(out);
          }))
      .on("is_absolute", on_path([](const fs::path& path, const Args&) -> Result<json::Value> {
            return json::Value(path.is_absolute());
          }));
  return p;
}

}  // namespace ubo::platform
