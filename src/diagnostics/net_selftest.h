// The network self-test of the diagnostics view: one plain GET to a fixed path on the update
// server and on the API server, through one HTTP client with the user's proxy setting, and
// per endpoint whether an HTTP answer came (any status), its status, the time taken and the
// failure's text. Never fails: every outcome is inside the answer. The endpoints and the
// client's options are parameters, so tests point them at a loopback server with short
// limits.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "diagnostics/records.h"
#include "updates/net_client.h"

namespace ubo::platform {
class AppContext;
}

namespace ubo::diagnostics {

// One row of the endpoint table: its name, the URL requested and the host shown.
struct SelftestEndpoint {
  std::string name;
  std::string url;
  std::string host;
};

// The API server's host (build option UBO_API_HOST).
std::string_view api_host();

// "update": `update_origin` + "update.json", shown as the origin's host; "api": "https://" +
// `api` + "/sync/ping". The origin is "https://HOST/" (it may carry a port).
std::vector<SelftestEndpoint> selftest_endpoints(std::string_view update_origin,
                                                 std::string_view api);

struct SelftestOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(8);
  updates::NetSeams net;  // a further CA for tests' TLS server
  // Secrets taken out of every error (diagnostics/secrets.h); empty: the credentials of the
  // proxy in use and of the environment's proxy variables.
  std::vector<std::string> secrets;
};

// The checks, in the table's order, one request after the other with the one client.
std::vector<HostCheck> run_net_selftest(const std::vector<SelftestEndpoint>& endpoints,
                                        const SelftestOptions& options = {});

// The command body: the built-in endpoints with the fixed limits, every secret of the app's
// settings and of the proxy in use taken out of the errors; in a test build the app's
// registered update seams give the update origin and a further trusted CA.
std::vector<HostCheck> net_selftest(const platform::AppContext& app);

}  // namespace ubo::diagnostics
