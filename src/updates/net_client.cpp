/*
 * Builds a libcurl handle for a request attempt, runs the request and turns what went wrong into
 * flags, a kind and a line of text. build_net_client sets up what stays fixed, such as proxy and
 * trust, and perform adds what belongs to the request. While easy_perform runs, the callbacks
 * share one Transfer on perform's stack: they collect the head, pass body pieces on, feed the
 * stall watch and note who ended the transfer. perform then weighs those notes with libcurl's code
 * to choose between a head and a NetFailure, from which the chain, classification and logging
 * functions work.
 */
#include "updates/net_client.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "base/fs.h"
#include "base/text.h"
#include "base/url.h"
#include "updates/curl_api.h"

namespace ubo::updates {

void write_net_log(const base::LogWriter& log, std::string_view message) {
  if (log)
    log("net", message);
  else
    base::write_launcher_log("net", message);
}

namespace {

// Whether the lower-cased chain names "os error {code}" with exactly that number.
bool has_os_error(std::string_view text, std::initializer_list<int> codes) {
  constexpr std::string_view marker = "os error ";
  for (std::size_t at = text.find(marker); at != std::string_view::npos;
       at = text.find(marker, at + 1)) {
    std::size_t end = at + marker.size();
    long long value = 0;
    std::size_t digits = 0;
    // The whole number is read before comparing, so "os error 110" does not match code 11. Twelve
    // digits at most keep the value far from overflow.
    while (end < text.size() && text[end] >= '0' && text[end] <= '9' && digits < 12) {
      value = value * 10 + (text[end] - '0');
      ++end;
      ++digits;
    }
    // A marker without a number is passed over; a later one in the chain may still match.
    if (digits == 0) continue;
    for (int code : codes)
      if (value == code) return true;
  }
  return false;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

bool is_proxy_scheme(std::string_view scheme) {
  for (std::string_view s : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
    if (scheme == s) return true;
  return false;
}

bool is_socks(std::string_view scheme) { return scheme.substr(0, 5) == "socks"; }

// Owns one libcurl URL object for the length of a scope. The constructor can leave h null, so the
// user must test it before the first call.
struct UrlHandle {
  explicit UrlHandle(const CurlApi& curl) : api(curl), h(curl.url()) {}
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { api.url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* value = nullptr;
    // With flags 0 a port that the URL does not spell out is reported as missing instead of filled
    // in; read_proxy_url relies on that for its SOCKS default.
    if (api.url_get(h, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    // The string was allocated by libcurl and must go back through its own free function, after
    // the copy is made.
    api.free(value);
    return out;
  }
  const CurlApi& api;
  CURLU* h;
};

// The manual proxy URL as the client takes it, or the parser's message.
Result<std::string> read_proxy_url(const std::string& text) {
  UBO_ASSIGN_OR_RETURN(const CurlApi* curl, curl_api());
  UrlHandle url(*curl);
  if (!url.h) return Error{"out of memory"};
  auto parse = [&url, curl](const std::string& t) {
    const CURLUcode rc = curl->url_set(url.h, CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME);
    return rc == CURLUE_OK && url.get(CURLUPART_HOST) ? CURLUE_OK
                                                      : (rc == CURLUE_OK ? CURLUE_NO_HOST : rc);
  };
  CURLUcode rc = parse(text);
  // An address without a scheme ("127.0.0.1:7890", "proxy.lan:3128") is read as http.
  if (rc != CURLUE_OK && text.find("://") == std::string::npos) rc = parse("http://" + text);
  if (rc != CURLUE_OK) return Error{curl->url_strerror(rc)};
  const std::string scheme = base::ascii_lower(url.get(CURLUPART_SCHEME).value_or(""));
  if (!is_proxy_scheme(scheme)) return Error{curl->easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)};
  if (is_socks(scheme) && !url.get(CURLUPART_PORT)) curl->url_set(url.h, CURLUPART_PORT, "1080", 0);
  auto full = url.get(CURLUPART_URL);
  if (!full) return Error{curl->url_strerror(CURLUE_MALFORMED_INPUT)};
  return *full;
}

}  // namespace

std::string_view net_error_kind_name(NetErrorKind kind) {
  // Indexed by the enum's value, so the names must stay in the order of NetErrorKind, and a new
  // kind needs an entry at the same place.
  static constexpr std::array<std::string_view, 9> names = {
      "dns", "tls", "blocked", "refused", "reset", "unreachable", "timeout", "connect", "other"};
  return names[static_cast<std::size_t>(kind)];
}

std::string net_error_chain(const NetFailure& failure) {
  // Pointers into the failure avoid copies; they are used only within this call. Message "a" with
  // causes "b", "a", "c" gives "a <- b <- c": the first occurrence keeps its place.
  std::vector<const std::string*> taken{&failure.message};
  for (const auto& cause : failure.causes) {
    bool seen = false;
    for (const auto* t : taken) seen = seen || *t == cause;
    if (!seen) taken.push_back(&cause);
  }
  std::string out;
  for (const auto* t : taken) {
    if (!out.empty()) out += " <- ";
    out += *t;
  }
  return out;
}

NetErrorKind classify_net_error(std::string_view chain, const NetFailure& failure) {
  // The order of the tests below decides when several fit. A chain with "os error 111" and the
  // timeout flag set is refused, not timeout, because the more specific cause is tested first;
  // connect comes near the end since it says only that no connection came up.
  const std::string text = base::ascii_lower(chain);
  // Windows codes as they stand, with the Linux errno of the same failure beside them.
  if (has_os_error(text, {11001, 11002, 11003, 11004}) || failure.name_resolution)
    return NetErrorKind::dns;
  if (contains_any(text, {"dns error", "failed to lookup address information", "no such host",
                          "could not resolve host"}))
    return NetErrorKind::dns;
  if (contains_any(text, {"certificate", "invalid peer", "unknownissuer", "notvalidfor",
                          "badsignature", "handshake"}) ||
      failure.tls)
    return NetErrorKind::tls;
  if (has_os_error(text, {10013, 13 /* EACCES */, 1 /* EPERM */})) return NetErrorKind::blocked;
  if (has_os_error(text, {10061, 111 /* ECONNREFUSED */}) ||
      contains_any(text, {"connection refused"}))
    return NetErrorKind::refused;
  if (has_os_error(text, {10054, 104 /* ECONNRESET */}) || contains_any(text, {"connection reset"}))
    return NetErrorKind::reset;
  if (has_os_error(text, {10051, 10065, 101 /* ENETUNREACH */, 113 /* EHOSTUNREACH */}))
    return NetErrorKind::unreachable;
  if (has_os_error(text, {10060, 110 /* ETIMEDOUT */}) || failure.timeout)
    return NetErrorKind::timeout;
  if (contains_any(text, {"timed out"})) return NetErrorKind::timeout;
  if (failure.connect) return NetErrorKind::connect;
  return NetErrorKind::other;
}

std::string describe_net_error(const NetFailure& failure) {
  const std::string chain = net_error_chain(failure);
  return fmt::format("[{}] {}", net_error_kind_name(classify_net_error(chain, failure)), chain);
}

void log_request_retry(const NetFailure& failure, int retry, const base::LogWriter& log) {
  std::string host = "?";
  // Only the host goes into the line, so neither path nor query reaches the log; a URL that does
  // not parse, or has no host, leaves "?".
  if (auto url = base::parse_url(failure.url); url && !url->host.empty()) host = url->host;
  const auto kind = classify_net_error(net_error_chain(failure), failure);
  write_net_log(log, fmt::format("request to {} failed ([{}]), retry {}/{}", host,
                                 net_error_kind_name(kind), retry, 2));
}

std::string strip_url_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t question = text.find('?', pos);
    out.append(text.substr(
        pos, question == std::string_view::npos ? std::string_view::npos : question - pos));
    if (question == std::string_view::npos) break;
    // The run ends at the first white space or quote, closing parenthesis or comma.
    const std::string_view rest = text.substr(question + 1);
    std::size_t end = rest.find_first_of("\"'),");
    std::size_t length = 1;
    // White space wins when it comes before the punctuation, and also when there is none, as npos
    // is larger than any offset. Its length is kept because a Unicode space can take several
    // bytes.
    if (auto space = base::find_unicode_white_space(rest); space && space->offset < end) {
      end = space->offset;
      length = space->length;
    }
    // The run reaches the end of the text, so nothing of it is left to copy.
    if (end == std::string_view::npos) break;
    out.append(rest.substr(end, length));
    pos = question + 1 + end + length;
  }
  return out;
}

ProxyChoice choose_proxy(const ProxySetting& setting, const base::LogWriter& log) {
  if (setting.mode == "off") return {ProxyMode::none, ""};
  // "manual" with an empty URL goes to the system proxy without a log line; only a URL that was
  // given and rejected is reported.
  if (setting.mode == "manual" && !setting.url.empty()) {
    auto url = read_proxy_url(setting.url);
    if (url) return {ProxyMode::manual, *url};
    write_net_log(log, fmt::format("manual proxy url rejected ({}), falling back to system proxy",
                                   url.error()));
  }
  return {ProxyMode::system, ""};
}

StallWatch::StallWatch(StallRule rule, Clock::time_point start) : rule_(rule), start_(start) {}

void StallWatch::moved(std::uint64_t bytes, Clock::time_point at) {
  // A rule of 0 bytes turns the watch off. It must leave here, or the loop below would empty the
  // queue and then read its front.
  if (bytes == 0 || rule_.least_bytes == 0) return;
  recent_.emplace_back(at, bytes);
  recent_bytes_ += bytes;
  // The oldest arrival goes once the later ones reach the least without it.
  while (recent_bytes_ - recent_.front().second >= rule_.least_bytes) {
    recent_bytes_ -= recent_.front().second;
    recent_.pop_front();
  }
}

bool StallWatch::stalled(Clock::time_point now) const {
  if (rule_.least_bytes == 0 || now - start_ < rule_.window) return false;
  // The latest arrivals that reach the least all lie inside the window, or it holds less.
  return recent_bytes_ < rule_.least_bytes || recent_.front().first <= now - rule_.window;
}

std::optional<std::string> NetResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (base::equals_ascii_nocase(key, name)) return value;
  return std::nullopt;
}

std::optional<std::uint64_t> NetResponseHead::content_length() const {
  const auto text = header("content-length");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const char* last = text->data() + text->size();
  // The number must fill the whole value: "12, 12", "+5", an empty value or one beyond 64 bits
  // gives no length instead of a partial one.
  if (auto [p, ec] = std::from_chars(text->data(), last, value); ec != std::errc() || p != last)
    return std::nullopt;
  return value;
}

// Holds the handle and what it points to. The destructor body runs before the members go, so the
// handle is cleaned up while ca_blob still exists.
struct NetClient::State {
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
  std::chrono::milliseconds connect_timeout{0};
  ProxyChoice proxy;
  std::string ca_blob;  // kept alive for the handle: the system bundle and the extra CA
  ~State() {
    if (curl) api->easy_cleanup(curl);
  }
};

NetClient::NetClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A move passes on only the pointer to State, so the address of ca_blob that libcurl holds stays
// valid. The client moved from has no state left and must not be asked for anything. These members
// are defined here because unique_ptr needs the complete State to destroy it.
NetClient::NetClient(NetClient&&) noexcept = default;
NetClient& NetClient::operator=(NetClient&&) noexcept = default;
NetClient::~NetClient() = default;

std::chrono::milliseconds NetClient::connect_timeout() const { return state_->connect_timeout; }
const ProxyChoice& NetClient::proxy() const { return state_->proxy; }

namespace {

// The trust store: the system's bundle, with the tests' CA after it.
Result<std::string> bundle_with_extra_ca(const CurlApi& api, CURL* curl,
                                         const std::filesystem::path& extra) {
  std::string blob;
  char* system_bundle = nullptr;
  // A system bundle that is not named, is absent or cannot be read leaves the blob empty, and the
  // extra CA then stands alone. The extra file itself must be readable, or the build fails.
  if (api.easy_getinfo(curl, CURLINFO_CAINFO, &system_bundle) == CURLE_OK && system_bundle) {
    auto text = base::read_regular_file_if_exists(system_bundle);
    if (text && *text) blob = std::move(**text);
  }
  auto ca = base::read_whole_file(extra, base::no_size_limit);
  if (ca.error().not_found()) return fail("{}: {}", extra.string(), ca.error().text());
  if (!ca) return Error{ca.error().text()};
  // Keeps the last line of a bundle without a final line feed apart from the first line of the
  // added certificate.
  blob += "\n";
  blob += *ca;
  return blob;
}

}  // namespace

Result<NetClient> build_net_client(std::chrono::milliseconds connect_timeout,
                                   const NetSeams& seams) {
  UBO_ASSIGN_OR_RETURN(const CurlApi* api, curl_api());
  // Read at each build, so a changed setting takes effect with the next client.
  const ProxySetting setting = current_proxy_settings();
  auto state = std::make_unique<NetClient::State>();
  state->api = api;
  state->connect_timeout = connect_timeout;
  state->curl = api->easy_init();
  if (!state->curl) return Error{api->easy_strerror(CURLE_FAILED_INIT)};
  CURL* c = state->curl;
  CURLcode rc = CURLE_OK;
  // Keeps the first error and lets later calls pass, so one test after the last option covers the
  // whole series.
  auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count())));
  set(api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
  set(api->easy_setopt(c, CURLOPT_MAXREDIRS, 10L));
  // Large pieces of body per callback: a download then costs few writes to its file.
  set(api->easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024));
  set(api->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(api->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  set(api->easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
  set(api->easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
  if (!seams.extra_ca_file.empty()) {
    // An early return here leaks nothing: state already owns the handle and releases it.
    UBO_ASSIGN_OR_RETURN(state->ca_blob, bundle_with_extra_ca(*api, c, seams.extra_ca_file));
    // With NOCOPY libcurl keeps the pointer to the bytes, so ca_blob must not be changed or
    // replaced from here on. The small struct around it may go out of scope, as libcurl copies
    // that.
    curl_blob b{state->ca_blob.data(), state->ca_blob.size(), CURL_BLOB_NOCOPY};
    set(api->easy_setopt(c, CURLOPT_CAINFO_BLOB, &b));
  }
  state->proxy = choose_proxy(setting, seams.log);
  switch (state->proxy.mode) {
    // An empty proxy string switches proxies off even when the environment names one; leaving the
    // option unset would not.
    case ProxyMode::none:
      set(api->easy_setopt(c, CURLOPT_PROXY, ""));
      break;
    // The empty NOPROXY overrides the environment's no_proxy list, which could otherwise exempt
    // hosts from the manual proxy.
    case ProxyMode::manual:
      set(api->easy_setopt(c, CURLOPT_PROXY, state->proxy.url.c_str()));
      set(api->easy_setopt(c, CURLOPT_NOPROXY, ""));
      break;
    // Left unset, the options make libcurl take the proxy from the environment variables.
    case ProxyMode::system:
      break;
  }
  if (rc != CURLE_OK) return Error{api->easy_strerror(rc)};
  return NetClient(std::move(state));
}

namespace {

// What the callbacks learn during one perform call, and what perform reads once it is over.
struct Transfer {
  const NetRequest* request = nullptr;
  NetResponseHead head;
  bool head_given = false;
  bool connected = false;
  bool stopped = false;  // by the caller's callbacks
  bool stalled = false;  // by the request's stall rule
  // Must match CURLOPT_MAXREDIRS in build_net_client: with a lower number here, on_header would
  // hand out the head of a redirect that libcurl still follows.
  int redirects_left = 10;
  std::optional<StallWatch> watch;

  void moved(std::size_t bytes) {
    if (watch) watch->moved(bytes, StallWatch::Clock::now());
  }

  // May be called from the end of a head, the first body piece and the end of perform; head_given
  // makes on_head run only once. False tells the calling callback to abort the transfer.
  bool give_head() {
    if (head_given) return true;
    head_given = true;
    if (request->on_head && !request->on_head(head)) stopped = true;
    return !stopped;
  }
};

int on_xferinfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // The caller's wish is asked before the stall watch, so a cancel is reported as a stop even when
  // the transfer has stalled too. A nonzero return makes libcurl abort.
  if (t->request->on_tick && !t->request->on_tick()) {
    t->stopped = true;
    return 1;
  }
  if (t->watch && t->watch->stalled(StallWatch::Clock::now())) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// libcurl calls this when the connection is ready, handshakes included, but before the request is
// sent. It thus marks the border between failure.before_connection and failure.in_transfer.
int on_prereq(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Heads count towards the stall rule as well as bodies, with their line ends.
  t->moved(size * count);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a redirect or a 100 Continue): only the last one counts.
    t->head.headers.clear();
    // The status is the run of digits after the first space, 200 in "HTTP/1.1 200 OK". Without one
    // it stays 0.
    const std::size_t space = line.find(' ');
    t->head.status = 0;
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        t->head.status = static_cast<std::uint16_t>(t->head.status * 10 + (line[i] - '0'));
    }
  } else if (line.empty()) {
    // The end of a head. Interim answers and redirects that the client follows are not the
    // final response; their heads are passed over.
    const std::uint16_t status = t->head.status;
    // 304 is no redirect to follow, and a 3xx without Location leads nowhere, so both count as
    // answers in their own right.
    const bool interim = status >= 100 && status < 200;
    const bool followed = status >= 300 && status < 400 && status != 304 &&
                          t->head.header("Location") && t->redirects_left > 0;
    if (followed) --t->redirects_left;
    // Returning 0 for a line that has bytes makes libcurl abort; give_head has by then set
    // stopped, which lets perform tell this from a real failure.
    if (!interim && !followed && !t->give_head()) return 0;
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->head.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(base::trim_unicode(line.substr(colon + 1))));
  }
  return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->moved(size * count);
  // The head goes out before the body even if no blank line has triggered it. A return of fewer
  // bytes than were given aborts the transfer.
  if (!t->give_head()) return 0;
  if (t->request->on_body && !t->request->on_body(std::string_view(data, size * count))) {
    t->stopped = true;
    return 0;
  }
  return size * count;
}

// "transfer stalled: fewer than 1024 bytes in 30s".
std::string stall_text(const StallRule& rule) {
  // Whole seconds are written as such, 30000 ms as "30s"; 1500 ms stays "1500ms".
  const auto ms = rule.window.count();
  const std::string window =
      ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
  return fmt::format("transfer stalled: fewer than {} bytes in {}", rule.least_bytes, window);
}

// Codes for a request or answer that broke off. They say nothing about when, so perform combines
// them with t.connected.
bool is_transfer_break(CURLcode rc) {
  switch (rc) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return true;
    default:
      return false;
  }
}

// Sets failure.tls, which makes classify_net_error answer tls whatever the library's wording,
// unless a name-resolution test matched before.
bool is_tls_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::variant<NetResponseHead, NetFailure> NetClient::perform(const NetRequest& request) {
  const CurlApi& api = *state_->api;
  CURL* c = state_->curl;
  Transfer t;
  t.request = &request;
  // The clock starts before connecting, so time spent on name lookup and handshakes counts against
  // the first window.
  if (request.stall) t.watch.emplace(*request.stall, StallWatch::Clock::now());
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = api.slist_append(headers, h.c_str());
  // A signed document may name any address: it must never reach a local file or another
  // protocol, on the first request or on a redirect; the update flow's must not even reach
  // plain http, where anyone on the way could answer in the update host's name.
  const char* schemes = request.https_only ? "https" : "http,https";
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, schemes);
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
  api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // 0 means no limit. It is set on each call, so a limit from an earlier request on this handle
  // does not linger.
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS,
                  request.timeout ? static_cast<long>(request.timeout->count()) : 0L);
  // The buffer lives on this stack frame, so the option is cleared again after the transfer.
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  api.easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prereq);
  api.easy_setopt(c, CURLOPT_PREREQDATA, &t);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // libcurl calls on_xferinfo only while NOPROGRESS is 0, and both the cancel check and the stall
  // check depend on it.
  api.easy_setopt(c, CURLOPT_NOPROGRESS, request.on_tick || request.stall ? 0L : 1L);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_xferinfo);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  CURLcode rc = api.easy_perform(c);
  // libcurl does not copy the list: it must outlive easy_perform, and the handle must let go of it
  // before it is freed.
  api.easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  api.slist_free_all(headers);
  if (rc == CURLE_OK) {
    t.give_head();
    return t.head;
  }
  NetFailure failure;
  failure.url = request.url;
  failure.message = fmt::format("request for {} failed", request.url);
  // Tested before libcurl's code is looked at, which would only say that a callback aborted.
  // before_connection and in_transfer stay false here, so a caller has to look at stalled or
  // timeout.
  if (t.stalled) {
    failure.causes.push_back(stall_text(*request.stall));
    failure.timeout = true;
    failure.stalled = true;
    return failure;
  }
  // A stop by the caller is not a failure. If on_tick stopped the transfer before a status line
  // came, the head returned has status 0.
  if (t.stopped) return t.head;

  failure.refused_scheme = rc == CURLE_UNSUPPORTED_PROTOCOL;
  // After a refused redirect the client stands at the address it was sent to: named, so that
  // the text says where the request was turned away to.
  char* at = nullptr;
  if (failure.refused_scheme && api.easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &at) == CURLE_OK &&
      at && request.url != at)
    failure.causes.push_back(fmt::format("redirect to {} refused", at));
  // The buffer holds the more detailed text but stays empty when libcurl had nothing to add; the
  // general text for the code then serves.
  if (error_buffer[0])
    failure.causes.emplace_back(error_buffer);
  else
    failure.causes.emplace_back(api.easy_strerror(rc));
  long os_errno = 0;
  if (api.easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0)
    failure.causes.push_back(base::os_error_text(static_cast<int>(os_errno)));
  failure.timeout = rc == CURLE_OPERATION_TIMEDOUT;
  failure.name_resolution = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY;
  failure.tls = is_tls_failure(rc);
  // A receive error before on_prereq ran sets before_connection and connect, the same error
  // afterwards sets in_transfer. A time-out after connecting sets neither, only timeout.
  const bool connection_fault = rc == CURLE_COULDNT_CONNECT || failure.name_resolution ||
                                failure.tls || failure.timeout || is_transfer_break(rc);
  failure.before_connection = !t.connected && connection_fault;
  failure.connect = failure.before_connection;
  failure.in_transfer = t.connected && is_transfer_break(rc);
  failure.ended_early = rc == CURLE_PARTIAL_FILE;
  return failure;
}

}  // namespace ubo::updates
