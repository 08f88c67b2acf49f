/*
 * Checks for a newer launcher, downloads its signed package and starts the installer packed
 * inside. A download fills a partial file, renames it to the package name, verifies it and stores
 * the signature beside it; the install step later reads both from disk, so the two steps can be
 * separated by a restart. The flag in UpdateDownload admits one transfer at a time and carries the
 * pause request. The file paths derive from the version text, which is why the entry points check
 * it before using it in a name.
 */
#include "updates/updater.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/zip.h"
#include "platform/process/detached.h"
#include "platform/system/private_folder.h"
#include "updates/built_in.h"
#include "updates/download.h"
#include "updates/net_get.h"
#include "updates/signatures.h"
#include "updates/versions.h"

namespace ubo::updates {

namespace fs = std::filesystem;

const json::Record<UpdateInfo>& json_record(const UpdateInfo*) {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. A missing body is written as null, while a missing size leaves its key out.
  static const auto record = [] {
    json::Record<UpdateInfo> r("UpdateInfo");
    r.required("version", &UpdateInfo::version)
        .required("notes", &UpdateInfo::notes)
        .optional("body", &UpdateInfo::body, json::Absent::write_null)
        .required("pubDate", &UpdateInfo::pub_date)
        .required("url", &UpdateInfo::url)
        .required("signature", &UpdateInfo::signature)
        .optional("size", &UpdateInfo::size, json::Absent::omit);
    return r;
  }();
  return record;
}

const json::Record<DownloadStatus>& json_record(const DownloadStatus*) {
  static const auto record = [] {
    json::Record<DownloadStatus> r("DownloadStatus");
    r.required("downloaded", &DownloadStatus::downloaded)
        .optional("total", &DownloadStatus::total, json::Absent::write_null)
        .optional("readyPath", &DownloadStatus::ready_path, json::Absent::write_null);
    return r;
  }();
  return record;
}

namespace {

// The result is dropped on purpose: a failed cleanup must not change the outcome that the caller
// reports.
void remove_quietly(const fs::path& path) { (void)base::remove_entry_or_empty_folder(path); }

bool is_present(const fs::path& path) {
  // A link counts as present in its own right, without looking at what it points to.
  return base::file_kind(path, base::Follow::no_links) != base::FileKind::absent;
}

// The size, 0 when it cannot be read.
std::uint64_t size_or_zero(const fs::path& path) {
  const auto size = base::regular_file_size(path);
  return size ? *size : 0;
}

// A text member of an object, absent when missing or not a text.
std::optional<std::string> text_member(const json::Value* object, std::string_view key) {
  const json::Value* v = object ? object->find(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// An unsigned integer member, absent when missing or of another kind.
std::optional<std::uint64_t> unsigned_member(const json::Value* object, std::string_view key) {
  const json::Value* v = object ? object->find(key) : nullptr;
  if (!v || v->type() != json::Type::unsigned_integer) return std::nullopt;
  return v->as_unsigned();
}

// Trimmed, one leading "+" allowed, all decimal digits, fits 64 bits.
std::optional<std::uint64_t> read_total(std::string_view text) {
  // std::from_chars takes neither leading blanks nor a plus sign, so both go first. "+1024" gives
  // 1024; "12x" stops before the end and is refused, as are an empty text and a number beyond 64
  // bits.
  text = base::trim_unicode(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const char* last = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), last, value);
  if (text.empty() || ec != std::errc() || p != last) return std::nullopt;
  return value;
}

std::string package_name(std::string_view version) {
  // The signature check receives this same name, so it must stay the one that packages are signed
  // under.
  return fmt::format("UBO_{}.nsis.zip", version);
}

}  // namespace

bool is_package_version(std::string_view version) {
  std::string_view rest = version;
  while (rest.starts_with('v')) rest.remove_prefix(1);
  // Counts the dots passed, not the numbers: the break on the last piece skips the increment.
  // "1.4.0" ends with 2, "1.4" with 1 and is refused; "1..0" and "1.4." fail earlier on an empty
  // piece.
  int pieces = 0;
  for (std::size_t start = 0;; ++pieces) {
    const std::size_t dot = rest.find('.', start);
    const std::string_view piece =
        rest.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces == 2 && parse_version(version).has_value();
}

std::string update_description_url(const ContentSeams& seams) {
  // The file name is appended as it is, so an origin set in the seams must already end in "/", as
  // update_origin_of provides.
  return (seams.origin.empty() ? update_origin() : seams.origin) + "update.json";
}

Result<std::optional<UpdateInfo>> check_app_update(const ContentSeams& seams) {
  auto got = net_get(update_description_url(seams), update_check_timeout,
                     update_description_max_bytes, seams.download.net);
  if (!got) return fail("update check failed: {}", got.error());
  // A redirect status that reaches this point is a failure too, like any other status outside 200
  // to 299.
  if (got->status < 200 || got->status > 299)
    return fail("update check failed: HTTP {}", got->status);
  UBO_ASSIGN_OR_RETURN(auto doc, json::parse(got->body));
  // A missing or non-text version becomes an empty text, which is_package_version refuses below.
  const std::string remote = text_member(&doc, "version").value_or("");
  const auto published = parse_version(remote);
  if (!published || !is_package_version(remote)) return fail("bad remote version: {}", remote);
  const auto running = parse_version(running_launcher_version(seams));
  // An equal or older published version gives none. When the running version cannot be parsed
  // there is nothing to compare, and the published one is offered.
  if (running && !(*published > *running)) return std::optional<UpdateInfo>();
  const json::Value* platforms = doc.find("platforms");
  const json::Value* windows = platforms ? platforms->find("windows-x86_64") : nullptr;
  auto url = text_member(windows, "url");
  auto signature = text_member(windows, "signature");
  // Tested after the version comparison, so an up-to-date launcher gets "none" even from a
  // description that lacks this platform.
  if (!url || !signature) return fail("update.json missing windows-x86_64 url/signature");
  // "v1.4.0" is handed out as "1.4.0", so both spellings lead to the same file names later.
  std::string_view bare = remote;
  while (bare.starts_with('v')) bare.remove_prefix(1);
  return std::optional<UpdateInfo>(
      UpdateInfo{std::string(bare), text_member(&doc, "notes").value_or(""),
                 text_member(&doc, "body"), text_member(&doc, "pub_date").value_or(""),
                 std::move(*url), std::move(*signature), unsigned_member(windows, "size")});
}

fs::path update_folder(const ContentSeams& seams) {
  return (seams.temp_dir.empty() ? base::temporary_folder() : seams.temp_dir) / "ubo-update";
}

fs::path update_package_path(std::string_view version, const ContentSeams& seams) {
  return update_folder(seams) / package_name(version);
}
fs::path update_partial_path(std::string_view version, const ContentSeams& seams) {
  // The suffix follows the full package name; purge_update_folder relies on this to keep a
  // version's files with one prefix test.
  return update_folder(seams) / (package_name(version) + ".partial");
}
fs::path update_meta_path(std::string_view version, const ContentSeams& seams) {
  return update_folder(seams) / (package_name(version) + ".meta");
}
fs::path update_signature_path(std::string_view version, const ContentSeams& seams) {
  return update_folder(seams) / (package_name(version) + ".sig");
}

void purge_update_folder(std::string_view version, const ContentSeams& seams) {
  auto entries = base::sorted_folder_entries(update_folder(seams));
  // A folder that cannot be listed, such as one not yet created, leaves nothing to purge.
  if (!entries) return;
  const std::string keep = package_name(version);
  for (const auto& entry : *entries) {
    // For version 1.4.0, "UBO_1.4.0.nsis.zip.partial" stays and "UBO_1.3.9.nsis.zip" goes, as does
    // an installer unpacked by an earlier install.
    if (base::path_text(entry.filename()).starts_with(keep)) continue;
    // Files only: the staging folders of the content and the packs stay.
    if (base::file_kind(entry, base::Follow::no_links) == base::FileKind::folder) continue;
    remove_quietly(entry);
  }
}

namespace {

SignatureVerifier verifier_of(const ContentSeams& seams) {
  return seams.pubkey.empty() ? SignatureVerifier() : SignatureVerifier(seams.pubkey);
}

// The engine's run into the partial file, then the package verified and its signature kept.
Result<std::optional<std::string>> run_app_download(
    const std::string& url, const std::string& version, const std::string& signature,
    std::uint64_t size, const std::atomic<bool>& cancel, const UpdateProgressFn& progress,
    const ContentSeams& seams) {
  UBO_TRY(platform::ensure_private_folder(update_folder(seams)));
  // This version's partial file survives the purge, so a paused download can go on from it.
  purge_update_folder(version, seams);
  const fs::path partial = update_partial_path(version, seams);
  const fs::path meta = update_meta_path(version, seams);
  const fs::path package = update_package_path(version, seams);
  const fs::path kept = update_signature_path(version, seams);

  std::optional<std::uint64_t> written_total;
  // Runs on progress of the engine and stores the total when it first becomes known or changes:
  // totals of 500, 500 and 600 cause two writes. get_download_status reads that file, even after a
  // restart. Reports made while reconnecting do not touch it.
  auto report = [&](std::uint64_t bytes, std::optional<std::uint64_t> total, bool reconnecting) {
    if (!reconnecting && total && written_total != total) {
      // A failed write is remembered all the same: the total is not written again.
      (void)base::replace_file_atomically(meta, std::to_string(*total));
      written_total = total;
    }
    if (progress) progress(DownloadProgress{version, bytes, total, reconnecting});
  };
  DownloadOutcome outcome =
      download_resumable(url, partial, {size, false}, cancel, report, seams.download);
  if (std::holds_alternative<DownloadOutcome::Cancelled>(outcome.form)) {
    content_console_line(seams, fmt::format("[updater] paused v{}", version));
    // A pause is a success without a path. The partial and meta files are left in place for the
    // next run and for the status query.
    return std::optional<std::string>();
  }
  if (!std::holds_alternative<DownloadOutcome::Done>(outcome.form)) {
    return fail("download failed: {}", failure_text(outcome));
  }
  // The signature of a package that stands there goes first, so that it never pairs with the
  // new one; the package itself is replaced in the one step of the rename.
  remove_quietly(kept);
  if (auto error = base::rename_replacing(partial, package)) return Error{error.text()};
  // Once the package stands, its own size serves as the total, and the meta file has no further
  // use.
  remove_quietly(meta);
  // If the process ends between the rename and the storing of the signature, the next
  // download_app_update finds the package, verifies it and stores the signature then.
  if (auto verified =
          verifier_of(seams).verify_update_package(package, signature, package_name(version));
      !verified.ok()) {
    // The partial file has already become this package, so deleting it makes the next attempt
    // start afresh instead of meeting the same bad bytes.
    remove_quietly(package);
    return Error{verified.error()};
  }
  // The signature it verified with, for the hand-off; without it the package is never started.
  if (auto saved = base::replace_file_atomically(kept, signature); !saved.ok()) {
    remove_quietly(package);
    return Error{saved.error()};
  }
  content_console_line(seams, fmt::format("[updater] verified v{}", version));
  return std::optional<std::string>(base::path_text(package));
}

}  // namespace

Result<std::optional<std::string>> download_app_update(
    UpdateDownload& state, const std::string& url, const std::string& version,
    const std::string& signature, std::optional<std::uint64_t> size,
    const UpdateProgressFn& progress, const ContentSeams& seams) {
  // Must come before the paths are built, because the version becomes part of file names.
  if (!is_package_version(version)) return fail("bad version: {}", version);
  const fs::path package = update_package_path(version, seams);
  // A package that is already there is answered without taking the slot, reaching the network or
  // reporting progress.
  if (is_present(package)) {
    if (verifier_of(seams).verify_update_package(package, signature, package_name(version)).ok()) {
      // Kept with the signature it passed with (written only when another one is kept), so
      // that the hand-off accepts it.
      const fs::path kept = update_signature_path(version, seams);
      auto known = base::read_regular_file_if_exists(kept);
      // The three levels are the read's outcome, whether the file exists, and its text. An
      // identical signature is not written again.
      if ((known && *known && **known == signature) ||
          base::replace_file_atomically(kept, signature).ok())
        return std::optional<std::string>(base::path_text(package));
    }
    // Reached when the package does not verify, and also when its signature could not be stored,
    // since the hand-off would refuse it without one.
    remove_quietly(package);
    remove_quietly(update_signature_path(version, seams));
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // A refusal returns before anything was put into the slot, so there is nothing to finish. A new
  // flag for each run is what lets finish_cancel_slot tell runs apart.
  UBO_TRY(begin_cancel_slot(state, flag, "download already in progress"));
  auto result = run_app_download(url, version, signature, size.value_or(package_max_bytes), *flag,
                                 progress, seams);
  // The result is held until the slot is emptied, so success, pause and failure alike free it for
  // the next run.
  finish_cancel_slot(state, flag);
  return result;
}

void cancel_app_download(UpdateDownload& state) { cancel_slot(state); }

std::optional<DownloadStatus> get_download_status(std::string_view version,
                                                  const ContentSeams& seams) {
  if (!is_package_version(version)) return std::nullopt;
  const fs::path package = update_package_path(version, seams);
  if (is_present(package)) {
    // Downloaded and total are the same number here, so a reader sees a complete download. The
    // signature is not checked by this query.
    const std::uint64_t size = size_or_zero(package);
    return DownloadStatus{size, size, base::path_text(package)};
  }
  const fs::path partial = update_partial_path(version, seams);
  if (!is_present(partial)) return std::nullopt;
  // The total stays empty when the meta file is missing or unreadable, or when read_total refuses
  // its text; the byte count is reported regardless.
  DownloadStatus status{size_or_zero(partial), std::nullopt, std::nullopt};
  // Only a regular file is read: a FIFO put there never blocks the command.
  if (auto meta = base::read_regular_file_if_exists(update_meta_path(version, seams));
      meta && *meta)
    status.total = read_total(**meta);
  return status;
}

namespace {

// The version of a package path of the package folder, or the refusal.
Result<std::string> package_version_of(const fs::path& package, const ContentSeams& seams) {
  const std::string name = base::path_text(package.filename());
  const std::string refused = fmt::format("refusing to install {}: not a verified update package",
                                          base::path_text(package));
  // Both sides are compared as normalised text without touching the disk, so links are not
  // resolved.
  if (package.parent_path().lexically_normal() != update_folder(seams).lexically_normal())
    return Error{refused};
  if (!name.starts_with("UBO_") || !name.ends_with(".nsis.zip")) return Error{refused};
  // "UBO_1.4.0.nsis.zip" has 18 characters; less 4 for the prefix and 9 for the ending, 5 remain:
  // "1.4.0". Prefix and ending cannot overlap, so the subtraction never wraps; "UBO_.nsis.zip"
  // gives an empty version, refused next.
  std::string version = name.substr(4, name.size() - 4 - std::string_view(".nsis.zip").size());
  if (!is_package_version(version)) return Error{refused};
  return version;
}

// The installer's entry: the first file entry whose name ends in ".exe", ASCII case ignored.
Result<std::string> installer_bytes(base::ZipReader& zip, std::string& entry_name) {
  UBO_TRY(zip.read_directory());
  for (;;) {
    UBO_ASSIGN_OR_RETURN(auto entry, zip.next());
    if (!entry) return fail("no installer exe inside update package");
    // An entry that cannot be opened as a file is passed over.
    if (entry->kind != base::ZipEntryKind::file || entry->encrypted) continue;
    // The length is tested first because size() - 4 would wrap around for a shorter name.
    if (entry->name.size() < 4 ||
        base::ascii_lower(entry->name.substr(entry->name.size() - 4)) != ".exe")
      continue;
    entry_name = entry->name;
    // Reads the entry that next() has just given, so it must come before another call of next().
    return zip.read_all(base::zip_max_entry_bytes);
  }
}

}  // namespace

Status install_app_update(const fs::path& package, const ContentSeams& seams) {
  // The version read from the path selects the signature file and the package name to verify
  // against.
  UBO_ASSIGN_OR_RETURN(auto version, package_version_of(package, seams));
  // The installer is written into this folder and started from it: nobody else may change it.
  if (auto folder = platform::ensure_private_folder(update_folder(seams)); !folder.ok())
    return fail("refusing to install {}: {}", base::path_text(package), folder.error());
  // A missing package is answered with the system's "no such file" text before its signature is
  // looked for.
  if (!is_present(package)) return Error{base::FileError(ENOENT).text()};
  UBO_ASSIGN_OR_RETURN(auto signature,
                       base::read_regular_file_if_exists(update_signature_path(version, seams)));
  if (!signature)
    return fail("refusing to install {}: its download was not verified", base::path_text(package));
  auto bytes = base::read_whole_file(package, base::no_size_limit);
  if (!bytes) return Error{bytes.error().text()};
  // The bytes checked are the bytes unpacked: nothing can change between the two.
  if (auto verified =
          verifier_of(seams).verify_manifest_signature(*bytes, *signature, package_name(version));
      !verified.ok())
    return fail("refusing to install {}: {}", base::path_text(package), verified.error());

  base::ZipReader zip;
  // The buffer moves into the reader here, so it must not be read through `bytes` afterwards.
  UBO_TRY(zip.open_bytes(std::move(*bytes)));
  std::string entry;
  UBO_ASSIGN_OR_RETURN(auto installer, installer_bytes(zip, entry));
  // Cuts at either kind of slash, so "bin\Setup.exe" and "bin/Setup.exe" both become "Setup.exe"
  // and the target lies directly in the package folder.
  const std::size_t cut = entry.find_last_of("/\\");
  const std::string file = cut == std::string::npos ? entry : entry.substr(cut + 1);
  if (file.empty() || file == "." || file == "..") return fail("bad exe name");
  const fs::path target = update_folder(seams) / file;
  // Through a new file renamed into place: a link left at the name is replaced, not followed.
  UBO_TRY(base::replace_file_atomically(target, installer, nullptr, 0755));
  // Set on the finished file as well, so that a process umask cannot leave the installer without
  // its execute bits.
  if (auto error = base::change_mode(target, 0755)) return Error{error.text()};
  content_console_line(seams,
                       fmt::format("[updater] launching installer: {}", base::path_text(target)));

  platform::DetachedSpec spec;
  spec.program = target;
  spec.args = {"/P", "/R"};
  spec.null_output = true;
  // Success means that the installer was started, not that it finished: the function returns
  // without waiting for it.
  auto started = platform::spawn_detached(spec);
  if (!started) return fail("failed to launch installer: {}", started.error());
  return {};
}

}  // namespace ubo::updates
