// Putting a channel's staged files into the resource folder: each replaced file moved aside
// to "{name}.bak" first, every change undone when a file cannot be backed up or written; then
// the removals (with the folders they leave empty), the new receipt, and the staging folder
// discarded. Applies of every channel run one at a time under apply_lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/result.h"
#include "updates/records.h"
#include "updates/sync_plan.h"
#include "updates/sync_progress.h"

namespace ubo::updates {

struct ContentManifest;

// The one process-wide lock that every apply is held under.
std::mutex& apply_lock();

// Test seams of the apply: how often a rename or copy is tried, and the pause between tries.
struct ApplyTiming {
  int tries = 5;
  std::chrono::milliseconds pause{300};
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the calling thread sleeps
};

// The caller holds apply_lock, the plan is plan_sync's of the same inputs and every staged
// blob was checked. Texts: "create dir for {}: {}", "backup {} failed: {}", "install {} failed:
// {}" (rolled back), or write_receipt's (files stay, staging folder stays).
Status apply_staged(const ProgressSink& progress, const SyncChannel& channel, const ContentManifest& manifest,
                    const std::filesystem::path& resource_dir, const SyncPlan& plan,
                    const std::filesystem::path& staging, const ApplyTiming& timing = {});

// Puts every backup back over its target, last first, and removes the created folders that
// are empty, last first. Failures are ignored.
void rollback_apply(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& backups,
                    const std::vector<std::filesystem::path>& created_folders);

}  // namespace ubo::updates
