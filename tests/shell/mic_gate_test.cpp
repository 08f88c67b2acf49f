/*
 * Checks which page addresses the permission gate trusts, what it answers for each permission
 * kind, and what happens when installing it fails. Gated gives a test its own application and
 * window; the test asks for the installation, runs the loop with drain and then raises requests
 * through ask. The loop has to run in between, because the installation is only queued and until
 * then requests keep the default answer. The same address table serves the bare trust rule and an
 * installed gate, so the two must agree on each row.
 */
#include "shell/mic_gate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/framework/app.h"
#include "platform/framework/page_bridge.h"

namespace ubo::shell {
namespace {

using platform::App;
using platform::PermissionKind;
using platform::PermissionState;
using platform::Window;

struct Gated {
  std::unique_ptr<App> app = std::make_unique<App>("com.test.gate");
  std::shared_ptr<Window> window;

  explicit Gated(const char* label = "main") {
    platform::WindowSpec spec;
    spec.label = label;
    auto w = app->build_window(spec);
    EXPECT_TRUE(w) << w.error();
    window = *w;
  }
  // Runs what the loop has queued (the installation steps), then ends the run.
  void drain() {
    // Posted last, so the steps queued before it run first and the run ends after them.
    app->post([this] { app->request_exit(0); });
    app->run();
  }
  PermissionState ask(PermissionKind kind, const std::string& url) {
    return window->core_webview().request_permission(kind, url);
  }
};

struct Address {
  const char* url;
  bool trusted;
};

const Address addresses[] = {
    {"http://ubo.localhost/index.html", true},
    {"http://ubo.localhost:80/phone.html", true},
    {"http://UBO.localhost/index.html", true},
    {"http://localhost:1420/", false},
    {"http://localhost:1420/src/main.html?x=1", false},
    {"http://asset.localhost/C%3A%5Cbg.png", true},
    {"http://localhost:3000/panel", true},
    {"http://127.0.0.1:3000/", true},
    {"https://example.com/", false},
    {"https://ubo.localhost/index.html", false},
    {"http://ubo.localhost.evil.com/", false},
    {"http://ubo.localhost@evil.com/", false},
    {"http://evil.com/ubo.localhost", false},
    {"http://evil.localhost/", false},
    {"http://ubo.localhost:8080/", false},
    {"http://localhost:3001/", false},
    {"http://localhost/", false},
    {"https://localhost:3000/", false},
    {"ws://localhost:3000/", false},
    {"http://127.0.0.2:3000/", false},
    {"http://[::1]:3000/", false},
    {"file:///C:/ubo/index.html", false},
    {"", false},
    {"index.html", false},
};

TEST(MicGate, TrustsOnlyLocalPagesAndTheGameServerPanel) {
  for (const auto& a : addresses) EXPECT_EQ(is_gate_trusted_frame(a.url), a.trusted) << a.url;
}

// What the gate answers a trusted frame; an untrusted one always keeps the default.
struct KindRow {
  bool camera_allowed;
  PermissionKind kind;
  PermissionState trusted_state;
};

// The flag changes one answer, the camera's, from default_state to allow. The microphone is
// allowed either way, and the remaining kinds stay at default_state even for a trusted frame.
const KindRow kind_rows[] = {
    {false, PermissionKind::microphone, PermissionState::allow},
    {false, PermissionKind::camera, PermissionState::default_state},
    {false, PermissionKind::geolocation, PermissionState::default_state},
    {false, PermissionKind::notifications, PermissionState::default_state},
    {false, PermissionKind::clipboard_read, PermissionState::default_state},
    {true, PermissionKind::microphone, PermissionState::allow},
    {true, PermissionKind::camera, PermissionState::allow},
    {true, PermissionKind::geolocation, PermissionState::default_state},
    {true, PermissionKind::notifications, PermissionState::default_state},
    {true, PermissionKind::clipboard_read, PermissionState::default_state},
    {true, PermissionKind::unknown, PermissionState::default_state},
};

TEST(MicGate, InstalledGateAnswersByCameraFlagKindAndRequestingFrame) {
  for (bool camera : {false, true}) {
    Gated g(camera ? "phone" : "main");
    ASSERT_TRUE(install_mic_permission_gate(*g.window, camera));
    // The request is only queued: until the loop runs it, nothing is gated.
    EXPECT_EQ(g.ask(PermissionKind::microphone, "http://ubo.localhost/index.html"),
              PermissionState::default_state);
    g.drain();
    EXPECT_EQ(g.window->core_webview().permission_handler_count(), 1u);
    for (const auto& row : kind_rows) {
      if (row.camera_allowed != camera) continue;
      for (const auto& a : addresses) {
        auto expected = a.trusted ? row.trusted_state : PermissionState::default_state;
        EXPECT_EQ(g.ask(row.kind, a.url), expected)
            << "camera " << camera << ", " << permission_kind_name_for_testing(row.kind) << ", "
            << a.url;
      }
    }
  }
}

TEST(MicGate, RequestsItDoesNotGrantKeepAnEarlierHandlersDecision) {
  Gated g;
  // Added before the gate, so the gate finds deny already set. It writes a state only when it
  // grants: a foreign microphone request and a camera request without the flag keep deny, while
  // the local microphone request ends as allow.
  ASSERT_TRUE(g.window->core_webview().add_permission_requested(
      [](platform::PermissionRequest& r) { r.state = PermissionState::deny; }));
  ASSERT_TRUE(install_mic_permission_gate(*g.window, false));
  g.drain();
  EXPECT_EQ(g.ask(PermissionKind::microphone, "https://example.com/"), PermissionState::deny);
  EXPECT_EQ(g.ask(PermissionKind::camera, "http://ubo.localhost/"), PermissionState::deny);
  EXPECT_EQ(g.ask(PermissionKind::microphone, "http://ubo.localhost/"), PermissionState::allow);
}

struct FailureRow {
  const char* fault;
  const char* line;
  bool install_result;
};

TEST(MicGate, EachInstallationFailurePrintsItsLineAndLeavesTheWebViewUngated) {
  // Only the first fault makes install_mic_permission_gate itself fail. The other two strike
  // inside the queued step, after the call has returned success, so it is the stderr line that
  // reports them.
  const FailureRow rows[] = {
      {"window.with_webview", "[stt] failed to install microphone permission gate: no event loop\n",
       false},
      {"webview.core", "[stt] no CoreWebView2 to gate: no event loop\n", true},
      {"webview.add_permission_requested", "[stt] add_PermissionRequested failed: no event loop\n",
       true},
  };
  for (const auto& row : rows) {
    Gated g;
    g.app->inject_fault(row.fault, "no event loop");
    ::testing::internal::CaptureStderr();
    gate_web_view(*g.window, true);
    // The later faults print while the loop runs, so the capture has to stay open until the drain
    // is over.
    g.drain();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.line) << row.fault;
    EXPECT_EQ(g.window->core_webview().permission_handler_count(), 0u) << row.fault;
    EXPECT_EQ(g.ask(PermissionKind::microphone, "http://ubo.localhost/index.html"),
              PermissionState::default_state)
        << row.fault;

    // The first injection was used up above, so the fault is set again. The loop is not run this
    // time: just the call's own result is compared.
    g.app->inject_fault(row.fault, "refused");
    auto st = install_mic_permission_gate(*g.window, true);
    EXPECT_EQ(static_cast<bool>(st), row.install_result) << row.fault;
    if (!st) {
      EXPECT_EQ(st.error(), "refused");
    }
  }
}

TEST(MicGate, TheBridgeRaisesRequestsInAWindowsWebView) {
  Gated g;
  ASSERT_TRUE(install_mic_permission_gate(*g.window, false));
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(in && out);
  // Ids 1 and 2 differ only in their address. Id 3 names none and is answered like a trusted page;
  // id 4 asks for the camera, which this gate was installed without. Ids 5 and 6 must give error
  // replies while the others are still answered.
  std::fputs(
      R"({"id":1,"do":"permission","window":"main","kind":"microphone","url":"http://ubo.localhost/index.html"})"
      "\n"
      R"({"id":2,"do":"permission","window":"main","kind":"microphone","url":"https://example.com/"})"
      "\n"
      R"({"id":3,"do":"permission","window":"main","kind":"microphone"})"
      "\n"
      R"({"id":4,"do":"permission","window":"main","kind":"camera"})"
      "\n"
      R"({"id":5,"do":"permission","window":"main","kind":"sonar"})"
      "\n"
      R"({"id":6,"do":"permission","window":"phone","kind":"microphone"})"
      "\n",
      in);
  std::rewind(in);
  {
    platform::PageBridge bridge(*g.app, in, out);
    bridge.start();
    g.app->run();
  }
  // A stream opened for update needs repositioning between writing and reading; this also goes
  // back to the first reply.
  std::rewind(out);
  std::vector<std::string> lines;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out)) lines.emplace_back(buf);
  std::fclose(in);
  std::fclose(out);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "{\"id\":1,\"ok\":true,\"value\":\"allow\"}\n",
                       "{\"id\":2,\"ok\":true,\"value\":\"default\"}\n",
                       "{\"id\":3,\"ok\":true,\"value\":\"allow\"}\n",
                       "{\"id\":4,\"ok\":true,\"value\":\"default\"}\n",
                       "{\"id\":5,\"ok\":false,\"error\":\"unknown permission kind `sonar`\"}\n",
                       "{\"id\":6,\"ok\":false,\"error\":\"no window `phone`\"}\n",
                   }));
}

}  // namespace
}  // namespace ubo::shell
