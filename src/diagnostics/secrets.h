// The secrets that must never leave the launcher in a diagnostics report, a saved report, a
// self-test error or a log line: the API keys of the user's settings, and of every URL of the
// settings (the endpoints' base URLs, the presets', speech recognition's, the relay target and
// the proxy address) its user information and the values of its query. Each secret is looked
// for as written, percent-decoded and percent-encoded; a text is cleaned by replacing every
// occurrence with "***".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/app_context.h"
#include "stores/api_settings.h"

namespace ubo::diagnostics {

inline constexpr std::string_view redacted = "***";
// A secret shorter than this is replaced only where it stands as a whole word (no ASCII letter
// or digit right before or after it): a key "ab" is hidden in "key=ab" but "tab" stays
// readable. Longer secrets are replaced wherever they occur.
inline constexpr std::size_t whole_word_below = 4;

// The secrets of one URL ("scheme://user:pass@host:port/path?name=value&..."; the scheme may be
// left out): the whole user information and the password after its first colon, and the
// value of every query parameter (a parameter without "=" is a value as a whole). The user
// information runs to the last "@" ahead of the query, so an unencoded "/" or "#" in a
// password does not end it; a URL with an "@" in its path is read the same way. Empty parts
// are left out.
std::vector<std::string> url_secrets(std::string_view url);

// Every API key of the settings (the endpoints', speech recognition's, each preset's) and the
// secrets of each of their URLs.
std::vector<std::string> api_config_secrets(const stores::ApiConfig& config);

// The secrets of the app's API settings (the store is read, never migrated or written); none
// when it cannot be read.
std::vector<std::string> settings_secrets(const platform::AppContext& app);

// The secrets of the proxy environment variables that the HTTP client follows in the system
// proxy mode.
std::vector<std::string> environment_proxy_secrets();

// `text` with each secret replaced by "***" in every form: as given, percent-decoded, and the
// decoded form percent-encoded (upper- and lower-case hex), longer forms first. Empty secrets
// are ignored.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace ubo::diagnostics
