#include "diagnostics/secrets.h"

#include <algorithm>

#include "base/fs.h"
#include "base/text.h"
#include "diagnostics/shared.h"
#include "platform/framework/page_service.h"
#include "platform/system/environment.h"

namespace ubo::diagnostics {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Every byte outside `kept` (and outside ASCII letters and digits) as "%" and two hex digits.
std::string percent_encode(std::string_view text, std::string_view kept, bool lower_hex) {
  const char* digits = lower_hex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (is_ascii_alnum(c) || kept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    }
  }
  return out;
}

// The forms in which a secret can stand in a text: as given, decoded, and encoded the ways
// that URL writers encode (only the unreserved characters kept, or those of a URL component
// as the pages encode it).
void push_forms(std::vector<std::string>& forms, const std::string& secret) {
  constexpr std::string_view unreserved = "-._~";
  constexpr std::string_view component = "-._~!*'()";
  const std::string decoded = platform::percent_decode(secret);
  for (std::string form :
       {secret, decoded, percent_encode(decoded, unreserved, false),
        percent_encode(decoded, unreserved, true), percent_encode(decoded, component, false),
        percent_encode(secret, unreserved, false)})
    if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end())
      forms.push_back(std::move(form));
}

// `text` with every occurrence of `secret` that stands as a whole word replaced.
std::string replace_whole_words(std::string text, std::string_view secret) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 1)) {
    const std::size_t end = at + secret.size();
    const bool bounded = (at == 0 || !is_ascii_alnum(text[at - 1])) &&
                         (end == text.size() || !is_ascii_alnum(text[end]));
    if (!bounded || at < done) continue;
    out.append(text, done, at - done);
    out += redacted;
    done = end;
  }
  if (done == 0) return text;
  out.append(text, done, std::string::npos);
  return out;
}

void push_url_secrets(std::vector<std::string>& out, std::string_view url) {
  for (auto& secret : url_secrets(url)) out.push_back(std::move(secret));
}

}  // namespace

std::vector<std::string> url_secrets(std::string_view url) {
  std::vector<std::string> out;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  const std::size_t query_mark = url.find('?');
  const std::size_t at = url.substr(0, query_mark).rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = url.substr(0, at);
    if (!userinfo.empty()) out.emplace_back(userinfo);
    if (auto colon = userinfo.find(':');
        colon != std::string_view::npos && colon + 1 < userinfo.size())
      out.emplace_back(userinfo.substr(colon + 1));
  }
  if (query_mark == std::string_view::npos) return out;
  std::string_view query = url.substr(query_mark + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view parameter = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (auto equals = parameter.find('='); equals != std::string_view::npos)
      parameter.remove_prefix(equals + 1);
    if (!parameter.empty()) out.emplace_back(parameter);
  }
  return out;
}

std::vector<std::string> api_config_secrets(const stores::ApiConfig& config) {
  std::vector<std::string> out = {config.api_key, config.chat_api_key, config.assistant_api_key,
                                  config.stt_api_key};
  for (std::string_view url :
       {config.api_base_url, config.chat_api_base_url, config.assistant_api_base_url,
        config.stt_api_base_url, config.proxy_url, config.relay_target_url})
    push_url_secrets(out, url);
  for (const auto& provider : config.providers) {
    out.push_back(provider.api_key);
    push_url_secrets(out, provider.api_base_url);
  }
  std::erase(out, std::string());
  return out;
}

std::vector<std::string> settings_secrets(const platform::AppContext& app) {
  // The file only: no old store is migrated and nothing is written.
  auto file = stores::api_store_path(app);
  if (!file) return {};
  auto text = base::read_regular_file_if_exists(file->path);
  if (!text || !*text) return {};
  auto store = stores::parse_api_store(**text);
  if (!store) return {};
  return api_config_secrets(store->config);
}

std::vector<std::string> environment_proxy_secrets() {
  std::vector<std::string> out;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (auto value = platform::env_var(name)) push_url_secrets(out, *value);
  return out;
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const auto& secret : secrets)
    if (!secret.empty()) push_forms(forms, secret);
  // A longer form that holds a shorter one goes first, so that none of it is left.
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& form : forms)
    text = form.size() < whole_word_below ? replace_whole_words(std::move(text), form)
                                          : replace_every(std::move(text), form, redacted);
  return text;
}

}  // namespace ubo::diagnostics
