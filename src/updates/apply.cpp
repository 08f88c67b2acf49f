#include "updates/apply.h"

#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "updates/content_manifest.h"
#include "updates/receipts.h"

namespace ubo::updates {

namespace fs = std::filesystem;

std::mutex& apply_lock() {
  static std::mutex lock;
  return lock;
}

namespace {

// Tries `step` (0 or an errno) as the timing says; the text of the last failure, or none.
std::optional<std::string> with_retries(const ApplyTiming& timing, const std::function<int()>& step) {
  int error = 0;
  for (int attempt = 1; attempt <= timing.tries; ++attempt) {
    error = step();
    if (error == 0) return std::nullopt;
    if (attempt < timing.tries) {
      if (timing.sleep)
        timing.sleep(timing.pause);
      else
        std::this_thread::sleep_for(timing.pause);
    }
  }
  return base::os_error_text(error);
}

int errno_of(const std::error_code& ec) { return ec ? ec.value() : 0; }

bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

void rollback_apply(const std::vector<std::pair<fs::path, fs::path>>& backups, const std::vector<fs::path>& created_folders) {
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    const auto& [target, backup] = *it;
    if (!exists_here(backup)) continue;
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::rename(backup, target, ec);
  }
  for (auto it = created_folders.rbegin(); it != created_folders.rend(); ++it) {
    std::error_code ec;
    if (is_real_folder(*it) && fs::is_empty(*it, ec) && !ec) fs::remove(*it, ec);
  }
}

Status apply_staged(const ProgressSink& progress, const SyncChannel& channel, const ContentManifest& manifest,
                    const fs::path& resource_dir, const SyncPlan& plan, const fs::path& staging,
                    const ApplyTiming& timing) {
  const std::uint64_t total = plan.downloads.size() + plan.removals.size();
  auto send = [&](std::string_view status, std::uint64_t done, const std::string& file) {
    if (progress) progress(channel, SyncProgress{channel.name, std::string(status), total, done, 0, 0, file});
  };
  std::vector<std::pair<fs::path, fs::path>> backups;
  std::vector<fs::path> created;
  auto failed = [&](Error error) -> Status {
    rollback_apply(backups, created);
    return error;
  };

  for (std::size_t i = 0; i < plan.downloads.size(); ++i) {
    const PlannedFile& d = plan.downloads[i];
    send("applying", i, d.path);
    const auto target = manifest_target(resource_dir, d.path);
    if (!target || passes_through_link(resource_dir, *target))
      return failed(fail("install {} failed: {}", d.path, "the path passes through a symbolic link"));
    const fs::path parent = target->parent_path();
    std::error_code ec;
    if (!parent.empty() && !fs::is_directory(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) return failed(fail("create dir for {}: {}", d.path, base::os_error_text(ec.value())));
      created.push_back(parent);
    }
    if (exists_here(*target)) {
      const fs::path backup = parent / (base::utf8_lossy(target->filename().string()) + ".bak");
      if (auto why = with_retries(timing, [&] {
            std::error_code rename_ec;
            fs::rename(*target, backup, rename_ec);
            return errno_of(rename_ec);
          }))
        return failed(fail("backup {} failed: {}", d.path, *why));
      backups.emplace_back(*target, backup);
    }
    const fs::path source = staging / d.sha256;
    if (auto why = with_retries(timing, [&] { return base::copy_file_over(source, *target, false); }))
      return failed(fail("install {} failed: {}", d.path, *why));
  }
  for (const auto& [target, backup] : backups) {
    std::error_code ec;
    fs::remove_all(backup, ec);
  }

  for (std::size_t j = 0; j < plan.removals.size(); ++j) {
    const std::string& removal = plan.removals[j];
    send("cleaning", plan.downloads.size() + j, removal);
    const auto target = manifest_target(resource_dir, removal);
    if (!target || passes_through_link(resource_dir, *target)) continue;
    std::error_code ec;
    if (!is_real_folder(*target)) fs::remove(*target, ec);
    for (fs::path folder = target->parent_path(); base::is_below(folder, resource_dir); folder = folder.parent_path()) {
      if (!is_real_folder(folder) || !fs::is_empty(folder, ec) || ec || !fs::remove(folder, ec)) break;
    }
  }

  UBO_TRY(write_receipt(resource_dir, channel, build_receipt(manifest, resource_dir, channel)));
  std::error_code ec;
  fs::remove_all(staging, ec);
  return {};
}

}  // namespace ubo::updates
