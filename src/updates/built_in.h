// What the build configuration fixes for the updates: the update server's host and the one
// minisign public key that packages and manifests are checked against.
#pragma once

#include <string>
#include <string_view>

namespace ubo::updates {

// The host of the update server (build option UBO_UPDATE_HOST, compiled into the manifest).
std::string_view update_host();

// Base64 of the minisign public-key file (build option UBO_UPDATE_PUBKEY).
std::string_view built_in_update_pubkey();

// "https://{host}/": the origin that serves every address of the update flow.
std::string update_origin();

// The packs base: the origin followed by "packs/".
std::string packs_base();

}  // namespace ubo::updates
