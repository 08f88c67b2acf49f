// The launcher's own update: the check of the published update description, the resumable
// download of the signed installer package into the `ubo-update` folder (paused and resumed
// through UpdateDownload, its state readable after a restart), and the hand-off to the
// installer that the package carries. Only a package whose signature verified is ever
// started: the download keeps that signature beside the package, and the hand-off checks the
// package's bytes against it again and unpacks the installer from those same bytes.
// A signature whose trusted comment names the file it was made for must name this version's
// package, UBO_{version}.nsis.zip: update.json is not signed, and a genuine older package
// with its genuine signature offered as a newer version is refused.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "updates/content_updater.h"
#include "updates/records.h"
#include "updates/sync_state.h"

namespace ubo::updates {

// The answer of the check: a newer launcher and its package.
struct UpdateInfo {
  std::string version;  // without leading "v"s
  std::string notes;
  std::optional<std::string> body;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of the package's minisign signature file
  // The package's size in bytes when the description gives one; left out when it does not.
  std::optional<std::uint64_t> size;
  bool operator==(const UpdateInfo&) const = default;
};
const json::Record<UpdateInfo>& json_record(const UpdateInfo*);

// How much of a version's package is on disk.
struct DownloadStatus {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> ready_path;
  bool operator==(const DownloadStatus&) const = default;
};
const json::Record<DownloadStatus>& json_record(const DownloadStatus*);

inline constexpr std::chrono::seconds update_check_timeout{20};
// The most the update description may hold, and a package whose size it does not give.
inline constexpr std::uint64_t update_description_max_bytes = 1024 * 1024;
inline constexpr std::uint64_t package_max_bytes = 4ull * 1024 * 1024 * 1024;

// A version text that may become part of a file name: leading "v"s, then three "."-separated
// decimal numbers (digits only) that parse_version reads. "1.4.0./../../x" is not one.
bool is_package_version(std::string_view version);

// "{origin}update.json".
std::string update_description_url(const ContentSeams& seams = {});

// The update description and its version against the running launcher's: the newer
// version's UpdateInfo (with the package's "size" beside its url and signature when that is
// an unsigned integer), or none. Fails with "update check failed: {}", "update check failed:
// HTTP {}", the JSON reader's text, "bad remote version: {}" and "update.json missing
// windows-x86_64 url/signature".
Result<std::optional<UpdateInfo>> check_app_update(const ContentSeams& seams = {});

// The package folder: `ubo-update` in the seams' temporary folder, else the system's.
std::filesystem::path update_folder(const ContentSeams& seams = {});
// "UBO_{version}.nsis.zip" in the package folder, and that name followed by ".partial",
// ".meta" (the expected size in decimal digits) and ".sig" (the signature it verified with).
std::filesystem::path update_package_path(std::string_view version, const ContentSeams& seams = {});
std::filesystem::path update_partial_path(std::string_view version, const ContentSeams& seams = {});
std::filesystem::path update_meta_path(std::string_view version, const ContentSeams& seams = {});
std::filesystem::path update_signature_path(std::string_view version,
                                            const ContentSeams& seams = {});

// Deletes every file of the package folder whose name does not begin with this version's
// package name; folders (the staging folders) stay. Failures are ignored.
void purge_update_folder(std::string_view version, const ContentSeams& seams = {});

// Where "update-download-progress" goes.
using UpdateProgressFn = std::function<void(const DownloadProgress&)>;

// The package path of a verified download, none when paused through the state's flag, or
// "bad version: {}", "download already in progress", the system's text, "download failed:
// {}" and the signature check's texts. A package already there that verifies is answered at
// once; one that does not is deleted and downloaded again. The package may have `size`
// bytes, package_max_bytes when none is given; more fail the download and the partial file
// is deleted.
Result<std::optional<std::string>> download_app_update(
    UpdateDownload& state, const std::string& url, const std::string& version,
    const std::string& signature, std::optional<std::uint64_t> size,
    const UpdateProgressFn& progress, const ContentSeams& seams = {});

// Sets the running download's flag, if any.
void cancel_app_download(UpdateDownload& state);

// The package (downloaded = total = its size, its path), else the partial file with the total
// from the ".meta" file, else none; none also for a version that is no package version.
std::optional<DownloadStatus> get_download_status(std::string_view version,
                                                  const ContentSeams& seams = {});

// Takes the installer (the first ".exe" entry, ASCII case ignored) out of a verified package,
// writes it executable into the package folder under its entry's last name and starts it
// detached, with "/P" "/R" and its standard streams on /dev/null; the caller then asks the
// application to exit. A path that is no package of the package folder, or a package without
// its kept signature or that no longer matches it, is refused before anything is unpacked.
Status install_app_update(const std::filesystem::path& package, const ContentSeams& seams = {});

}  // namespace ubo::updates
