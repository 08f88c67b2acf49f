#include "diagnostics/secrets.h"

#include <algorithm>

#include "diagnostics/shared.h"
#include "platform/system/environment.h"

namespace ubo::diagnostics {

std::vector<std::string> proxy_url_secrets(std::string_view url) {
  std::vector<std::string> out;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  const auto at = url.rfind('@');
  if (at == std::string_view::npos) return out;
  const std::string_view userinfo = url.substr(0, at);
  out.emplace_back(userinfo);
  if (auto colon = userinfo.find(':'); colon != std::string_view::npos)
    out.emplace_back(userinfo.substr(colon + 1));
  return out;
}

std::vector<std::string> api_config_secrets(const stores::ApiConfig& config) {
  std::vector<std::string> out = {config.api_key, config.chat_api_key, config.assistant_api_key,
                                  config.stt_api_key};
  for (const auto& provider : config.providers) out.push_back(provider.api_key);
  for (auto& secret : proxy_url_secrets(config.proxy_url)) out.push_back(std::move(secret));
  return out;
}

std::vector<std::string> environment_proxy_secrets() {
  std::vector<std::string> out;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (auto value = platform::env_var(name))
      for (auto& secret : proxy_url_secrets(*value)) out.push_back(std::move(secret));
  return out;
}

std::string redact_secrets(std::string text, std::vector<std::string> secrets) {
  std::erase_if(secrets, [](const std::string& s) { return s.size() < min_secret_size; });
  // A longer secret that holds a shorter one goes first, so that none of it is left.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) text = replace_every(std::move(text), secret, redacted);
  return text;
}

}  // namespace ubo::diagnostics
