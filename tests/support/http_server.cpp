/*
 * Answers each accepted connection with a single HTTP response and then closes it. The acceptor
 * thread starts one worker thread per connection, which reads the request head, logs it, picks a
 * reply and writes it with whatever misbehaviour the reply asks for. The test's thread sets files
 * and scripts and reads the log while workers run, so they share that state under one mutex.
 * Shutdown relies on a stop flag, a wake pipe and the set of open descriptors to get threads out
 * of blocking calls before they are joined.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "support/tls_identity.h"

namespace ubo::testing {

// Compares names without regard to ASCII case, and gives the first match when a header was sent
// more than once.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (base::equals_ascii_nocase(key, name)) return value;
  return std::nullopt;
}

namespace {

// One accepted connection, plain or TLS.
struct Conn {
  // Owned by this object: the destructor closes it unless it is -1, the value reset() leaves
  // behind so that it is not closed twice.
  int fd = -1;
  SSL* ssl = nullptr;
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  // Gives the byte count, 0 when the peer closed in an orderly way, or -1 on failure. For TLS,
  // only a close notice from the peer counts as orderly.
  long read_some(char* buf, std::size_t size) {
    if (ssl) {
      const int n = SSL_read(ssl, buf, static_cast<int>(size));
      return n > 0 ? n : (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    for (;;) {
      const ssize_t n = ::recv(fd, buf, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  // Loops because one send may take only part of the data. False means the peer can no longer be
  // written to, and some of the data may already have gone out.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long n = 0;
      if (ssl) {
        n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE.
        // SSL_write has no such flag, so the server's constructor ignores the signal for the whole
        // process.
        n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Ends the connection with a reset instead of an orderly close.
  void reset() {
    // Lingering switched on with a time of zero makes close() discard unsent data and send a
    // reset.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    fd = -1;
  }
};

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string path_of(std::string_view target) {
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    const std::size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? "/" : target.substr(slash);
  }
  return std::string(target.substr(0, target.find('?')));
}

// "bytes=S-" or "bytes=S-E": the first and last offsets asked for.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> read_range(
    const std::string& value) {
  // "bytes=10-" gives 10 and no end, "bytes=0-99" gives 0 and 99. A suffix range such as
  // "bytes=-500" has its dash at offset 6 and gives nothing, so the whole file is sent.
  if (value.substr(0, 6) != "bytes=") return std::nullopt;
  const std::size_t dash = value.find('-', 6);
  if (dash == std::string::npos || dash == 6) return std::nullopt;
  const std::uint64_t start = std::stoull(value.substr(6, dash - 6));
  if (dash + 1 == value.size()) return std::pair{start, std::optional<std::uint64_t>{}};
  return std::pair{start, std::optional<std::uint64_t>{std::stoull(value.substr(dash + 1))}};
}

}  // namespace

struct TestHttpServer::Impl {
  Options options;
  int listen_fd = -1;
  // A pipe whose read end is polled beside the sockets. The byte written at shutdown is never
  // read, so the end stays readable and wakes every thread that polls it, now or later.
  int wake[2] = {-1, -1};
  std::uint16_t port = 0;
  SSL_CTX* ssl_ctx = nullptr;
  // Atomic because workers and the acceptor also read it without holding the mutex.
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  // Guards the files, scripts, catch-all, log, connection count, open descriptors, worker list and
  // releases.
  mutable std::mutex mutex;
  // Shared, not copied, with each request that reads them: the benchmark's blob is 1 GiB.
  std::map<std::string, std::shared_ptr<const std::string>> files;
  std::map<std::string, std::deque<ScriptedReply>> scripts;
  std::optional<ScriptedReply> catch_all;
  std::vector<LoggedRequest> log;
  std::size_t connection_count = 0;
  // Connections still being served, kept so that the destructor can shut them down and free
  // workers blocked in a read or write.
  std::set<int> open_fds;
  std::vector<std::thread> workers;
  std::vector<int> fillers;
  std::condition_variable held;
  int releases = 0;  // of held replies, not yet taken

  // Waits until the peer sends or closes, the pause ends, or the server stops: false when
  // the server stops or the peer went away.
  bool pause(int fd, std::chrono::milliseconds how_long) {
    // Any readable event on the peer's socket ends the pause, so a client that sends more bytes is
    // treated like one that closed. A negative duration waits without a limit.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, how_long.count() < 0 ? -1 : static_cast<int>(how_long.count()));
    if (stopping) return false;
    return n == 0;
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (stopping) return;
      // An interrupted poll also lands here: revents is still zero, so the loop polls again.
      if (!(fds[0].revents & POLLIN)) continue;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The lock is held until the worker is stored, so the descriptor is in the set before
      // serve() can take it out. Connections are counted here, before any TLS handshake or
      // request.
      std::lock_guard lock(mutex);
      ++connection_count;
      open_fds.insert(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  std::optional<LoggedRequest> read_request(Conn& conn) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      // Bounds the head of a peer that never sends the blank line. The test comes before each
      // read, so the head can pass the limit by up to one buffer.
      if (head.size() > 65536) return std::nullopt;
      const long n = conn.read_some(buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // Cuts at the blank line; body bytes that arrived in the same read are dropped.
    head.resize(head.find("\r\n\r\n"));
    std::string_view rest = head;
    LoggedRequest request;
    std::string_view line = base::take_line(rest);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // offset 4.
    const std::size_t a = line.find(' ');
    const std::size_t b = line.find(' ', a + 1);
    if (a == std::string_view::npos || b == std::string_view::npos) return std::nullopt;
    request.method = std::string(line.substr(0, a));
    request.target = std::string(line.substr(a + 1, b - a - 1));
    while (!rest.empty()) {
      line = base::take_line(rest);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(base::trim_unicode(line.substr(colon + 1))));
    }
    return request;
  }

  // Runs on the connection's own worker thread. The misbehaviours are tried in a fixed order:
  // silent, stall after the head, stall after some bytes, reset, hold, then drip and endless. The
  // first four end the connection, so later ones in the same reply have no effect; a hold can be
  // followed by a drip or an endless body.
  void serve(int fd) {
    Conn conn;
    conn.fd = fd;
    if (ssl_ctx) {
      conn.ssl = SSL_new(ssl_ctx);
      SSL_set_fd(conn.ssl, fd);
      // A failed handshake ends the connection with nothing logged, so connections() can exceed
      // the number of requests.
      if (SSL_accept(conn.ssl) != 1) return finish(conn);
    }
    auto request = read_request(conn);
    if (!request) return finish(conn);
    ScriptedReply reply;
    std::shared_ptr<const std::string> file;
    {
      // Logging and choosing the reply happen under one lock, so two requests of the same path
      // cannot take the same queued reply.
      std::lock_guard lock(mutex);
      log.push_back(*request);
      const std::string path = path_of(request->target);
      // A reply queued for the path goes first, then the catch-all, then the registered file. The
      // catch-all is copied because it stays in force; a queued reply is moved out and used up.
      auto script_it = scripts.find(path);
      if (script_it != scripts.end() && !script_it->second.empty()) {
        reply = std::move(script_it->second.front());
        script_it->second.pop_front();
      } else if (catch_all) {
        reply = *catch_all;
      } else {
        reply.from_file = true;
      }
      // Sharing ownership keeps the bytes alive for this response even if serve_file() replaces
      // the entry meanwhile.
      if (auto f = files.find(path); f != files.end()) file = f->second;
      if (reply.from_file && !file) {
        // Replaces the whole reply, so its stalls, headers and other settings are dropped along
        // with it.
        reply = ScriptedReply{};
        reply.status = 404;
        reply.body = "not found";
      }
    }
    if (reply.silent) {
      pause(fd, silence_cutoff);
      return finish(conn);
    }
    // A view into reply or file, both of which live until serve() returns, so a large file is sent
    // without a copy.
    std::string_view body = reply.body;
    std::vector<std::pair<std::string, std::string>> headers = reply.headers;
    int status = reply.status;
    if (reply.from_file) {
      const std::string_view whole = *file;
      body = whole;
      // A file answer sets its own status; the one in the scripted reply is not used.
      status = 200;
      auto range_header = request->header("Range");
      auto range = range_header ? read_range(*range_header) : std::nullopt;
      if (range && !reply.ignore_range) {
        // Also catches an empty file, where any start is past the end, before size - 1 is computed
        // below.
        if (range->first >= whole.size()) {
          status = 416;
          body = {};
          headers.emplace_back("Content-Range", fmt::format("bytes */{}", whole.size()));
        } else {
          const std::uint64_t end = whole.size() - 1;
          // Clamps the end to the file. For 1000 bytes and "bytes=900-2000", last is 999, the body
          // is 100 bytes and the header reads "bytes 900-999/1000".
          const std::uint64_t last = std::min<std::uint64_t>(range->second.value_or(end), end);
          status = 206;
          body = whole.substr(range->first, last - range->first + 1);
          headers.emplace_back("Content-Range",
                               fmt::format("bytes {}-{}/{}", range->first, last, whole.size()));
        }
      }
      if (reply.content_range) {
        // Removes the computed header first, so that the client sees only the scripted one.
        std::erase_if(headers, [](const auto& h) { return h.first == "Content-Range"; });
        headers.emplace_back("Content-Range", *reply.content_range);
      }
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
    bool has_length = false;
    for (const auto& [k, v] : headers) {
      head += fmt::format("{}: {}\r\n", k, v);
      // A scripted Content-Length takes the place of the computed one, which lets a reply announce
      // a length that differs from its body.
      has_length = has_length || base::equals_ascii_nocase(k, "Content-Length");
    }
    if (!has_length && !reply.omit_length && !reply.endless)
      head += fmt::format("Content-Length: {}\r\n", body.size());
    head += "Connection: close\r\n\r\n";
    if (!conn.write_all(head)) return finish(conn);
    if (reply.stall_after_head) {
      pause(fd, silence_cutoff);
      return finish(conn);
    }
    std::string_view out = body;
    if (reply.stall_after) {
      conn.write_all(out.substr(0, std::min(*reply.stall_after, out.size())));
      pause(fd, silence_cutoff);
      return finish(conn);
    }
    if (reply.reset_after) {
      conn.write_all(out.substr(0, std::min(*reply.reset_after, out.size())));
      std::lock_guard lock(mutex);
      open_fds.erase(fd);
      conn.reset();
      return;
    }
    if (reply.hold_after) {
      const std::string_view first = out.substr(0, std::min(*reply.hold_after, out.size()));
      if (!conn.write_all(first)) return finish(conn);
      out.remove_prefix(first.size());
      std::unique_lock lock(mutex);
      // The predicate is checked under the mutex, so a release made before this point is not lost.
      // Each release lets one reply through; the other waiters find the count at zero and go on
      // waiting.
      held.wait(lock, [this] { return releases > 0 || stopping; });
      if (stopping) {
        lock.unlock();
        return finish(conn);
      }
      --releases;
    }
    bool open = true;
    if (reply.drip.count() > 0) {
      for (std::size_t i = 0; open && i < out.size(); ++i) {
        // No pause follows the last byte: 5 bytes take 4 pauses. A failed write, or a pause cut
        // short by the peer or the stop, ends the drip.
        open = conn.write_all(out.substr(i, 1)) && (i + 1 == out.size() || pause(fd, reply.drip));
      }
    } else {
      open = conn.write_all(out);
    }
    if (reply.endless) {
      const std::string more(64 * 1024, 'x');
      // Sends 64 KiB blocks, at most 1024 of them before the 64 MiB cutoff.
      for (std::size_t sent = 0; open && !stopping && sent < endless_cutoff; sent += more.size())
        open = conn.write_all(more);
    }
    // Sends the TLS close notice while the socket can still be written to, so the client can tell
    // a finished body from a cut one. It has to come before finish(), which shuts the sending
    // side.
    if (conn.ssl) SSL_shutdown(conn.ssl);
    finish(conn);
  }

  // Every way out of serve() except the reset passes through here. The descriptor itself is closed
  // by the Conn destructor when serve() returns.
  void finish(Conn& conn) {
    std::lock_guard lock(mutex);
    open_fds.erase(conn.fd);
    // Out of the set before the descriptor closes (when conn ends), so the stop path only
    // ever shuts down descriptors that are still this server's.
    ::shutdown(conn.fd, SHUT_WR);
  }
};

TestHttpServer::TestHttpServer() : TestHttpServer(Options{}) {}

TestHttpServer::TestHttpServer(Options options) : impl_(std::make_unique<Impl>()) {
  std::signal(SIGPIPE, SIG_IGN);
  impl_->options = options;
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname() below reads back which one. Binding
  // happens even for a refusing start, so port() and url() are valid before anything listens.
  addr.sin_port = 0;
  if (impl_->listen_fd < 0 ||
      ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  if (options.tls) {
    impl_->ssl_ctx = SSL_CTX_new(TLS_server_method());
    // The BIOs read the PEM text in place, so it has to stay alive while they are in use.
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
        BIO_new_mem_buf(options.tls->certificate_pem.data(),
                        static_cast<int>(options.tls->certificate_pem.size())),
        BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
        BIO_new_mem_buf(options.tls->key_pem.data(), static_cast<int>(options.tls->key_pem.size())),
        BIO_free);
    X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
    if (!cert || !key || SSL_CTX_use_certificate(impl_->ssl_ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(impl_->ssl_ctx, key) != 1)
      throw std::runtime_error("TLS identity rejected");
    // The context holds its own references to both, so the local ones are given up.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  if (!options.start_refusing) accept_connections();
}

void TestHttpServer::accept_connections() {
  // A running acceptor makes a repeated call do nothing, where assigning over a joinable thread
  // would terminate the process.
  if (impl_->acceptor.joinable()) return;
  if (::listen(impl_->listen_fd, 64) != 0) throw std::runtime_error("listen failed");
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

// Meant for a server whose acceptor is not running, since accepting would empty the queue again.
// The sockets are non-blocking, so connect() returns at once even when the attempt cannot
// complete, and they stay open until the destructor to keep the queue full.
int TestHttpServer::fill_backlog() {
  if (::listen(impl_->listen_fd, 0) != 0) throw std::runtime_error("listen failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(impl_->port);
  // One connection fills a backlog of 0; a second one makes sure, its SYN is the one that
  // waits.
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    impl_->fillers.push_back(fd);
  }
  return static_cast<int>(impl_->fillers.size());
}

// The order matters: set the flag, wake held replies and pollers, join the acceptor so that no
// connection is added, shut down the open sockets to free blocked workers, then join those. The
// descriptors and the TLS context go last, when no thread can use them.
TestHttpServer::~TestHttpServer() {
  for (int fd : impl_->fillers) ::close(fd);
  impl_->stopping = true;
  {
    // Taking the mutex means a worker has either seen the flag or is already waiting, so the
    // notification cannot fall between its check and its wait.
    std::lock_guard lock(impl_->mutex);
    impl_->held.notify_all();
  }
  [[maybe_unused]] auto written = ::write(impl_->wake[1], "x", 1);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // No thread is added once the acceptor has ended.
  for (auto& worker : impl_->workers) worker.join();
  ::close(impl_->listen_fd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  if (impl_->ssl_ctx) SSL_CTX_free(impl_->ssl_ctx);
}

std::uint16_t TestHttpServer::port() const { return impl_->port; }

std::string TestHttpServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->ssl_ctx ? "https" : "http", impl_->port, path);
}

void TestHttpServer::serve_file(std::string path, std::string bytes) {
  // Built before the lock is taken, so workers are not held up while it is made. A response
  // already under way keeps the old bytes.
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lock(impl_->mutex);
  impl_->files[std::move(path)] = std::move(shared);
}

void TestHttpServer::release_held() {
  std::lock_guard lock(impl_->mutex);
  // Counted rather than only signalled, so a release made before any reply is holding is kept for
  // the next one.
  ++impl_->releases;
  impl_->held.notify_all();
}

void TestHttpServer::script(std::string path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[std::move(path)].push_back(std::move(reply));
}

// An empty value clears the catch-all. Replies queued for a path with script() still go before it.
void TestHttpServer::script_all(std::optional<ScriptedReply> reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->catch_all = std::move(reply);
}

// Gives a copy, since workers may append to the log at any time. A request appears once its head
// has been parsed, before its answer is sent.
std::vector<LoggedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::size_t TestHttpServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connection_count;
}

}  // namespace ubo::testing
