/*
 * Runs net_get against a local TestHttpServer and pins which failures are tried again, what text
 * each one ends in, and how time-outs and the body cap apply. Each test scripts the server, calls
 * net_get with the fixture's seams_, then compares the result with the recorded attempts and the
 * retry lines from lines(). A refused connection or a reset body is tried again, up to three
 * attempts in all, while a time-out after connecting, an HTTP status, an unusable URL or a body
 * past the cap ends after one. record_attempts() has to run before net_get in a test that reads
 * attempts_.
 */
#include "updates/net_get.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/sanitizer.h"
#include "updates/net_fixture.h"

namespace ubo::updates {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScriptedReply;
using ::testing::StartsWith;
using testing::TestHttpServer;

// 1,048,576 bytes, well above the largest body served under it (5000 bytes), so the cap decides
// nothing except in the test that passes its own cap of 10.
constexpr std::uint64_t kCap = 1 << 20;

class NetGetTest : public testing::NetTest {
 protected:
  // Records each attempt's connect time-out.
  void record_attempts() {
    // The hook reads on_attempt_ when it is called, not when it is installed, so a test may set
    // on_attempt_ after record_attempts().
    seams_.on_attempt = [this](int attempt, std::chrono::milliseconds connect_timeout) {
      attempts_.emplace_back(attempt, connect_timeout);
      if (on_attempt_) on_attempt_(attempt);
    };
  }
  // Attempt numbers count from 1. Tests that loop over several requests clear this list between
  // them when they want a count for each request.
  std::vector<std::pair<int, std::chrono::milliseconds>> attempts_;
  // Optional extra step, run after the attempt is recorded. It may stay empty, since calling an
  // empty std::function would throw and the hook tests for that.
  std::function<void(int)> on_attempt_;
};

TEST_F(NetGetTest, RefusedTwiceThenAcceptedRetriesWithTheLongConnectTimeout) {
  TestHttpServer::Options options;
  options.start_refusing = true;
  TestHttpServer server(options);
  server.serve_file("/update.json", "{\"version\":\"1.3.35\"}");
  record_attempts();
  // Two attempts meet a port that refuses; the server listens before the third.
  on_attempt_ = [&server](int attempt) {
    // This works only because the hook runs before the attempt connects: opening the port at
    // attempt 3 is early enough for that same attempt to succeed.
    if (attempt == 3) server.accept_connections();
  };
  auto got = net_get(server.url("/update.json"), 20s, kCap, seams_);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "{\"version\":\"1.3.35\"}");
  // The connect time-out depends on the attempt: 4 s for the first two and 15 s for the last, all
  // under the 20 s request time-out passed in.
  EXPECT_THAT(attempts_, ElementsAre(std::pair{1, std::chrono::milliseconds(4s)},
                                     std::pair{2, std::chrono::milliseconds(4s)},
                                     std::pair{3, std::chrono::milliseconds(15s)}));
  EXPECT_THAT(lines(), ElementsAre("net request to 127.0.0.1 failed ([refused]), retry 1/2",
                                   "net request to 127.0.0.1 failed ([refused]), retry 2/2"));
  // Refused connections never become requests, so the server counts one although three attempts
  // were made.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(NetGetTest, ThreeRefusalsGiveTheLastFailure) {
  TestHttpServer::Options options;
  options.start_refusing = true;
  TestHttpServer server(options);
  record_attempts();
  auto got = net_get(server.url("/m.json?k=secret"), 20s, kCap, seams_);
  ASSERT_FALSE(got.ok());
  // The returned error holds the full URL with its query, whereas a retry line names only the
  // host.
  EXPECT_THAT(got.error(),
              StartsWith("[refused] request for " + server.url("/m.json?k=secret") + " failed"));
  EXPECT_EQ(attempts_.size(), 3u);
  // Three attempts leave two lines, because the last failure is returned to the caller and
  // announces no retry.
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(NetGetTest, AnsweringNothingAfterConnectEndsAtTheRequestTimeoutUnretried) {
  TestHttpServer server;
  ScriptedReply silent;
  silent.silent = true;
  server.script_all(silent);
  record_attempts();
  // The connection itself succeeds, so the 300 ms request time-out is what ends this. Once
  // connected, a time-out is final.
  auto got = net_get(server.url("/content/manifest.json"), 300ms, kCap, seams_);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error(), StartsWith("[timeout] "));
  EXPECT_EQ(attempts_.size(), 1u);
  EXPECT_TRUE(lines().empty());
}

TEST_F(NetGetTest, AnyStatusIsAnAnswer) {
  TestHttpServer server;
  ScriptedReply missing;
  missing.status = 404;
  missing.body = "no such manifest";
  server.script("/missing", missing);
  ScriptedReply empty;
  // An untouched ScriptedReply answers 200 with an empty body, which the second case below expects
  // to come back as a success.
  server.script("/empty", empty);
  ScriptedReply broken;
  broken.status = 500;
  broken.body = "oops";
  server.script("/broken", broken);
  record_attempts();
  struct Case {
    std::string path;
    std::uint16_t status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {"/missing", 404, "no such manifest"}, {"/empty", 200, ""}, {"/broken", 500, "oops"}}) {
    auto got = net_get(server.url(c.path), 20s, kCap, seams_);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
  }
  // attempts_ is not cleared inside the loop, so this is one attempt for each of the three
  // requests; a retried 500 would raise it.
  EXPECT_EQ(attempts_.size(), 3u);
  EXPECT_TRUE(lines().empty());
}

TEST_F(NetGetTest, ABodyCutOffByAResetIsTriedAgain) {
  TestHttpServer server;
  ScriptedReply cut;
  cut.body = "0123456789";
  cut.reset_after = 3;
  server.script("/doc", cut);
  ScriptedReply whole;
  whole.body = "0123456789";
  // Replies scripted for one path are served in the order they were added: the first request gets
  // the cut body, the second the whole one.
  server.script("/doc", whole);
  auto got = net_get(server.url("/doc"), 20s, kCap, seams_);
  ASSERT_TRUE(got.ok()) << got.error();
  // The three bytes received before the reset must be dropped. Keeping them would give
  // 0120123456789.
  EXPECT_EQ(got->body, "0123456789");
  EXPECT_THAT(lines(), ElementsAre("net request to 127.0.0.1 failed ([reset]), retry 1/2"));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(NetGetTest, AnUnusableUrlIsNotRetried) {
  record_attempts();
  for (std::string url : {"http://[::1/x", "ftp://127.0.0.1/x", "not a url"}) {
    SCOPED_TRACE(url);
    attempts_.clear();
    auto got = net_get(url, 20s, kCap, seams_);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error(), StartsWith("[other] request for " + url + " failed <- "));
    // An attempt is counted even though no request can be sent, because the hook runs before the
    // URL is found unusable.
    EXPECT_EQ(attempts_.size(), 1u);
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(NetGetTest, AClientThatCannotBeBuiltEndsAtOnceWithItsMessage) {
  // A certificate file that cannot be opened makes building the client fail, even though the URL
  // is plain http and would need no certificate.
  seams_.extra_ca_file = "/nonexistent/ca.pem";
  record_attempts();
  auto got = net_get("http://127.0.0.1:1/x", 20s, kCap, seams_);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error(), HasSubstr("No such file or directory (os error 2)"));
  // No bracket means no class tag such as [refused] or [other]: this message is passed on without
  // the "request for ... failed" wording.
  EXPECT_EQ(got.error().find('['), std::string::npos);
  EXPECT_EQ(attempts_.size(), 1u);
  EXPECT_TRUE(lines().empty());
}

TEST_F(NetGetTest, BodiesPastTheCapAreRefusedUnretried) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string error;  // empty: the body comes back whole
  };
  ScriptedReply announced_only;
  announced_only.headers = {{"Content-Length", "11"}};
  announced_only.stall_after_head = true;  // refused from the head, or this would time out
  ScriptedReply endless;
  // With neither a length nor an end, only counting the bytes as they arrive can stop this reply.
  endless.endless = true;
  const std::vector<Case> cases = {
      {"exactly the cap", ScriptedReply{.body = "0123456789"}, ""},
      {"one byte more", ScriptedReply{.body = "0123456789+"}, "response larger than 10 bytes"},
      // Without a length the cap is kept on the bytes read, in one piece or byte by byte.
      {"exactly the cap, no length", ScriptedReply{.body = "0123456789", .omit_length = true}, ""},
      {"one byte more, no length", ScriptedReply{.body = "0123456789+", .omit_length = true},
       "response larger than 10 bytes"},
      {"exactly the cap, byte by byte",
       ScriptedReply{.body = "0123456789", .drip = 1ms, .omit_length = true}, ""},
      {"one byte more, byte by byte",
       ScriptedReply{.body = "0123456789+", .drip = 1ms, .omit_length = true},
       "response larger than 10 bytes"},
      {"a length past the cap", announced_only, "response larger than 10 bytes"},
      {"no end and no length", endless, "response larger than 10 bytes"},
  };
  record_attempts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    attempts_.clear();
    TestHttpServer server;
    server.script("/doc", c.reply);
    // The cap is 10 here, so the ten-byte body passes and the eleven-byte one fails: the limit
    // itself is still allowed.
    auto got = net_get(server.url("/doc"), 5s, 10, seams_);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->body, c.reply.body);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_EQ(attempts_.size(), 1u);
  }
  EXPECT_TRUE(lines().empty());
}

// A server that trickles its answer ends the request as a stall long before the request
// time-out: a time-out once connected, so it is not tried again.
TEST_F(NetGetTest, ATrickledAnswerEndsAsAStallUnretried) {
  TestHttpServer server;
  // Ten milliseconds a byte: the whole document would take 50 s.
  server.script("/update.json", ScriptedReply{.body = std::string(5000, 'x'), .drip = 10ms});
  // At 10 ms a byte about 30 bytes arrive in 300 ms, or about 300 in 3 s. Both are under the 1024
  // the stall rule asks for, so the longer window for slow sanitizer runs changes only the text.
  const auto window = testing::thread_sanitized ? 3000ms : 300ms;
  seams_.stall.window = window;
  record_attempts();
  // An hour as the request time-out leaves the stall rule as the only limit that can end this
  // request.
  auto got = net_get(server.url("/update.json"), std::chrono::hours(1), kCap, seams_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(),
            fmt::format("[timeout] request for {} failed <- transfer stalled: fewer "
                        "than 1024 bytes in {}",
                        server.url("/update.json"), testing::thread_sanitized ? "3s" : "300ms"));
  EXPECT_EQ(attempts_.size(), 1u);
  EXPECT_TRUE(lines().empty());
}

// The update flow's documents come over https alone, redirects included.
TEST_F(NetGetTest, OnlyHttpsIsUsed) {
  testing::TlsBesidePlain servers;
  servers.tls.serve_file("/update.json", "over tls");
  seams_.plain_http = false;
  seams_.extra_ca_file = servers.ca_file;
  // This success shows that the certificate file and the TLS server work, so the refusals below
  // come from the scheme.
  auto got = net_get(servers.tls.url("/update.json"), 20s, kCap, seams_);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->body, "over tls");
  record_attempts();
  const std::vector<std::string> refused = {servers.plain.url("/update.json"),
                                            servers.redirect_to_plain("/moved", "/update.json")};
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    attempts_.clear();
    got = net_get(url, 20s, kCap, seams_);
    ASSERT_FALSE(got.ok());
    // For the redirect, the error names the URL that was asked for and not the plain one it led
    // to.
    EXPECT_THAT(got.error(), StartsWith("[other] request for " + url + " failed <- "));
    EXPECT_THAT(got.error(), HasSubstr("\"http\""));
    EXPECT_EQ(attempts_.size(), 1u);
  }
  // The plain server saw nothing, so the scheme is judged before a request is sent, also when
  // following a redirect.
  EXPECT_TRUE(servers.plain.requests().empty());
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace ubo::updates
