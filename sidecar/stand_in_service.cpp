// A stand-in for the launcher's shipped services (ubo-core, ubo-server, ubo-server-*), for
// the tests. It listens on its port (env UBO_STANDIN_PORT, else 3100 when started under a
// name beginning "ubo-core", else 3000; 0 takes a free port, and the lines name the port
// actually bound), says so on both output streams and serves one connection at a time:
// "POST /api/shutdown" ends it, anything else is answered "ok".
//
// Further knobs, all environment variables:
//   UBO_STANDIN_RECORD=file    first writes {"argv0","args","env"} there as JSON
//   UBO_STANDIN_PARTIAL=text   after the start lines prints text without a line feed
//   UBO_STANDIN_EXIT=N         after that exits with code N at once
//   UBO_STANDIN_REQUESTS=file  appends the raw bytes of every request read
//   UBO_STANDIN_HANG=1         a shutdown request is logged but does not end it
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace {

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void record_start(const char* path, int argc, char** argv) {
  std::string out = "{\"argv0\":" + json_string(argv[0]) + ",\"args\":[";
  for (int i = 1; i < argc; ++i) out += (i > 1 ? "," : "") + json_string(argv[i]);
  out += "],\"env\":{";
  bool first = true;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out += (first ? "" : ",") + json_string(entry.substr(0, eq)) + ":" +
           json_string(entry.substr(eq + 1));
    first = false;
  }
  out += "}}";
  if (FILE* f = std::fopen(path, "wb")) {
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
  }
}

void append_file(const std::string& path, const std::string& bytes) {
  if (FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (const char* record = std::getenv("UBO_STANDIN_RECORD")) record_start(record, argc, argv);

  int port =
      std::atoi(env_or("UBO_STANDIN_PORT", name.starts_with("ubo-core") ? "3100" : "3000").c_str());
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::fprintf(stderr, "bind failed: %s", std::strerror(errno));
    std::fflush(stderr);
    return 2;
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);

  std::printf("stand-in %s listening on 127.0.0.1:%d\n", name.c_str(), port);
  std::fflush(stdout);
  std::fprintf(stderr, "stand-in %s ready\n", name.c_str());
  std::fflush(stderr);
  if (const char* partial = std::getenv("UBO_STANDIN_PARTIAL")) {
    std::fputs(partial, stdout);
    std::fflush(stdout);
  }
  if (const char* code = std::getenv("UBO_STANDIN_EXIT")) return std::atoi(code);

  const std::string requests = env_or("UBO_STANDIN_REQUESTS", "");
  const bool hang = env_or("UBO_STANDIN_HANG", "") == "1";
  for (;;) {
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(connection, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    if (!requests.empty()) append_file(requests, request);
    if (request.starts_with("POST /api/shutdown")) {
      ::close(connection);
      std::printf("shutdown requested\n");
      std::fflush(stdout);
      if (!hang) return 0;
      continue;
    }
    write_all(connection, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ::close(connection);
  }
}
