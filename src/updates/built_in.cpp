/*
 * Builds the update addresses from values compiled into the manifest; each address ends in a
 * slash, so callers append to it directly.
 */
#include "updates/built_in.h"

#include "manifest/app_manifest.h"

namespace ubo::updates {

std::string_view update_host() { return manifest::update_host(); }

std::string_view built_in_update_pubkey() { return manifest::update_pubkey_base64(); }

std::string update_origin() { return "https://" + std::string(update_host()) + "/"; }

std::string packs_base() { return update_origin() + "packs/"; }

}  // namespace ubo::updates
