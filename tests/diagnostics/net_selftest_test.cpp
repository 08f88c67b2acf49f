#include "diagnostics/net_selftest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/json_record.h"
#include "base/scoped_env.h"
#include "base/temp_folder.h"
#include "diagnostics/secret_settings.h"
#include "diagnostics/secrets.h"
#include "support/http_server.h"
#include "support/sanitizer.h"
#include "support/tls_identity.h"
#include "updates/built_in.h"
#include "updates/proxy.h"

namespace ubo::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ubo::testing::ScriptedReply;
using ubo::testing::TestHttpServer;

// A request's limit in these tests. Under ThreadSanitizer the loopback TLS server's handshake
// alone can take longer than 400 ms on a busy machine.
constexpr std::chrono::milliseconds request_limit = testing::thread_sanitized ? 4000ms : 400ms;

class NetSelftestTest : public ubo::testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // No proxy of the machine's in the way of the loopback server.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env_.unset(name);
    updates::set_proxy_settings("off", "");
    options_.connect_timeout = 2s;
    options_.request_timeout = request_limit;  // for the 8 s of the program
  }
  void TearDown() override {
    updates::set_proxy_settings("", "");
    TempFolderTest::TearDown();
  }
  static SelftestEndpoint endpoint(std::string name, const TestHttpServer& server,
                                   std::string_view path) {
    return {std::move(name), server.url(path), "127.0.0.1:" + std::to_string(server.port())};
  }
  ubo::testing::ScopedEnv env_;
  SelftestOptions options_;
};

TEST(SelftestEndpointsTest, TheTable) {
  const auto rows = selftest_endpoints("https://updates.example/", "api.example");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "update");
  EXPECT_EQ(rows[0].url, "https://updates.example/update.json");
  EXPECT_EQ(rows[0].host, "updates.example");
  EXPECT_EQ(rows[1].name, "api");
  EXPECT_EQ(rows[1].url, "https://api.example/sync/ping");
  EXPECT_EQ(rows[1].host, "api.example");
  EXPECT_EQ(selftest_endpoints("https://127.0.0.1:8443", "a")[0].url,
            "https://127.0.0.1:8443/update.json");
  EXPECT_EQ(selftest_endpoints("https://127.0.0.1:8443", "a")[0].host, "127.0.0.1:8443");
  EXPECT_EQ(selftest_endpoints(updates::update_origin(), api_host())[1].host, api_host());
}

// Any HTTP answer counts: a 404 over TLS, with the tests' CA trusted, is ok with its status.
TEST_F(NetSelftestTest, AnyStatusIsAnAnswer) {
  const auto identity = ubo::testing::make_tls_identity();
  TestHttpServer tls({.tls = &identity});
  // Both rows are answered: the program's own limits, not the fixture's short ones, which a
  // TLS handshake (the trust store read whole) on a loaded machine or in a sanitized build
  // can outlast.
  options_.connect_timeout = SelftestOptions{}.connect_timeout;
  options_.request_timeout = SelftestOptions{}.request_timeout;
  options_.net.extra_ca_file = ubo::testing::write_pem(dir_ / "ca.pem", identity.ca_pem);
  TestHttpServer plain;
  plain.script("/sync/ping", ScriptedReply{.status = 503, .body = "down"});
  const auto checks = run_net_selftest(
      {endpoint("update", tls, "/update.json"), endpoint("api", plain, "/sync/ping")}, options_);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(json::encode_compact(checks[0]),
            R"({"name":"update","host":"127.0.0.1:)" + std::to_string(tls.port()) +
                R"(","ok":true,"status":404,"ms":)" + std::to_string(checks[0].ms) +
                R"(,"error":null})");
  EXPECT_TRUE(checks[1].ok);
  EXPECT_EQ(checks[1].status, 503);
  EXPECT_FALSE(checks[1].error);
  ASSERT_EQ(tls.requests().size(), 1u);
  EXPECT_EQ(tls.requests()[0].method, "GET");
  EXPECT_EQ(tls.requests()[0].target, "/update.json");
}

// A refused port, a server that never answers: no status, the failure's kind in brackets,
// and the silent one ends at the request's limit. The rows keep their order, one after the
// other.
TEST_F(NetSelftestTest, FailuresAreReportedInTheirRows) {
  TestHttpServer refusing({.start_refusing = true});
  TestHttpServer silent;
  silent.script("/update.json", ScriptedReply{.silent = true});
  const auto started = std::chrono::steady_clock::now();
  const auto checks = run_net_selftest(
      {endpoint("update", silent, "/update.json"), endpoint("api", refusing, "/sync/ping")},
      options_);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].name, "update");
  EXPECT_FALSE(checks[0].ok);
  EXPECT_FALSE(checks[0].status);
  ASSERT_TRUE(checks[0].error);
  EXPECT_TRUE(checks[0].error->starts_with("[timeout] request for http://127.0.0.1:"))
      << *checks[0].error;
  // At the limit: the HTTP client counts its limit in whole milliseconds of its own clock,
  // which can end the request up to a millisecond before this clock's limit is over.
  const auto limit_ms = static_cast<std::uint64_t>(request_limit.count());
  EXPECT_GE(checks[0].ms, limit_ms - 1u);
  EXPECT_LT(checks[0].ms, limit_ms + 10'000u);
  EXPECT_EQ(checks[1].name, "api");
  EXPECT_FALSE(checks[1].ok);
  EXPECT_FALSE(checks[1].status);
  ASSERT_TRUE(checks[1].error);
  EXPECT_TRUE(checks[1].error->starts_with("[refused] ")) << *checks[1].error;
  // The second request began once the first had ended.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
            static_cast<std::int64_t>(checks[0].ms + checks[1].ms));
  EXPECT_EQ(silent.requests().size(), 1u);
}

TEST_F(NetSelftestTest, AClientThatCannotBeBuiltFailsEveryRowAtOnce) {
  TestHttpServer server;
  options_.net.extra_ca_file = dir_;  // a folder: the trust store cannot be read
  const auto checks =
      run_net_selftest(selftest_endpoints(server.url("/"), "api.example"), options_);
  ASSERT_EQ(checks.size(), 2u);
  for (const auto& check : checks) {
    EXPECT_FALSE(check.ok);
    EXPECT_FALSE(check.status);
    EXPECT_EQ(check.ms, 0u);
    ASSERT_TRUE(check.error);
    EXPECT_TRUE(check.error->starts_with("client build failed: ")) << *check.error;
  }
  EXPECT_EQ(checks[0].name, "update");
  EXPECT_EQ(checks[1].name, "api");
  EXPECT_EQ(checks[1].host, "api.example");
  EXPECT_TRUE(server.requests().empty());
}

// The manual proxy's credentials never reach a record, whatever the client says.
TEST_F(NetSelftestTest, ProxyCredentialsAreTakenOut) {
  TestHttpServer refusing({.start_refusing = true});
  updates::set_proxy_settings(
      "manual", "http://alice:s3cret-pw@127.0.0.1:" + std::to_string(refusing.port()));
  SelftestOptions options = options_;
  const auto checks =
      run_net_selftest({endpoint("api", refusing, "/sync/ping?token=abc")}, options);
  ASSERT_EQ(checks.size(), 1u);
  ASSERT_TRUE(checks[0].error);
  EXPECT_EQ(checks[0].error->find("s3cret"), std::string::npos) << *checks[0].error;
  EXPECT_EQ(checks[0].error->find("token=abc"), std::string::npos) << *checks[0].error;
  // The text a client might give is cleaned of them.
  EXPECT_EQ(redact_secrets("via alice:s3cret-pw@proxy",
                           url_secrets(updates::current_proxy_settings().url)),
            "via ***@proxy");
}

// Each setting's secret, in whatever form the requested URL carries it, is "***" in the
// self-test's error; the net client's log line about a manual proxy it cannot use holds none
// of it either.
TEST_F(NetSelftestTest, NoSecretOfTheSettingsInAnErrorOrALogLine) {
  TestHttpServer refusing({.start_refusing = true});
  for (const auto& setting : ubo::testing::secret_settings()) {
    SCOPED_TRACE(setting.name);
    stores::ApiConfig config;
    setting.set(config);
    SelftestOptions options = options_;
    options.secrets = api_config_secrets(config);
    std::string path = "/sync";
    for (const auto& form : setting.forms)
      if (form.find_first_of("#?") == std::string::npos) path += "/" + form;
    path += "/end";
    const auto checks = run_net_selftest({endpoint("api", refusing, path)}, options);
    ASSERT_EQ(checks.size(), 1u);
    ASSERT_TRUE(checks[0].error);
    const std::string& error = *checks[0].error;
    EXPECT_NE(error.find("/sync/"), std::string::npos) << error;  // the path is shown
    for (const auto& form : setting.forms)
      EXPECT_EQ(error.find("/" + form + "/"), std::string::npos) << form << " in " << error;

    std::vector<std::string> lines;
    const base::LogWriter record = [&lines](std::string_view tag, std::string_view message) {
      lines.push_back(std::string(tag) + " " + std::string(message));
    };
    updates::choose_proxy({"manual", setting.stored}, record);
    for (const auto& line : lines) {
      for (const auto& form : setting.forms) {
        if (form.size() >= whole_word_below) {
          EXPECT_EQ(line.find(form), std::string::npos) << form << " in " << line;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ubo::diagnostics
