// A loopback HTTP/1.1 server for the update tests and benchmarks: it serves files (with
// Range support) and scripted answers per request, can misbehave on purpose (stall after the
// head or part of the body, drip the body, hold it after N bytes until the test lets it go
// on, reset the connection after N bytes, send without end, send a wrong Content-Range,
// ignore Range), keeps a log of the requests it read, and can speak TLS with a certificate of
// the test's own CA. It listens on 127.0.0.1 on a port the system chooses.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ubo::testing {

struct TlsIdentity;

// One answer, for the next request of a path.
struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Serve the file registered for the path (with Range handling) instead of `body`.
  bool from_file = false;
  // Read the request and never answer (silence_cutoff at most, see there).
  bool silent = false;
  // Write the head, then nothing more (silence_cutoff at most).
  bool stall_after_head = false;
  // Write the head and this many body bytes, then nothing more (silence_cutoff at most).
  std::optional<std::size_t> stall_after;
  // Write the body one byte at a time with this pause.
  std::chrono::milliseconds drip{0};
  // Write this many body bytes, then reset the connection.
  std::optional<std::size_t> reset_after;
  // Write this many body bytes, then wait for release_held() before the rest.
  std::optional<std::size_t> hold_after;
  // After the body, bytes until the peer goes away; no Content-Length is sent unless
  // `headers` carries one. Without end to a client that stops reading at its bound; one
  // that does not is cut off after endless_cutoff bytes, so that its test fails instead of
  // filling the disk.
  bool endless = false;
  // Send this Content-Range whatever the request asked for (files only).
  std::optional<std::string> content_range;
  // Answer a ranged request of a file with the whole file and 200.
  bool ignore_range = false;
  // Send no Content-Length: the body ends where the connection closes.
  bool omit_length = false;
};

inline constexpr std::size_t endless_cutoff = 64u << 20;
// A silent or stalled answer ends (the connection closes) after this long, so that a client
// that waits without a bound fails its test instead of hanging it.
inline constexpr std::chrono::seconds silence_cutoff{10};

struct LoggedRequest {
  std::string method;
  std::string target;  // as sent: "/path?query", or a whole URL when sent to a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const;
};

class TestHttpServer {
 public:
  struct Options {
    const TlsIdentity* tls = nullptr;  // speak TLS with this certificate
    // Bind the port but do not listen yet: connections are refused until accept_connections.
    bool start_refusing = false;
  };
  TestHttpServer();
  explicit TestHttpServer(Options options);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT{path}" (https for TLS).
  std::string url(std::string_view path) const;

  // Serves `bytes` for GET path (the query is not part of the match), with Range.
  void serve_file(std::string path, std::string bytes);
  // The next request of `path` gets `reply`; replies queue up in order and are used once.
  void script(std::string path, ScriptedReply reply);
  // Every request of any path gets `reply` until cleared (a catch-all, e.g. for a proxy).
  void script_all(std::optional<ScriptedReply> reply);
  // Lets one held reply (hold_after) go on: the one holding now, else the next to hold.
  void release_held();
  // Starts listening after a refusing start.
  void accept_connections();
  // After a refusing start: listens with no room in its backlog and fills it with
  // connections of its own, so that further connection attempts are dropped and never
  // complete (a connect time-out on loopback). Gives the number of connections made.
  int fill_backlog();

  std::vector<LoggedRequest> requests() const;
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ubo::testing
