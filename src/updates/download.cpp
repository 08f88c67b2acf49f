#include "updates/download.h"

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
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

std::string http_status_text(std::uint16_t status) {
  std::string_view reason;
  switch (status) {
    case 100:
      reason = "Continue";
      break;
    case 101:
      reason = "Switching Protocols";
      break;
    case 102:
      reason = "Processing";
      break;
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 203:
      reason = "Non-Authoritative Information";
      break;
    case 204:
      reason = "No Content";
      break;
    case 205:
      reason = "Reset Content";
      break;
    case 206:
      reason = "Partial Content";
      break;
    case 207:
      reason = "Multi-Status";
      break;
    case 208:
      reason = "Already Reported";
      break;
    case 226:
      reason = "IM Used";
      break;
    case 300:
      reason = "Multiple Choices";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 303:
      reason = "See Other";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 305:
      reason = "Use Proxy";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 402:
      reason = "Payment Required";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 406:
      reason = "Not Acceptable";
      break;
    case 407:
      reason = "Proxy Authentication Required";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 410:
      reason = "Gone";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 412:
      reason = "Precondition Failed";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 414:
      reason = "URI Too Long";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 416:
      reason = "Range Not Satisfiable";
      break;
    case 417:
      reason = "Expectation Failed";
      break;
    case 418:
      reason = "I'm a teapot";
      break;
    case 421:
      reason = "Misdirected Request";
      break;
    case 422:
      reason = "Unprocessable Entity";
      break;
    case 423:
      reason = "Locked";
      break;
    case 424:
      reason = "Failed Dependency";
      break;
    case 426:
      reason = "Upgrade Required";
      break;
    case 428:
      reason = "Precondition Required";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 451:
      reason = "Unavailable For Legal Reasons";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    case 505:
      reason = "HTTP Version Not Supported";
      break;
    case 506:
      reason = "Variant Also Negotiates";
      break;
    case 507:
      reason = "Insufficient Storage";
      break;
    case 508:
      reason = "Loop Detected";
      break;
    case 510:
      reason = "Not Extended";
      break;
    case 511:
      reason = "Network Authentication Required";
      break;
    default:
      reason = "<unknown status code>";
      break;
  }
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
