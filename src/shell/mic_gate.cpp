#include "shell/mic_gate.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "base/url.h"
#include "platform/framework/app.h"

namespace ubo::shell {

namespace {

using platform::PermissionKind;
using platform::PermissionState;

struct Origin {
  std::string_view scheme;
  std::string_view host;
  std::uint16_t port;
};

// The embedded pages are served under app_origin (http, port 80); "asset" is the protocol
// through which pages load files of the app data folder. The development server's origin
// is not among them: this build always shows the embedded pages, so whatever listens on
// that port is not the launcher's. The game server's panel is reached under either name of
// the loopback address.
constexpr Origin trusted_origins[] = {
    {"http", "ubo.localhost", 80},
    {"http", "asset.localhost", 80},
    {"http", "localhost", 3000},
    {"http", "127.0.0.1", 3000},
};

static_assert(platform::app_origin == "http://ubo.localhost",
              "trusted_origins names the embedded pages' origin");

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool is_gate_trusted_frame(std::string_view url) {
  auto parsed = base::parse_url(url);
  if (!parsed) return false;
  std::optional<std::uint16_t> port = parsed->port ? parsed->port : default_port(parsed->scheme);
  if (!port) return false;
  for (const Origin& o : trusted_origins)
    if (parsed->scheme == o.scheme && parsed->host == o.host && *port == o.port) return true;
  return false;
}

void on_permission_requested(bool camera_allowed, platform::PermissionRequest& request) {
  const bool wanted = request.kind == PermissionKind::microphone ||
                      (request.kind == PermissionKind::camera && camera_allowed);
  if (wanted && is_gate_trusted_frame(request.frame_url)) request.state = PermissionState::allow;
}

Status install_mic_permission_gate(platform::Window& window, bool camera_allowed) {
  return window.with_webview([camera_allowed](platform::PlatformWebView& webview) {
    auto core = webview.core();
    if (!core) {
      print_line(fmt::format("[stt] no CoreWebView2 to gate: {}\n", core.error()));
      return;
    }
    auto added =
        (*core)->add_permission_requested([camera_allowed](platform::PermissionRequest& request) {
          on_permission_requested(camera_allowed, request);
        });
    if (!added)
      print_line(fmt::format("[stt] add_PermissionRequested failed: {}\n", added.error()));
  });
}

void gate_web_view(platform::Window& window, bool camera_allowed) {
  if (auto st = install_mic_permission_gate(window, camera_allowed); !st)
    print_line(fmt::format("[stt] failed to install microphone permission gate: {}\n", st.error()));
}

}  // namespace ubo::shell
