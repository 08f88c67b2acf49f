// The loopback server of tests/support, as the download tests will lean on it: ranges, the
// faults it can be scripted with, and its request log.
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

#include "support/sanitizer.h"
#include "updates/net_client.h"
#include "updates/net_fixture.h"

namespace ubo::testing {
namespace {

using namespace std::chrono_literals;

struct Fetched {
  std::uint16_t status = 0;
  std::optional<std::string> content_range;
  std::string body;
  bool failed = false;
};

// A request's limit. Under ThreadSanitizer the 64 MiB of an endless body alone can take
// longer than 10 s on a busy machine.
constexpr std::chrono::seconds fetch_limit = thread_sanitized ? 120s : 10s;

Fetched fetch(const std::string& url, std::vector<std::string> headers = {}) {
  auto client = updates::build_net_client(4s);
  Fetched out;
  updates::NetRequest request;
  request.url = url;
  request.timeout = fetch_limit;
  request.headers = std::move(headers);
  request.on_body = [&out](std::string_view piece) {
    out.body.append(piece);
    return true;
  };
  auto result = client->perform(request);
  if (auto* head = std::get_if<updates::NetResponseHead>(&result)) {
    out.status = head->status;
    out.content_range = head->header("content-range");
  } else {
    out.failed = true;
  }
  return out;
}

class HttpServerTest : public NetTest {};

TEST_F(HttpServerTest, FilesAreServedWithRanges) {
  TestHttpServer server;
  server.serve_file("/blob", "0123456789");
  struct Case {
    std::string range;
    std::uint16_t status;
    std::optional<std::string> content_range;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", 200, std::nullopt, "0123456789"},
      {"Range: bytes=4-", 206, "bytes 4-9/10", "456789"},
      {"Range: bytes=2-3", 206, "bytes 2-3/10", "23"},
      {"Range: bytes=10-", 416, "bytes */10", ""},
  };
  for (const auto& c : cases) {
    auto got = fetch(server.url("/blob?q=1"),
                     c.range.empty() ? std::vector<std::string>{} : std::vector{c.range});
    EXPECT_EQ(got.status, c.status) << c.range;
    EXPECT_EQ(got.content_range, c.content_range) << c.range;
    EXPECT_EQ(got.body, c.body) << c.range;
  }
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].target, "/blob?q=1");
  EXPECT_EQ(log[1].header("range"), "bytes=4-");
  EXPECT_EQ(fetch(server.url("/other")).status, 404);
}

TEST_F(HttpServerTest, ScriptedFaults) {
  TestHttpServer server;
  server.serve_file("/blob", "0123456789");
  ScriptedReply ignore;
  ignore.from_file = true;
  ignore.ignore_range = true;
  server.script("/blob", ignore);
  ScriptedReply lie;
  lie.from_file = true;
  lie.content_range = "bytes 0-9/10";
  server.script("/blob", lie);
  ScriptedReply drip;
  drip.body = "slow";
  drip.drip = 5ms;
  server.script("/drip", drip);
  ScriptedReply reset;
  reset.body = "0123456789";
  reset.reset_after = 2;
  server.script("/reset", reset);

  auto ignored = fetch(server.url("/blob"), {"Range: bytes=4-"});
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body, "0123456789");
  auto lied = fetch(server.url("/blob"), {"Range: bytes=4-"});
  EXPECT_EQ(lied.status, 206);
  EXPECT_EQ(lied.content_range, "bytes 0-9/10");
  EXPECT_EQ(lied.body, "456789");
  EXPECT_EQ(fetch(server.url("/drip")).body, "slow");
  auto broken = fetch(server.url("/reset"));
  EXPECT_TRUE(broken.failed);
  EXPECT_EQ(server.connections(), 4u);
}

TEST_F(HttpServerTest, HeldAndEndlessBodies) {
  TestHttpServer server;
  // A release given before the hold is kept for it.
  ScriptedReply held;
  held.body = "0123456789";
  held.hold_after = 4;
  server.script("/held", held);
  server.release_held();
  EXPECT_EQ(fetch(server.url("/held")).body, "0123456789");

  // An endless body goes on after the body given; a client that never stops reading is cut
  // off, the body then ending where the connection closes.
  ScriptedReply endless;
  endless.body = "head:";
  endless.endless = true;
  server.script("/endless", endless);
  const auto got = fetch(server.url("/endless"));
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.body.size(), 5 + endless_cutoff);
  EXPECT_EQ(got.body.substr(0, 6), "head:x");
}

}  // namespace
}  // namespace ubo::testing
