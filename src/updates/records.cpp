/*
 * Supplies the texts and the JSON that the update flows share. The failure helpers probe the
 * outcome's variant one alternative at a time, so Cancelled and Done fall through every probe. The
 * progress payload is encoded through a field table found by overload.
 */
#include "updates/records.h"

#include <fmt/format.h>

#include "base/json_record.h"

namespace ubo::updates {

std::string pack_log_prefix(const SyncChannel& channel) {
  if (!channel.is_pack()) return "[content]";
  return fmt::format("[pack {}]", channel.name);
}

DownloadOutcome prefix_download_failure(DownloadOutcome outcome, std::string_view context) {
  // At most one probe below matches, so the text gets one prefix per call: context "manifest" and
  // text "timeout" give "manifest: timeout". Nested calls stack, with the outermost context first.
  auto prefix = [context](std::string& text) { text = fmt::format("{}: {}", context, text); };
  if (auto* r = std::get_if<DownloadOutcome::Retryable>(&outcome.form)) prefix(r->text);
  if (auto* h = std::get_if<DownloadOutcome::Http>(&outcome.form)) prefix(h->text);
  if (auto* f = std::get_if<DownloadOutcome::Fatal>(&outcome.form)) prefix(f->text);
  return outcome;
}

std::string more_data_than_declared(std::uint64_t size) {
  return fmt::format("more data than the manifest declares ({} bytes)", size);
}

std::string failure_text(const DownloadOutcome& outcome) {
  if (auto* r = std::get_if<DownloadOutcome::Retryable>(&outcome.form)) return r->text;
  if (auto* h = std::get_if<DownloadOutcome::Http>(&outcome.form)) return h->text;
  if (auto* f = std::get_if<DownloadOutcome::Fatal>(&outcome.form)) return f->text;
  return {};
}

// The unnamed pointer only selects the overload; its value is never read. The table is built on
// the first call and shared afterwards.
const json::Record<DownloadProgress>& json_record(const DownloadProgress*) {
  static const auto record = [] {
    json::Record<DownloadProgress> r("DownloadProgress");
    r.required("label", &DownloadProgress::label)
        .required("downloaded", &DownloadProgress::downloaded)
        .optional("total", &DownloadProgress::total, json::Absent::write_null)
        .required("reconnecting", &DownloadProgress::reconnecting);
    return r;
  }();
  return record;
}

std::string download_progress_json(const DownloadProgress& progress) {
  return json::encode_compact(progress);
}

}  // namespace ubo::updates
