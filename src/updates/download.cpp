#include "updates/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/digest.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/url.h"
#include "updates/versions.h"

namespace ubo::updates {

using namespace std::chrono_literals;

DownloadTiming production_download_timing() {
  return DownloadTiming{{4s, 4s, 15s}, {2s, 5s, 10s, 20s, 30s}, 200ms, 262'144};
}

namespace {

struct StatusReason {
  std::uint16_t status;
  std::string_view reason;
};

// The standard reasons, by status: sorted, for a binary search.
constexpr StatusReason status_reasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

constexpr bool sorted_by_status() {
  for (std::size_t i = 1; i < std::size(status_reasons); ++i)
    if (status_reasons[i - 1].status >= status_reasons[i].status) return false;
  return true;
}
static_assert(sorted_by_status(), "status_reasons is searched by halves");

}  // namespace

std::string http_status_text(std::uint16_t status) {
  const auto found =
      std::lower_bound(std::begin(status_reasons), std::end(status_reasons), status,
                       [](const StatusReason& row, std::uint16_t s) { return row.status < s; });
  const std::string_view reason = found != std::end(status_reasons) && found->status == status
                                      ? found->reason
                                      : std::string_view("<unknown status code>");
  return fmt::format("{} {}", status, reason);
}

bool cancellable_sleep(std::chrono::milliseconds duration, const std::atomic<bool>& cancel,
                       std::chrono::milliseconds slice, const SleepFn& sleep) {
  auto remaining = duration;
  for (;;) {
    const bool set = cancel.load();
    if (remaining <= 0ms) return set;
    if (set) return true;
    const auto step = std::min(remaining, slice);
    if (sleep)
      sleep(step);
    else
      std::this_thread::sleep_for(step);
    remaining -= step;
  }
}

namespace {

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  const auto size = base::regular_file_size(path);
  return size ? *size : 0;
}

// The Content-Range value as the engine accepts it: visible ASCII, spaces and tabs only.
bool is_plain_header_text(std::string_view text) {
  for (unsigned char c : text)
    if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7e))) return false;
  return true;
}

// Writes the whole chunk at the file's end; the error is the system's text, or "failed to
// write whole buffer" for a write that accepts nothing.
std::optional<std::string> append_chunk(const base::File& file, std::string_view chunk) {
  while (!chunk.empty()) {
    auto n = file.write_some(chunk);
    if (!n) return n.error().text();
    if (*n == 0) return std::string("failed to write whole buffer");
    chunk.remove_prefix(*n);
  }
  return std::nullopt;
}

// The SHA-256 of the bytes given to it, computed on a thread of its own so that hashing does
// not slow the transfer down. The chunks (as small as one TLS record) are gathered into
// batches, so that the thread is woken once per batch; at most `depth` batches wait for it,
// so memory stays bounded whatever the file's size.
class BackgroundDigest {
 public:
  BackgroundDigest() : worker_([this] { work(); }) {}
  ~BackgroundDigest() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  void add(std::string_view chunk) {
    filling_.append(chunk);
    if (filling_.size() >= batch) hand_over();
  }
  // Starts again from nothing, once what was given before has been hashed.
  void restart() {
    drain();
    hash_ = base::Sha256();
  }
  // The digest of everything given since the last restart; a restart must follow.
  std::string finish() {
    drain();
    return base::hex_lower(hash_.finish());
  }

 private:
  static constexpr std::size_t batch = 1024 * 1024;
  static constexpr std::size_t depth = 4;

  void hand_over() {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return queue_.size() < depth; });
      queue_.push_back(std::move(filling_));
      filling_.clear();
      if (!spare_.empty()) {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    changed_.notify_all();
    filling_.clear();
    filling_.reserve(batch + 512 * 1024);
  }

  void drain() {
    if (!filling_.empty()) hand_over();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !hashing_; });
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;  // what is left is wanted by no one
      std::string chunk = std::move(queue_.front());
      queue_.pop_front();
      hashing_ = true;
      lock.unlock();
      // The hash is touched only here while hashing_, and by the caller only once drained.
      hash_.update(chunk);
      lock.lock();
      hashing_ = false;
      spare_.push_back(std::move(chunk));
      changed_.notify_all();
    }
  }

  base::Sha256 hash_;
  std::string filling_;  // the caller's batch, not yet handed over
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool hashing_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

// The digest of the partial file as far as this run has written or read it, carried from
// pass to pass so that a continued file is read only once.
struct RunDigest {
  BackgroundDigest hash;
  std::uint64_t bytes = 0;  // of the file's start that `hash` covers
  bool started = false;

  void restart() {
    hash.restart();
    bytes = 0;
    started = true;
  }
  // Makes the digest cover the file's first `size` bytes, reading the file when it does not.
  Status cover(const std::filesystem::path& file, std::uint64_t size) {
    if (started && bytes == size) return {};
    restart();
    if (size == 0) return {};
    return base::read_regular_file_pieces(file, [this](std::string_view piece) { add(piece); });
  }
  void add(std::string_view chunk) {
    hash.add(chunk);
    bytes += chunk.size();
  }
};

// One pass: one request (up to three tries for its head) and the reading of its body.
class Pass {
 public:
  Pass(std::string_view url, const std::filesystem::path& partial, const DownloadExpect& expect,
       const std::atomic<bool>& cancel, const DownloadProgressFn& progress,
       const DownloadSeams& seams, std::optional<std::uint64_t>& total, RunDigest* digest)
      : url_(url),
        partial_(partial),
        expect_(expect),
        cancel_(cancel),
        progress_(progress),
        seams_(seams),
        total_(total),
        digest_(digest) {}

  DownloadOutcome run() {
    offset_ = file_size_or_zero(partial_);
    if (offset_ > expect_.size) return oversize();
    for (int tries = 0;; ++tries) {
      auto client = build_net_client(
          seams_.timing.connect_timeouts[static_cast<std::size_t>(tries)], seams_.net);
      if (!client)
        return retryable(strip_url_queries(fmt::format("request failed: {}", client.error())));
      NetRequest request;
      request.url = url_;
      request.https_only = !seams_.net.plain_http;
      if (offset_ > 0) request.headers.push_back(fmt::format("Range: bytes={}-", offset_));
      request.on_head = [this](const NetResponseHead& head) { return on_head(head); };
      request.on_body = [this](std::string_view chunk) { return on_chunk(chunk); };
      request.on_tick = [this] { return on_tick(); };
      request.stall = seams_.net.stall;
      auto result = client->perform(request);
      file_ = base::File();
      if (outcome_) return std::move(*outcome_);
      if (auto* failure = std::get_if<NetFailure>(&result)) {
        if (failure->stalled) return retryable("stalled: no data for 30s");
        if (!head_seen_) {
          // A scheme the request may not use is refused the same way by every pass.
          if (failure->refused_scheme)
            return fatal(
                strip_url_queries(fmt::format("request failed: {}", describe_net_error(*failure))));
          const bool again = tries < 2 && (failure->before_connection ||
                                           (failure->in_transfer && !failure->timeout));
          if (again) {
            log_request_retry(*failure, tries + 1, seams_.net.log);
            continue;
          }
          return retryable(
              strip_url_queries(fmt::format("request failed: {}", describe_net_error(*failure))));
        }
        // The body broke off. A body that ended before its announced length is short of a
        // known total; without a total nothing tells how much is missing, so it is retried.
        if (!total_ || !failure->ended_early)
          return retryable(
              strip_url_queries(fmt::format("interrupted: {}", describe_net_error(*failure))));
      }
      if (!head_seen_) return retryable("request failed: no response");
      return body_ended();
    }
  }

 private:
  static DownloadOutcome retryable(std::string text) {
    return {DownloadOutcome::Retryable{std::move(text)}};
  }
  static DownloadOutcome fatal(std::string text) {
    return {DownloadOutcome::Fatal{std::move(text)}};
  }

  bool stop_with(DownloadOutcome outcome) {
    outcome_ = std::move(outcome);
    return false;
  }

  // The partial file open for the body's bytes; false, with the outcome, when it cannot be.
  bool open_partial(const base::WriteOptions& options) {
    auto file = base::open_for_writing(partial_, options);
    if (!file) return stop_with(fatal(file.error().text()));
    file_ = std::move(*file);
    return true;
  }

  // More than the caller expects: the bytes already there are of no use either.
  DownloadOutcome oversize() {
    file_ = base::File();
    (void)base::remove_entry_or_empty_folder(partial_);
    return fatal(more_data_than_declared(expect_.size));
  }

  DownloadOutcome done(std::uint64_t size) {
    DownloadOutcome::Done out{size, std::nullopt, resumed_};
    if (digest_) out.sha256 = digest_->hash.finish();
    return {std::move(out)};
  }

  // The file continues from the offset: its kept bytes go into the digest first.
  bool continue_kept_bytes() {
    resumed_ = offset_ > 0;
    if (!digest_) return true;
    if (auto read = digest_->cover(partial_, offset_); !read.ok())
      return stop_with(fatal(read.error()));
    return true;
  }

  bool on_head(const NetResponseHead& head) {
    head_seen_ = true;
    if (cancel_.load()) return stop_with({DownloadOutcome::Cancelled{}});
    const std::uint16_t status = head.status;
    if (status == 416) {
      if (!continue_kept_bytes()) return false;
      return stop_with(done(offset_));
    }
    if (status == 206) {
      if (auto range = head.header("content-range"); range && is_plain_header_text(*range)) {
        if (auto parsed = parse_content_range(*range)) {
          if (parsed->start != offset_) {
            (void)base::remove_entry_or_empty_folder(partial_);
            return stop_with(retryable(
                fmt::format("range answer starts at {}, asked for {}", parsed->start, offset_)));
          }
          if (parsed->total) total_ = parsed->total;
        }
      }
      const auto length = head.content_length();
      if ((total_ && *total_ > expect_.size) || (length && *length > expect_.size - offset_))
        return stop_with(oversize());
      if (!open_partial({.create = false, .append = true})) return false;
      if (!continue_kept_bytes()) return false;
      written_ = offset_;
    } else if (status == 200) {
      if (auto length = head.content_length()) total_ = length;
      if (total_ && *total_ > expect_.size) return stop_with(oversize());
      if (!open_partial({.empty = true, .append = true, .mode = 0644})) return false;
      if (digest_) digest_->restart();
      written_ = 0;
    } else if (status >= 500 || status == 408 || status == 429) {
      return stop_with(retryable(fmt::format("HTTP {}", http_status_text(status))));
    } else {
      return stop_with(
          {DownloadOutcome::Http{fmt::format("HTTP {}", http_status_text(status)), status}});
    }
    if (progress_) progress_(written_, total_, false);
    reported_ = written_;
    return true;
  }

  bool on_chunk(std::string_view chunk) {
    if (cancel_.load()) return stop_with({DownloadOutcome::Cancelled{}});
    if (chunk.size() > expect_.size - written_) return stop_with(oversize());
    if (auto error = append_chunk(file_, chunk)) return stop_with(fatal(std::move(*error)));
    if (digest_) digest_->add(chunk);
    written_ += chunk.size();
    if (written_ - reported_ >= seams_.timing.progress_step) {
      if (progress_) progress_(written_, total_, false);
      reported_ = written_;
    }
    return true;
  }

  // About once a second while nothing arrives: a pause is seen while the head is awaited
  // and inside a body that a server trickles or holds, not only when the next byte comes.
  bool on_tick() {
    if (cancel_.load()) return stop_with({DownloadOutcome::Cancelled{}});
    return true;
  }

  DownloadOutcome body_ended() {
    if (progress_) progress_(written_, total_, false);
    if (total_ && written_ < *total_)
      return retryable(fmt::format("cut short: {}/{} bytes", written_, *total_));
    return done(written_);
  }

  std::string url_;
  const std::filesystem::path& partial_;
  const DownloadExpect& expect_;
  const std::atomic<bool>& cancel_;
  const DownloadProgressFn& progress_;
  const DownloadSeams& seams_;
  std::optional<std::uint64_t>& total_;
  RunDigest* digest_;  // when the caller asked for the digest

  std::uint64_t offset_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t reported_ = 0;
  bool head_seen_ = false;
  bool resumed_ = false;
  base::File file_;
  std::optional<DownloadOutcome> outcome_;
};

}  // namespace

DownloadOutcome download_resumable(std::string_view url, const std::filesystem::path& partial,
                                   const DownloadExpect& expect, const std::atomic<bool>& cancel,
                                   const DownloadProgressFn& progress, const DownloadSeams& seams) {
  std::string host = "?";
  if (auto parsed = base::parse_url(url); parsed && !parsed->host.empty()) host = parsed->host;
  std::optional<std::uint64_t> total;
  std::optional<RunDigest> digest;
  if (expect.digest) digest.emplace();
  std::size_t wait_index = 0;
  for (;;) {
    const std::uint64_t size_at_start = file_size_or_zero(partial);
    RunDigest* run_digest = digest ? &*digest : nullptr;
    DownloadOutcome outcome =
        Pass(url, partial, expect, cancel, progress, seams, total, run_digest).run();
    auto* retry = std::get_if<DownloadOutcome::Retryable>(&outcome.form);
    if (!retry) return outcome;
    const std::uint64_t size_now = file_size_or_zero(partial);
    // Only a pass that moved what the stall rule asks counts as progress: a trickle of a few
    // bytes a pass is given up after the usual waits instead of being resumed for ever.
    if (size_now > size_at_start && size_now - size_at_start >= seams.net.stall.least_bytes)
      wait_index = 0;
    if (wait_index >= seams.timing.resume_waits.size()) {
      write_net_log(seams.net.log, fmt::format("download from {} gave up: {}", host, retry->text));
      return outcome;
    }
    const auto wait = seams.timing.resume_waits[wait_index++];
    write_net_log(
        seams.net.log,
        fmt::format("download from {} stopped ({}), resuming at {} bytes in {}s", host, retry->text,
                    size_now, std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    if (progress) progress(size_now, total, true);
    if (cancellable_sleep(wait, cancel, seams.timing.cancel_slice, seams.sleep))
      return {DownloadOutcome::Cancelled{}};
  }
}

DownloadOutcome fetch_blob(const ProgressSink& progress, const SyncChannel& channel,
                           const std::atomic<bool>& cancel, const BlobFetch& blob,
                           const DownloadSeams& seams) {
  auto report = [&](std::uint64_t bytes, std::optional<std::uint64_t>, bool reconnecting) {
    if (!progress) return;
    SyncProgress p{channel.name,     reconnecting ? "reconnecting" : "downloading",
                   blob.files_total, blob.files_done,
                   blob.bytes_total, blob.bytes_before + bytes,
                   blob.label};
    progress(channel, p);
  };
  DownloadOutcome outcome =
      download_resumable(blob.url, blob.partial, blob.expect, cancel, report, seams);
  if (std::holds_alternative<DownloadOutcome::Done>(outcome.form)) {
    // In one step: until the rename is done, the old file stands at the final name.
    if (auto error = base::rename_replacing(blob.partial, blob.final_path, seams.files))
      return {DownloadOutcome::Fatal{fmt::format("rename staged: {}", error.text())}};
    return outcome;
  }
  return prefix_download_failure(std::move(outcome),
                                 fmt::format("download failed ({})", blob.label));
}

}  // namespace ubo::updates
