// The machine that the game and look end-to-end tests describe for the launcher they start:
// HOME, Documents and Downloads below the test's data folder, the registry file there, the
// drives to walk and the resource folder, with USERPROFILE, OneDrive and the Desktop unset.
#pragma once

#include <filesystem>

#include "base/scoped_env.h"

namespace e2e {

inline void set_game_machine_env(ubo::testing::ScopedEnv& env, const std::filesystem::path& data) {
  env.set("UBO_REGISTRY_FILE", (data / "registry.json").string())
      .set("HOME", (data / "home").string())
      .set("XDG_CONFIG_HOME", (data / "config").string())
      .set("XDG_DOCUMENTS_DIR", (data / "home" / "Documents").string())
      .set("XDG_DOWNLOAD_DIR", (data / "home" / "Downloads").string())
      .unset("USERPROFILE")
      .unset("OneDrive")
      .unset("XDG_DESKTOP_DIR")
      .set("UBO_DRIVE_ROOTS", (data / "drives").string())
      .set("UBO_RESOURCE_DIR", (data / "resources").string());
}

}  // namespace e2e
