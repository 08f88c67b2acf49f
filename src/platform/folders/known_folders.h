// The user's known folders: Documents, Downloads, Desktop and the user profile. On this
// system they come from the XDG user folders ($XDG_DOCUMENTS_DIR etc., then
// ~/.config/user-dirs.dirs or $XDG_CONFIG_HOME/user-dirs.dirs), else $HOME/Documents,
// $HOME/Downloads, $HOME/Desktop; the profile is $USERPROFILE, else $HOME. None when the
// system cannot answer (no HOME). The folders are not tested for existence or created.
//
// Where the back end reads an environment variable itself (USERPROFILE, LOCALAPPDATA,
// APPDATA, OneDrive) it reads that variable through env_var (environment.h), absent when
// unset: these fallbacks serve the known folders only.
#pragma once

#include <filesystem>
#include <optional>

namespace ubo::platform {

std::optional<std::filesystem::path> documents_dir();
std::optional<std::filesystem::path> downloads_dir();
std::optional<std::filesystem::path> desktop_dir();
std::optional<std::filesystem::path> user_profile_dir();

}  // namespace ubo::platform
