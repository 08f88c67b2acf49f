/*
 * Turns a requested path into a page response and hands that function to the page service, with a
 * scope that the application owns and the callback borrows.
 */
#include "shell/asset_protocol.h"

#include <memory>

#include "base/fs.h"
#include "platform/framework/scope_match.h"

namespace ubo::shell {

platform::PageResponse serve_asset_file(const platform::AssetScope& scope, std::string_view path) {
  std::filesystem::path file{std::string(path)};
  // Comes before the existence test, so a path outside the scope answers 403 whether or not the
  // file exists.
  if (!scope.is_allowed(file)) return {403, "text/plain", "forbidden"};
  if (!base::is_file(file)) return {404, "text/plain", "not found"};
  auto bytes = base::read_file_if_exists(file);
  // The file can still vanish or be locked after the test above.
  if (!bytes || !bytes->has_value()) return {404, "text/plain", "not found"};
  std::string content_type = platform::file_content_type(path, **bytes);
  return {200, std::move(content_type), std::move(**bytes)};
}

void install_asset_protocol(platform::App& app, const manifest::AppManifest& manifest) {
  const auto& protocol = manifest.config.security.asset_protocol;
  if (!protocol.enable) return;
  auto owned = std::make_unique<platform::AssetScope>(protocol.allow, protocol.deny,
                                                      platform::resolve_scope_roots(app.path()));
  // Taken before the move empties `owned`; the callback below keeps using this pointer.
  platform::AssetScope* scope = owned.get();
  if (!app.manage(std::move(owned))) return;
  if (auto* pages = app.try_state<platform::PageService>())
    pages->set_file_server(
        [scope](std::string_view path) { return serve_asset_file(*scope, path); });
}

}  // namespace ubo::shell
