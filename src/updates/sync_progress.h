// The progress record of a content or pack job ("content-sync-progress" for the content
// channel, "pack-sync-progress" for a pack) and its sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "updates/records.h"

namespace ubo::platform {
class AppContext;
}

namespace ubo::updates {

struct SyncProgress {
  std::string channel;
  std::string status;  // "downloading", "reconnecting", "paused", "staged", "applying", "cleaning",
                       // "complete", "recovering" (files: the entries of an interrupted apply's
                       // journal settled so far)
  std::uint64_t files_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_done = 0;
  std::string current_file;
  bool operator==(const SyncProgress&) const = default;
};
const json::Record<SyncProgress>& json_record(const SyncProgress*);

// "content-sync-progress" without a pack link, "pack-sync-progress" with one.
std::string_view sync_progress_event(const SyncChannel& channel);

// Sends the record to every window; a failed send is dropped.
void emit_sync_progress(platform::AppContext& app, const SyncChannel& channel,
                        std::string_view status, std::uint64_t files_total,
                        std::uint64_t files_done, std::uint64_t bytes_total,
                        std::uint64_t bytes_done, std::string_view current_file);

// Where a job sends its progress: the application's windows in the program, a recorder in
// tests. Called with the channel and the record.
using ProgressSink = std::function<void(const SyncChannel&, const SyncProgress&)>;
ProgressSink progress_to_windows(platform::AppContext& app);

// The progress of a settle of an interrupted apply of `channel` (called with how many of its
// journal's entries are settled, of how many) as "recovering" records to `sink`: the first
// call, then at most one per whole percent of the total, and always the last.
std::function<void(std::size_t done, std::size_t total)> recovering_progress(
    ProgressSink sink, const SyncChannel& channel);

}  // namespace ubo::updates
