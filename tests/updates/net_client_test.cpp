/*
 * Drives the net client against loopback servers, then checks its error wording, classification
 * and stall rule on hand-built values. Most tests with a server go through a helper that builds a
 * client, performs one request and returns a response head or a failure, beside the body bytes
 * that arrived. A failure is then flattened into a chain of messages, sorted into a kind and
 * worded from both. The proxy setting lives outside the client and outlasts a test, so a test sets
 * it before building the client and the fixture resets it around each test.
 */
#include "updates/net_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/http_server.h"
#include "support/tls_identity.h"
#include "updates/net_fixture.h"

namespace ubo::updates {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::NetTest;
using testing::ScriptedReply;
using ::testing::StartsWith;
using testing::TestHttpServer;

// A GET on a fresh client: the status and body, or the failure.
struct Got {
  std::optional<NetResponseHead> head;
  // May hold part of a body even when the request failed, since pieces are kept as they arrive.
  std::string body;
  std::optional<NetFailure> failure;
};

// Exactly one of head and failure is set on return. The default seams are not the fixture's
// seams_, so what such a client logs does not reach lines().
Got get(std::string url, std::chrono::milliseconds connect_timeout = 4s,
        std::optional<std::chrono::milliseconds> timeout = 10s, const NetSeams& seams = {}) {
  auto client = build_net_client(connect_timeout, seams);
  EXPECT_TRUE(client.ok()) << client.error();
  Got got;
  NetRequest request;
  request.url = std::move(url);
  request.timeout = timeout;
  // Returning true lets the transfer go on. The capture by reference holds because got outlives
  // the perform call, which returns only with the outcome.
  request.on_body = [&got](std::string_view piece) {
    got.body.append(piece);
    return true;
  };
  auto outcome = client->perform(request);
  if (auto* head = std::get_if<NetResponseHead>(&outcome))
    got.head = *head;
  else
    got.failure = std::get<NetFailure>(outcome);
  return got;
}

class NetClientTest : public NetTest {};

struct ProxyCase {
  std::string mode;
  std::string url;
  ProxyChoice expected;
  // True for a manual URL that is given but unusable; a blank one falls back to the system proxy
  // without a log line.
  bool logs_rejection;
};

TEST_F(NetClientTest, ProxyModesChooseTheClientsProxy) {
  const std::vector<ProxyCase> cases = {
      {"off", "http://127.0.0.1:9", {ProxyMode::none, ""}, false},
      {"OFF", "", {ProxyMode::system, ""}, false},
      {"manual", "", {ProxyMode::system, ""}, false},
      {"manual", " \u3000 ", {ProxyMode::system, ""}, false},
      {"manual", " http://x ", {ProxyMode::manual, "http://x/"}, false},
      {"Manual", "http://x", {ProxyMode::system, ""}, false},
      {"manual", "127.0.0.1:7890", {ProxyMode::manual, "http://127.0.0.1:7890/"}, false},
      {"manual", "socks5://10.1.2.3", {ProxyMode::manual, "socks5://10.1.2.3:1080/"}, false},
      {"manual", "socks5h://10.1.2.3:9050", {ProxyMode::manual, "socks5h://10.1.2.3:9050/"}, false},
      {"manual", "ftp://x", {ProxyMode::system, ""}, true},
      {"manual", "http://[::1", {ProxyMode::system, ""}, true},
      {"auto", "http://x", {ProxyMode::system, ""}, false},
      {"", "", {ProxyMode::system, ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " / " + c.url);
    set_proxy_settings(c.mode, c.url);
    // The recorded lines pile up over the loop, so each case compares against the count just
    // before its own client is built.
    const auto before = lines().size();
    // Needs the fixture's seams_, as their log writer is what fills lines().
    auto client = build_net_client(4s, seams_);
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_EQ(client->proxy(), c.expected);
    EXPECT_EQ(client->connect_timeout(), 4s);
    const auto after = lines();
    if (c.logs_rejection) {
      // Must be an ASSERT: back() on an empty vector would be undefined behaviour.
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_THAT(after.back(), StartsWith("net manual proxy url rejected ("));
      EXPECT_THAT(after.back(), HasSubstr("), falling back to system proxy"));
    } else {
      EXPECT_EQ(after.size(), before);
    }
  }
}

TEST_F(NetClientTest, ProxyModesRouteRequests) {
  // The proxy is a server of the tests: a request sent through it arrives in absolute form.
  TestHttpServer proxy;
  ScriptedReply relayed;
  relayed.body = "via proxy";
  proxy.script_all(relayed);
  TestHttpServer origin;
  origin.serve_file("/a", "direct");

  // System: the environment's proxy serves; off ignores it; manual overrides it.
  env_.set("http_proxy", proxy.url(""));
  // "auto" is not a mode of its own; it lands on the system choice, which reads the http_proxy set
  // just above.
  set_proxy_settings("auto", "");
  EXPECT_EQ(get(origin.url("/a")).body, "via proxy");
  set_proxy_settings("off", "");
  EXPECT_EQ(get(origin.url("/a")).body, "direct");
  // Both variables would spoil the manual case if they counted: http_proxy names a different
  // proxy, and no_proxy exempts the very host of the origin. Getting "via proxy" shows that the
  // manual setting beats the two of them.
  env_.set("http_proxy", "http://127.0.0.1:1");
  env_.set("no_proxy", "127.0.0.1");
  set_proxy_settings("manual", fmt::format("127.0.0.1:{}", proxy.port()));
  EXPECT_EQ(get(origin.url("/a")).body, "via proxy");

  const auto seen = proxy.requests();
  // The first and third requests went through the proxy and the second went straight to the
  // origin, hence two entries here and one there.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, origin.url("/a"));
  EXPECT_EQ(seen[1].target, origin.url("/a"));
  EXPECT_EQ(origin.requests().size(), 1u);
}

TEST_F(NetClientTest, SendsOnlyTheClientsDefaultHeadersAndDecodesNothing) {
  TestHttpServer server;
  ScriptedReply gz;
  gz.headers = {{"Content-Encoding", "gzip"}};
  // The length is given by hand and must match the literal: 2 escaped bytes and 16 characters make
  // 18. The body is labelled gzip but does not decode, so a client that tried to decode it could
  // not return it unchanged.
  gz.body = std::string("\x1f\x8b not really gzip", 18);
  server.script("/doc", gz);
  auto got = get(server.url("/doc"));
  ASSERT_TRUE(got.head);
  EXPECT_EQ(got.body, gz.body);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  // The header lookup gives an optional, so false means that the header was not sent at all, not
  // that it was empty.
  EXPECT_FALSE(seen[0].header("User-Agent"));
  EXPECT_FALSE(seen[0].header("Accept-Encoding"));
}

TEST_F(NetClientTest, RedirectsAreFollowedOverHttpOnly) {
  TestHttpServer server;
  server.serve_file("/end", "arrived");
  ScriptedReply to_end;
  to_end.status = 302;
  // A relative Location, so the client has to resolve it against the URL it asked for.
  to_end.headers = {{"Location", "/end"}};
  server.script("/start", to_end);
  auto got = get(server.url("/start"));
  ASSERT_TRUE(got.head);
  EXPECT_EQ(got.head->status, 200);
  EXPECT_EQ(got.body, "arrived");

  // A redirect to a local file is not followed.
  const auto secret = std::filesystem::temp_directory_path() / "ubo-net-client-secret.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // request that might read it.
  std::ofstream(secret) << "secret";
  ScriptedReply to_file;
  to_file.status = 302;
  to_file.headers = {{"Location", "file://" + secret.string()}};
  server.script("/file", to_file);
  got = get(server.url("/file"));
  // Removed before the assertions, because a failing ASSERT leaves the test at once and would
  // leave the file behind.
  std::filesystem::remove(secret);
  ASSERT_TRUE(got.failure);
  EXPECT_EQ(got.body.find("secret"), std::string::npos);
  // The server was reached and answered with a 302, so the failure is not one before the
  // connection, and no body transfer broke off either.
  EXPECT_FALSE(got.failure->before_connection || got.failure->in_transfer);
  EXPECT_TRUE(got.failure->refused_scheme);
  // The arrows on both sides show that the refusal sits in the middle of the chain: the request's
  // own wording comes before it and a further cause follows.
  EXPECT_THAT(describe_net_error(*got.failure),
              HasSubstr(" <- redirect to file://" + secret.string() + " refused <- "));

  // Ten redirects in a row are followed, the eleventh is not.
  ScriptedReply loop;
  loop.status = 302;
  loop.headers = {{"Location", "/loop"}};
  server.script_all(loop);
  got = get(server.url("/loop"));
  ASSERT_TRUE(got.failure);
  // The log covers the whole test: /start and /end make 2, /file makes 1, and /loop makes 11, the
  // first request plus ten followed redirects. The eleventh redirect is received but causes no
  // further request.
  EXPECT_EQ(server.requests().size(), 2u + 1u + 11u);
}

struct ErrorCase {
  std::string name;
  std::function<std::string(TestHttpServer&)> url;  // prepares the server, gives the URL
  // Limits the whole request; the connect time-out is 2 s for all cases.
  std::chrono::milliseconds timeout;
  NetErrorKind kind;
  // True if the failure came while a connection was being attempted. A URL that is refused before
  // any attempt, as in the last two cases, leaves it false.
  bool before_connection;
  // True once body bytes were moving. A stall right after the head still counts as false.
  bool in_transfer;
};

TEST_F(NetClientTest, FailuresAreClassifiedAndWordedWithTheirCauses) {
  // The "refused" case returns an empty URL, which the loop replaces with the server's own. The
  // others script one reply for /x or give a URL that cannot be fetched. Each URL carries
  // key=secret so that the stripping of queries can be checked on real failure texts.
  const std::vector<ErrorCase> cases = {
      {"refused", [](TestHttpServer&) { return std::string(); }, 2s, NetErrorKind::refused, true,
       false},
      {"reset mid-body",
       [](TestHttpServer& s) {
         ScriptedReply r;
         r.body = "0123456789";
         // Cuts the ten-byte body short, so the reset falls inside the transfer.
         r.reset_after = 4;
         s.script("/x", r);
         return s.url("/x?key=secret");
       },
       5s, NetErrorKind::reset, false, true},
      {"timeout after connect",
       [](TestHttpServer& s) {
         ScriptedReply r;
         r.silent = true;
         s.script("/x", r);
         return s.url("/x?key=secret");
       },
       300ms, NetErrorKind::timeout, false, false},
      {"stall after the head",
       [](TestHttpServer& s) {
         ScriptedReply r;
         r.body = "never sent";
         r.stall_after_head = true;
         s.script("/x", r);
         return s.url("/x?key=secret");
       },
       300ms, NetErrorKind::timeout, false, false},
      {"bad url", [](TestHttpServer&) { return std::string("http://[::1/x?key=secret"); }, 2s,
       NetErrorKind::other, false, false},
      {"unsupported scheme",
       [](TestHttpServer&) { return std::string("file:///etc/hostname?key=secret"); }, 2s,
       NetErrorKind::other, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer::Options options;
    options.start_refusing = c.name == "refused";
    // A new server for each case keeps scripted replies and the refusing state from leaking into
    // the next one.
    TestHttpServer server(options);
    std::string url = c.url(server);
    if (url.empty()) url = server.url("/x?key=secret");
    auto got = get(url, 2s, c.timeout);
    ASSERT_TRUE(got.failure);
    const auto& f = *got.failure;
    EXPECT_EQ(classify_net_error(net_error_chain(f), f), c.kind) << describe_net_error(f);
    EXPECT_EQ(f.before_connection, c.before_connection);
    EXPECT_EQ(f.in_transfer, c.in_transfer);
    const std::string text = describe_net_error(f);
    // describe_net_error keeps the URL whole, query included. Removing the query is a separate
    // step, strip_url_queries, which a caller has to apply before showing the text.
    EXPECT_THAT(text, StartsWith(fmt::format("[{}] request for {} failed <- ",
                                             net_error_kind_name(c.kind), url)));
    const std::string shown = strip_url_queries(text);
    EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('?'), std::string::npos) << shown;
  }
}

TEST_F(NetClientTest, ConnectTimeoutIsToldApartFromTheRequestTimeout) {
  // A listener whose backlog is full drops further connection attempts: the connect never
  // completes, and the short connect time-out ends it before the long request time-out.
  TestHttpServer::Options options;
  options.start_refusing = true;
  TestHttpServer server(options);
  const int fill = server.fill_backlog();
  // Without a filled backlog the connect would not hang and the checks below would test something
  // else.
  ASSERT_GT(fill, 0);
  // The two limits are far apart, 200 ms against 20 s, so it is clear which one fired.
  auto got = get(server.url("/x"), 200ms, 20s);
  ASSERT_TRUE(got.failure);
  EXPECT_TRUE(got.failure->timeout);
  EXPECT_TRUE(got.failure->before_connection);
  EXPECT_TRUE(got.failure->connect);
  // Both the timeout and connect flags are set here, and timeout wins in the classification.
  EXPECT_EQ(classify_net_error(net_error_chain(*got.failure), *got.failure), NetErrorKind::timeout);
}

TEST_F(NetClientTest, TlsPeersAreVerifiedAgainstTheTrustStore) {
  const auto identity = testing::make_tls_identity();
  TestHttpServer::Options options;
  // The options hold a pointer to identity, which is declared before the server and so outlives
  // it.
  options.tls = &identity;
  TestHttpServer server(options);
  server.serve_file("/doc", "over tls");

  auto untrusted = get(server.url("/doc"));
  ASSERT_TRUE(untrusted.failure);
  EXPECT_EQ(classify_net_error(net_error_chain(*untrusted.failure), *untrusted.failure),
            NetErrorKind::tls)
      << describe_net_error(*untrusted.failure);
  // A failed certificate check counts as before the connection, although the server was already
  // reached over TCP.
  EXPECT_TRUE(untrusted.failure->before_connection);

  // The process id keeps test processes that run side by side from sharing the file.
  const auto ca =
      std::filesystem::temp_directory_path() / fmt::format("ubo-net-ca-{}.pem", ::getpid());
  testing::write_pem(ca, identity.ca_pem);
  NetSeams seams;
  seams.extra_ca_file = ca;
  auto trusted = get(server.url("/doc"), 4s, 10s, seams);
  // Kept until the request is over, as the client needs the CA file, and removed before an ASSERT
  // can leave the test.
  std::filesystem::remove(ca);
  // The message is evaluated only if the assertion fails, and then head is empty and failure is
  // set, so the dereference is valid.
  ASSERT_TRUE(trusted.head) << describe_net_error(*trusted.failure);
  EXPECT_EQ(trusted.body, "over tls");
}

struct StallCase {
  std::string name;
  std::vector<std::pair<int, std::uint64_t>> arrivals;  // (seconds after the start, bytes)
  // Must be in ascending order, since the watch is fed forward in time and not rewound between
  // looks.
  std::vector<std::pair<int, bool>> looks;              // (milliseconds, stalled)
};

// Fewer than 1,024 bytes in the 30 s that end at any moment is a stall, once 30 s have
// passed since the request; the bytes may come at once or a few at a time.
TEST(StallWatchTest, FewerThanTheLeastInAnyWindowIsAStall) {
  std::vector<std::pair<int, std::uint64_t>> steady_34, steady_35, trickle, many;
  // These two rates lie on either side of the limit of 1,024: over 30 s, 34 bytes a second make
  // 1,020, a stall, and 35 make 1,050, which is enough.
  for (int t = 1; t <= 100; ++t) steady_34.emplace_back(t, 34), steady_35.emplace_back(t, 35);
  for (int t = 20; t <= 100; t += 20) trickle.emplace_back(t, 1);
  for (int i = 0; i < 5000; ++i) many.emplace_back(1, 1);
  // The looks at 30,999 and 31,000 ms fix the window's edge: bytes that came at 1 s still count at
  // 30,999 ms and drop out exactly 30 s after they arrived. The 5,000 one-byte arrivals at the
  // same moment must add up like a single burst.
  const std::vector<StallCase> cases = {
      {"NothingAtAll", {}, {{29'999, false}, {30'000, true}}},
      {"YoungerThanTheWindow", {{1, 3}}, {{0, false}, {29'999, false}}},
      {"OneByteShortAtOnce", {{1, 1023}}, {{30'000, true}}},
      {"TheLeastAtOnceThenSilence",
       {{1, 1024}},
       {{30'000, false}, {30'999, false}, {31'000, true}}},
      {"ABurstThenSilence", {{1, 1 << 20}}, {{30'999, false}, {31'000, true}}},
      {"AByteEveryTwentySeconds", trickle, {{30'000, true}, {60'000, true}, {100'000, true}}},
      {"ThirtyFourBytesASecond", steady_34, {{40'000, true}, {100'000, true}}},
      {"ThirtyFiveBytesASecond", steady_35, {{40'000, false}, {100'000, false}}},
      {"ManySmallArrivals", many, {{30'999, false}, {31'000, true}}},
  };
  // Times are computed from this one start and passed in, so 100 s of transfer are checked without
  // waiting.
  const auto start = StallWatch::Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallWatch watch(update_stall_rule, start);
    std::size_t next = 0;
    for (const auto& [at_ms, expected] : c.looks) {
      const auto now = start + std::chrono::milliseconds(at_ms);
      // Hands over the arrivals due up to and including this look before asking for the verdict;
      // next carries on from the previous look, so no arrival is counted twice.
      for (;
           next < c.arrivals.size() && start + std::chrono::seconds(c.arrivals[next].first) <= now;
           ++next)
        watch.moved(c.arrivals[next].second, start + std::chrono::seconds(c.arrivals[next].first));
      EXPECT_EQ(watch.stalled(now), expected) << at_ms << " ms";
    }
  }
}

// A transfer that moves too little ends as a time-out of its own, worded with the rule.
TEST_F(NetClientTest, ATransferThatMovesTooLittleEndsAsAStall) {
  TestHttpServer server;
  server.script("/doc", ScriptedReply{.body = std::string(5000, 'x'), .drip = 10ms});
  auto client = build_net_client(4s, seams_);
  ASSERT_TRUE(client.ok()) << client.error();
  NetRequest request;
  request.url = server.url("/doc");
  // A window of 300 ms in place of the 30 s of the update rule keeps the test short.
  request.stall = StallRule{300ms, 1024};
  std::string body;
  request.on_body = [&body](std::string_view piece) {
    body.append(piece);
    return true;
  };
  auto outcome = client->perform(request);
  auto* failure = std::get_if<NetFailure>(&outcome);
  ASSERT_NE(failure, nullptr) << body.size();
  // A stall sets both flags: timeout decides the kind, and stalled tells it apart from the
  // request's own time-out.
  EXPECT_TRUE(failure->stalled);
  EXPECT_TRUE(failure->timeout);
  EXPECT_EQ(describe_net_error(*failure),
            "[timeout] request for " + request.url +
                " failed <- transfer stalled: fewer than 1024 bytes in 300ms");
  EXPECT_LT(body.size(), 5000u);
}

TEST(NetErrorTest, ChainsShowEachMessageOnce) {
  NetFailure f;
  f.message = "outer";
  f.causes = {"inner", "outer", "root", "inner"};
  // The message comes first, then the causes in order, each text kept at its first place: the
  // second "outer" and the second "inner" are dropped.
  EXPECT_EQ(net_error_chain(f), "outer <- inner <- root");
  f.causes.clear();
  EXPECT_EQ(net_error_chain(f), "outer");
}

struct ClassifyCase {
  std::string chain;
  // Set on the failure beside the text, because the classification looks at both.
  bool timeout, connect, dns, tls;
  NetErrorKind kind;
};

TEST(NetErrorTest, ClassificationTakesTheFirstTestThatHolds) {
  // Several rows hold two signs at once and so fix the order: a certificate problem beats the
  // reset behind it, and a refusal or a permission error in the text beats the connect flag. Error
  // numbers match whole, so 1110 is not taken for 111 and falls through to connect. Letter case
  // does not matter, as "TIMED OUT" shows.
  const std::vector<ClassifyCase> cases = {
      {"x (os error 11001)", false, false, false, false, NetErrorKind::dns},
      {"Could not resolve host: updates.example", false, true, true, false, NetErrorKind::dns},
      {"dns error: failed", false, false, false, false, NetErrorKind::dns},
      {"failed to lookup address information", false, false, false, false, NetErrorKind::dns},
      {"No such host is known", false, false, false, false, NetErrorKind::dns},
      {"SSL certificate problem <- Connection reset by peer (os error 104)", false, false, false,
       false, NetErrorKind::tls},
      {"OpenSSL SSL_connect: SSL_ERROR_SYSCALL", false, true, false, true, NetErrorKind::tls},
      {"Permission denied (os error 13)", false, true, false, false, NetErrorKind::blocked},
      {"forbidden (os error 10013)", false, false, false, false, NetErrorKind::blocked},
      {"Connection refused (os error 111)", false, true, false, false, NetErrorKind::refused},
      {"x (os error 10061)", false, false, false, false, NetErrorKind::refused},
      {"Connection reset by peer (os error 104)", false, false, false, false, NetErrorKind::reset},
      {"No route to host (os error 113)", false, true, false, false, NetErrorKind::unreachable},
      {"Network is unreachable (os error 101)", false, true, false, false,
       NetErrorKind::unreachable},
      {"x (os error 10060)", false, false, false, false, NetErrorKind::timeout},
      {"anything", true, false, false, false, NetErrorKind::timeout},
      {"Operation TIMED OUT", false, false, false, false, NetErrorKind::timeout},
      {"x (os error 1110)", false, true, false, false, NetErrorKind::connect},
      {"something else", false, true, false, false, NetErrorKind::connect},
      {"something else", false, false, false, false, NetErrorKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    NetFailure f;
    f.message = c.chain;
    f.timeout = c.timeout;
    f.connect = c.connect;
    f.name_resolution = c.dns;
    f.tls = c.tls;
    EXPECT_EQ(classify_net_error(c.chain, f), c.kind);
    // With url left empty, the text is just the kind and the chain, without the "request for"
    // part.
    EXPECT_EQ(describe_net_error(f), fmt::format("[{}] {}", net_error_kind_name(c.kind), c.chain));
  }
}

TEST(NetErrorTest, RetryLinesNameTheHostAndTheKind) {
  std::vector<std::string> seen;
  base::LogWriter log = [&seen](std::string_view tag, std::string_view m) {
    // Copied into a string, because the views need not outlive the call.
    seen.push_back(std::string(tag) + " " + std::string(m));
  };
  NetFailure f;
  f.message = "Connection refused (os error 111)";
  // Only the host is logged, in lower case: port, path and query must not show up in the line.
  f.url = "https://Updates.Example:8443/content/manifest.json?k=1";
  log_request_retry(f, 1, log);
  // Without a URL there is no host to name, and "?" stands in its place.
  f.url.clear();
  log_request_retry(f, 2, log);
  EXPECT_THAT(seen,
              ::testing::ElementsAre("net request to updates.example failed ([refused]), retry 1/2",
                                     "net request to ? failed ([refused]), retry 2/2"));
}

TEST(NetErrorTest, QueriesAreStrippedUpToTheirEnd) {
  // A query runs from the first "?" to white space, a closing bracket, a quote or a comma, and
  // that end character stays in the text. "&" and a second "?" do not end it, so "a?b?c d" becomes
  // "a d". The ideographic space ends it too, though it takes several bytes in UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"get /content/manifest.json?k=1 failed", "get /content/manifest.json failed"},
      {"(https://h/a?x=1) and 'h/b?y', \"h/c?z\"", "(https://h/a) and 'h/b', \"h/c\""},
      {"a?b,c", "a,c"},
      {"to the end?k=1&j=2", "to the end"},
      {"a?b?c d", "a d"},
      {"ideographic?k=1\u3000next", "ideographic\u3000next"},
      {"no queries here", "no queries here"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_url_queries(in), out) << in;
}

}  // namespace
}  // namespace ubo::updates
