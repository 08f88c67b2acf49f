// The diagnostics bundle saved as a file: "diagnostic-{stamp}.txt" in the `diagnostics`
// folder of the app data directory, the stamp filtered so that it can only form a plain
// name in that folder. The file is replaced atomically (a link or FIFO standing at that name
// is replaced, never written through or opened), readable by its owner only, and the secrets
// of the user's settings (diagnostics/secrets.h) are taken out of the text first.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "platform/framework/app_context.h"

namespace ubo::diagnostics {

inline constexpr std::string_view diagnostics_folder_name = "diagnostics";

// One character for every character (Unicode scalar value) of the stamp: ASCII letters and
// digits, "-" and "_" stay, everything else becomes "-" (a byte sequence that is not UTF-8
// gives one "-" per byte that cannot start a character).
std::string sanitize_stamp(std::string_view stamp);

// "diagnostic-{}.txt" with the filtered stamp.
std::string diagnostic_file_name(std::string_view stamp);

// Writes `text` to the report file of `stamp` under `app_data_dir`, with `secrets` taken
// out; answers the file's path as text. Fails with "cannot create diagnostics dir: {}" or
// "write diagnostic failed: {}" (the system's text). A save with a stamp used before
// replaces that file.
Result<std::string> save_diagnostic_file(const std::filesystem::path& app_data_dir,
                                         std::string_view text, std::string_view stamp,
                                         const std::vector<std::string>& secrets = {},
                                         const base::FileFaults* faults = nullptr);

// The command body: the app's data directory ("cannot resolve app data dir: {}"), then
// save_diagnostic_file with the settings' secrets.
Result<std::string> diagnostic_save(const platform::AppContext& app, const std::string& text,
                                    const std::string& stamp);

}  // namespace ubo::diagnostics
