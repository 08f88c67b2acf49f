/*
 * Sends one timed HTTP request per endpoint and turns each outcome into a HostCheck row.
 * net_selftest gathers the seams and the secrets from the app, selftest_endpoints builds the
 * table, and run_net_selftest walks it in order. Error texts pass through query stripping and then
 * redaction before they enter a row. The code here keeps no state between calls.
 */
#include "diagnostics/net_selftest.h"

#include <fmt/format.h>

#include <variant>

#include "diagnostics/secrets.h"
#include "diagnostics/shared.h"
#include "updates/built_in.h"
#include "updates/proxy.h"
#include "updates/update_seams.h"

#ifndef UBO_API_HOST
#error "UBO_API_HOST must be defined by the build (CMake cache variable of the same name)"
#endif

namespace ubo::diagnostics {

namespace {

// The authority of "scheme://authority/...".
std::string authority_of(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find('/')));
}

std::vector<std::string> proxy_secrets() {
  std::vector<std::string> out = url_secrets(updates::current_proxy_settings().url);
  for (auto& secret : environment_proxy_secrets()) out.push_back(std::move(secret));
  return out;
}

}  // namespace

std::string_view api_host() { return UBO_API_HOST; }

std::vector<SelftestEndpoint> selftest_endpoints(std::string_view update_origin,
                                                 std::string_view api) {
  std::string origin(update_origin);
  if (!origin.ends_with('/')) origin += '/';
  return {
      {"update", origin + "update.json", authority_of(origin)},
      {"api", fmt::format("https://{}/sync/ping", api), std::string(api)},
  };
}

std::vector<HostCheck> run_net_selftest(const std::vector<SelftestEndpoint>& endpoints,
                                        const SelftestOptions& options) {
  // The fallback applies only to an empty list, so a caller that passes secrets must include the
  // proxy's credentials itself.
  const std::vector<std::string> secrets =
      options.secrets.empty() ? proxy_secrets() : options.secrets;
  std::vector<HostCheck> checks;
  auto client = updates::build_net_client(options.connect_timeout, options.net);
  for (const auto& endpoint : endpoints) {
    HostCheck check;
    check.name = endpoint.name;
    check.host = endpoint.host;
    // A failed client build does not end the loop: each endpoint still gets its row, with the
    // build error, ok false, no status and 0 ms.
    if (!client) {
      check.error = redact_secrets(
          updates::strip_url_queries(fmt::format("client build failed: {}", client.error())),
          secrets);
      checks.push_back(std::move(check));
      continue;
    }
    updates::NetRequest request;
    request.url = endpoint.url;
    request.timeout = options.request_timeout;
    // The body is not read: the head is the answer.
    request.on_head = [](const updates::NetResponseHead&) { return false; };
    // The steady clock keeps a change of the system time out of the measurement; the cast drops
    // fractions, so 0.9 ms is reported as 0.
    const auto started = std::chrono::steady_clock::now();
    auto outcome = client->perform(request);
    check.ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - started)
                                              .count());
    if (const auto* head = std::get_if<updates::NetResponseHead>(&outcome)) {
      check.ok = true;
      check.status = head->status;
    } else {
      // std::get throws if the outcome holds neither a head nor a NetFailure, so a further
      // alternative would need its own branch.
      const auto& failure = std::get<updates::NetFailure>(outcome);
      std::string text =
          replace_url_host(updates::describe_net_error(failure), endpoint.url, endpoint.host);
      check.error = redact_secrets(updates::strip_url_queries(text), secrets);
    }
    checks.push_back(std::move(check));
  }
  return checks;
}

std::vector<HostCheck> net_selftest(const platform::AppContext& app) {
  const updates::UpdateSeams* seams = updates::registered_update_seams(app);
  SelftestOptions options;
  options.net = updates::update_net_seams(seams);
  // Needed although run_net_selftest has a fallback: one settings secret makes the list non-empty
  // and switches that fallback off.
  options.secrets = proxy_secrets();
  for (auto& secret : settings_secrets(app)) options.secrets.push_back(std::move(secret));
  return run_net_selftest(selftest_endpoints(updates::update_origin_of(seams), api_host()),
                          options);
}

}  // namespace ubo::diagnostics
