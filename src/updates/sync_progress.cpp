/*
 * Turns the progress of a content or pack job into JSON events for the application's windows. A
 * job reports through a sink; the window sink forwards each record to the emitter, which picks the
 * event name by channel. Settling an interrupted apply goes through an adapter that thins out its
 * calls before they reach the same kind of sink.
 */
#include "updates/sync_progress.h"

#include <memory>
#include <optional>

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
  // The sink keeps a reference to the application, which must outlive it.
  return [&app](const SyncChannel& channel, const SyncProgress& p) {
    // The emitted record takes its channel name from the channel argument, not from p.channel.
    emit_sync_progress(app, channel, p.status, p.files_total, p.files_done, p.bytes_total,
                       p.bytes_done, p.current_file);
  };
}

std::function<void(std::size_t, std::size_t)> recovering_progress(ProgressSink sink,
                                                                  const SyncChannel& channel) {
  // Held by shared pointer so that copies of the returned function continue from the same last
  // percent.
  auto sent = std::make_shared<std::optional<std::uint64_t>>();  // the last percent sent
  return [sink = std::move(sink), channel, sent](std::size_t done, std::size_t total) {
    // Zero entries count as finished, which also avoids dividing by zero. With a total of 250,
    // done 1 gives 0 and is sent as the first call, 2 gives 0 again and is dropped, and 3 gives 1
    // and is sent.
    const std::uint64_t percent = total == 0 ? 100 : static_cast<std::uint64_t>(done) * 100 / total;
    if (done != total && *sent && **sent >= percent) return;
    *sent = percent;
    sink(channel, SyncProgress{channel.name, "recovering", total, done, 0, 0, ""});
  };
}

}  // namespace ubo::updates
