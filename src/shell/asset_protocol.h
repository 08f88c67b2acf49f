// The file-serving protocol of the pages ("asset.localhost"): a page may show a file of the
// user's, such as a background image, when the configuration's asset-protocol scope (or a
// file the user handed over at run time) allows its path.
#pragma once

#include "manifest/app_manifest.h"
#include "platform/framework/app.h"
#include "platform/framework/asset_scope.h"
#include "platform/framework/page_service.h"

namespace ubo::shell {

// Answers one file request: 403 outside the scope, 404 when the file cannot be read, else
// the file with the content type its name and leading bytes give (bytes, not a page, for an
// extension of no known type).
platform::PageResponse serve_asset_file(const platform::AssetScope& scope, std::string_view path);

// When the configuration enables the protocol: registers the scope as state (dialogs and
// drops add to it) and hands the page service its file server. Otherwise nothing, and the
// page service refuses every file request. Runs once the application exists.
void install_asset_protocol(platform::App& app, const manifest::AppManifest& manifest);

}  // namespace ubo::shell
