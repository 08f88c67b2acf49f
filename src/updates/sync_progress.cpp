#include "updates/sync_progress.h"

#include "platform/framework/app_context.h"

namespace ubo::updates {

const json::Record<SyncProgress>& json_record(const SyncProgress*) {
  static const auto record = [] {
    json::Record<SyncProgress> r("SyncProgress");
    r.required("channel", &SyncProgress::channel)
        .required("status", &SyncProgress::status)
        .required("filesTotal", &SyncProgress::files_total)
        .required("filesDone", &SyncProgress::files_done)
        .required("bytesTotal", &SyncProgress::bytes_total)
        .required("bytesDone", &SyncProgress::bytes_done)
        .required("currentFile", &SyncProgress::current_file);
    return r;
  }();
  return record;
}

std::string_view sync_progress_event(const SyncChannel& channel) {
  return channel.is_pack() ? "pack-sync-progress" : "content-sync-progress";
}

void emit_sync_progress(platform::AppContext& app, const SyncChannel& channel,
                        std::string_view status, std::uint64_t files_total,
                        std::uint64_t files_done, std::uint64_t bytes_total,
                        std::uint64_t bytes_done, std::string_view current_file) {
  const SyncProgress record{
      channel.name, std::string(status),      files_total, files_done, bytes_total,
      bytes_done,   std::string(current_file)};
  (void)app.emit_json(sync_progress_event(channel), json::encode_compact(record));
}

ProgressSink progress_to_windows(platform::AppContext& app) {
  return [&app](const SyncChannel& channel, const SyncProgress& p) {
    emit_sync_progress(app, channel, p.status, p.files_total, p.files_done, p.bytes_total,
                       p.bytes_done, p.current_file);
  };
}

}  // namespace ubo::updates
