// The program's one HTTP client, on libcurl: a fresh client for every request attempt, with
// the process-wide proxy setting applied, peers verified against the system's trust store,
// http and https only, or https alone for the requests of the update flow (redirects
// included, at most 10 in a row), no content decoding and no header of the program's own.
// Also the one wording of network failures: "[kind] message <- cause <- ...", and the
// filter that takes URL queries out of any text before it is shown or logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "updates/proxy.h"

namespace ubo::updates {

// The least that a transfer of the update flow must move: fewer than `least_bytes` bytes (of
// heads and bodies) in any `window`, counted from the request on, is a stall, so that a
// server that trickles a byte now and then cannot hold a request without end.
struct StallRule {
  std::chrono::milliseconds window;
  std::uint64_t least_bytes = 0;
};
// 1,024 bytes in 30 s.
inline constexpr StallRule update_stall_rule{std::chrono::seconds(30), 1024};

// The sliding window of a StallRule over the bytes that arrive. It keeps only the latest
// arrivals that together reach least_bytes, so it holds at most least_bytes entries however
// long the transfer runs.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  StallWatch(StallRule rule, Clock::time_point start);
  void moved(std::uint64_t bytes, Clock::time_point at);
  // Whether the window that ends now (and lies wholly after the start) holds fewer than
  // least_bytes.
  bool stalled(Clock::time_point now) const;

 private:
  StallRule rule_;
  Clock::time_point start_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> recent_;
  std::uint64_t recent_bytes_ = 0;
};

// Test seams; the program passes none.
struct NetSeams {
  // A further CA certificate (PEM) trusted beside the system's: the tests' own TLS server.
  std::filesystem::path extra_ca_file;
  // Where the "net" lines go; empty: the launcher log.
  base::LogWriter log;
  // Told before each attempt of net_get, with its number (1 to 3) and connect time-out.
  std::function<void(int attempt, std::chrono::milliseconds connect_timeout)> on_attempt;
  // Lets the update flow's requests (net_get, the download engine) use plain http as well:
  // the unit tests' own plain servers. The program and the test launcher never set it.
  bool plain_http = false;
  // The stall watch of the update flow's requests; tests shorten it.
  StallRule stall = update_stall_rule;
};

enum class NetErrorKind { dns, tls, blocked, refused, reset, unreachable, timeout, connect, other };
std::string_view net_error_kind_name(NetErrorKind kind);

// A request that failed without a (complete) response.
struct NetFailure {
  std::string message;
  std::vector<std::string> causes;  // outermost first
  std::string url;                  // of the request; empty when there is none
  bool timeout = false;             // the client reports a time-out
  bool connect = false;             // the client reports a failure to connect
  bool name_resolution = false;     // the host (or the proxy) could not be resolved
  bool tls = false;                 // certificate or handshake failure
  // Where it broke: the connection never came up, or the request or response broke off in
  // transfer after it did. A failure that is neither (a URL that cannot be used, too many
  // redirects, the caller stopping the transfer) is not worth another attempt.
  bool before_connection = false;
  bool in_transfer = false;
  // The body ended cleanly before the length that its head announced.
  bool ended_early = false;
  // The request's StallRule ended it (a time-out as well).
  bool stalled = false;
  // The URL, or a redirect, asked for a scheme that the request does not allow (plain http
  // for the update flow, a local file, another protocol): the same answer every time.
  bool refused_scheme = false;
};

// The message and the causes that differ from every earlier one, joined by " <- ".
std::string net_error_chain(const NetFailure& failure);
// The kind from the chain text and the failure's own flags, first matching test deciding.
NetErrorKind classify_net_error(std::string_view chain, const NetFailure& failure);
// "[{kind}] {chain}".
std::string describe_net_error(const NetFailure& failure);
// "request to {host} failed ([{kind}]), retry {n}/2" under the tag "net".
void log_request_retry(const NetFailure& failure, int retry, const base::LogWriter& log = {});
// A line under the tag "net": to `log`, or the launcher log when it is empty.
void write_net_log(const base::LogWriter& log, std::string_view message);
// Every "?" dropped with what follows it, up to the next white space or one of " ' ) , .
std::string strip_url_queries(std::string_view text);

// How the proxy setting is applied to a client.
enum class ProxyMode { system, none, manual };
struct ProxyChoice {
  ProxyMode mode = ProxyMode::system;
  std::string url;  // manual: the proxy as the client uses it
  bool operator==(const ProxyChoice&) const = default;
};
// "manual" with a usable URL: that proxy for every scheme (a bare address read with
// "http://", a SOCKS URL without port on 1080); a URL that is still rejected is logged
// ("manual proxy url rejected ({}), falling back to system proxy") and the system proxy
// serves. "off": none. Anything else: the system's (on Linux the proxy environment
// variables).
ProxyChoice choose_proxy(const ProxySetting& setting, const base::LogWriter& log = {});

struct NetResponseHead {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // The Content-Length when it is one decimal number that fits 64 bits.
  std::optional<std::uint64_t> content_length() const;
};

struct NetRequest {
  std::string url;
  // Bounds the whole attempt, from connecting to the last byte; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  std::vector<std::string> headers;  // "Name: value"
  // https alone, for the request and every redirect; else http and https.
  bool https_only = false;
  // Ends the attempt, as a time-out, once the transfer moves less than the rule asks;
  // none: no watch.
  std::optional<StallRule> stall;
  // Told once, as soon as the head of the final response has arrived (the heads of
  // redirects and of interim answers are passed over), before any byte of its body; false
  // stops the transfer.
  std::function<bool(const NetResponseHead&)> on_head;
  // Each piece of the body; false stops the transfer.
  std::function<bool(std::string_view)> on_body;
  // Told now and then while the transfer runs, also while nothing arrives (then about once
  // a second); false stops the transfer. The download engine's cancel watch.
  std::function<bool()> on_tick;
};

// One client for one request attempt.
class NetClient {
 public:
  NetClient(NetClient&&) noexcept;
  NetClient& operator=(NetClient&&) noexcept;
  ~NetClient();

  // The head of the final response once its body has been read (or stopped by the caller's
  // callbacks), or the failure.
  std::variant<NetResponseHead, NetFailure> perform(const NetRequest& request);

  std::chrono::milliseconds connect_timeout() const;
  const ProxyChoice& proxy() const;

 private:
  friend Result<NetClient> build_net_client(std::chrono::milliseconds, const NetSeams&);
  struct State;
  explicit NetClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A new client with the given connect time-out and the current proxy setting; the error is
// the library's message. Never cached, never shared between attempts.
Result<NetClient> build_net_client(std::chrono::milliseconds connect_timeout,
                                   const NetSeams& seams = {});

}  // namespace ubo::updates
