// The secrets that must never reach a diagnostics report, a saved report or the log: the
// API keys of the user's settings and the credentials of a proxy address. A text is cleaned
// by replacing every occurrence of each secret with "***".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "stores/api_settings.h"

namespace ubo::diagnostics {

inline constexpr std::string_view redacted = "***";
// Shorter secrets are not looked for: replacing every "ab" would make a text unreadable and
// hide nothing that a key of that length would.
inline constexpr std::size_t min_secret_size = 4;

// The user information of a proxy address ("http://user:pass@host:port"): the whole of it,
// and the password alone. None for an address without an at sign before its host.
std::vector<std::string> proxy_url_secrets(std::string_view url);

// Every API key of the settings (the endpoints', speech recognition's, each preset's) and
// the proxy address's credentials.
std::vector<std::string> api_config_secrets(const stores::ApiConfig& config);

// The proxy credentials of the proxy environment variables that the HTTP client follows in
// the system proxy mode.
std::vector<std::string> environment_proxy_secrets();

// `text` with every occurrence of each secret (at least min_secret_size bytes; longer ones
// first) replaced by "***".
std::string redact_secrets(std::string text, std::vector<std::string> secrets);

}  // namespace ubo::diagnostics
