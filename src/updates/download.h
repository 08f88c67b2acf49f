// The one resumable download engine: a URL into a partial file beside the final name,
// continued from the partial file's size with a range request, never past the size the
// caller expects, over https only, with a stall watch from the request to the last byte,
// growing waits between passes while the file does not grow by what the stall watch asks
// of a transfer, progress reports, a shared
// cancel flag and, when asked, the file's digest computed as its bytes are written. Also the
// form in which a channel staging runs it for one blob (channel progress, the blob's path
// before a failure, the finished file moved to its name), and the wait in slices that
// notices a cancel.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updates/net_client.h"
#include "updates/records.h"
#include "updates/sync_progress.h"

namespace ubo::base {
struct FileFaults;
}

namespace ubo::updates {

// The engine's times. The program runs production_download_timing(); tests pass a sleeper
// and shorten the stall watch (NetSeams::stall), so that no test waits the real seconds.
struct DownloadTiming {
  std::array<std::chrono::milliseconds, 3> connect_timeouts;  // by try
  std::array<std::chrono::milliseconds, 5> resume_waits;      // by wait index
  std::chrono::milliseconds cancel_slice;                     // of cancellable_sleep
  std::uint64_t progress_step = 0;                            // body bytes between reports
};

// 4/4/15 s, 2/5/10/20/30 s, 200 ms, 256 KiB.
DownloadTiming production_download_timing();

// Sleeps for the duration; empty: the calling thread sleeps.
using SleepFn = std::function<void(std::chrono::milliseconds)>;

// Test seams; the program passes none.
struct DownloadSeams {
  NetSeams net;
  DownloadTiming timing = production_download_timing();
  SleepFn sleep;
  const base::FileFaults* files = nullptr;  // fetch_blob's rename of the finished file
};

// (bytes in the partial file so far, the whole file's size when known, whether this is the
// report before a resume wait).
using DownloadProgressFn =
    std::function<void(std::uint64_t bytes, std::optional<std::uint64_t> total, bool reconnecting)>;

// "{number} {reason}": "503 Service Unavailable", "<unknown status code>" for a number
// without a standard reason.
std::string http_status_text(std::uint16_t status);

// What the caller knows of the file, and what it wants to learn of it.
struct DownloadExpect {
  // The most bytes the file may have (a manifest's size or brSize, a package's cap). A
  // Content-Length, a Content-Range total, a partial file already there or the bytes written
  // that pass it end the run Fatal with more_data_than_declared(size), the partial file
  // deleted.
  std::uint64_t size = 0;
  // Done then carries the file's SHA-256, computed as the bytes are written; a partial file
  // kept from before is read once, when a pass first continues it.
  bool digest = false;
};

// True when the wait ended because the flag was set (also when it was set at the very end),
// false when the whole duration passed. Sleeps in slices of at most `slice`.
bool cancellable_sleep(std::chrono::milliseconds duration, const std::atomic<bool>& cancel,
                       std::chrono::milliseconds slice = std::chrono::milliseconds(200),
                       const SleepFn& sleep = {});

// Runs on the calling thread until the file is complete, the engine gives up (Retryable
// after five waits in a row without a pass that grew the file by the stall rule's least
// bytes), a status ends it, a local failure ends it, or the cancel flag is seen (when a head
// arrives, before each chunk, and about once a second while a head or a chunk is awaited,
// and in every slice of a wait). A transfer that moves less than seams.net.stall asks ends
// its pass ("stalled: no data for 30s"), from the request on. The partial file's folder must
// exist; nothing but the partial file survives the run. Launcher-log lines under "net"; no
// URL query in any text. Only https is used (seams.net.plain_http lets http through): a URL
// or a redirect of another scheme ends the run Fatal after its one request, with the
// refusal's text ("request failed: [other] ... <- redirect to {} refused <- ...").
DownloadOutcome download_resumable(std::string_view url, const std::filesystem::path& partial,
                                   const DownloadExpect& expect, const std::atomic<bool>& cancel,
                                   const DownloadProgressFn& progress,
                                   const DownloadSeams& seams = {});

// One blob of a channel's plan: where it comes from and goes, and the plan's counters fixed
// for the call.
struct BlobFetch {
  std::string url;
  std::string label;  // the "/"-separated path of the plan: messages and currentFile
  std::filesystem::path partial;
  std::filesystem::path final_path;
  std::uint64_t bytes_before = 0;  // bytes counted for the plan's earlier files
  std::uint64_t files_done = 0;    // this file's index in the plan
  std::uint64_t files_total = 0;
  std::uint64_t bytes_total = 0;
  DownloadExpect expect;
};

// download_resumable with "downloading"/"reconnecting" reports on the channel; on Done the
// partial file is renamed to the final path ("rename staged: {}" when it cannot be) and the
// engine's Done is returned; the failure forms are prefixed "download failed ({label}): ".
DownloadOutcome fetch_blob(const ProgressSink& progress, const SyncChannel& channel,
                           const std::atomic<bool>& cancel, const BlobFetch& blob,
                           const DownloadSeams& seams = {});

}  // namespace ubo::updates
