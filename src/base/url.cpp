/*
 * Splits an absolute URL into scheme, host, port and path from left to right, changing nothing but
 * ASCII case and an empty web path. The scheme decides how strict the rest is: a web scheme must
 * have a host, which is lower-cased, and gets "/" when no path is written. The first rule broken
 * ends the parse with an error.
 */
#include "base/url.h"

#include "base/text.h"

namespace ubo::base {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  for (char c : text) {
    // The cast keeps bytes from 0x80 up, negative where char is signed, from counting as control
    // characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return fail("invalid character in URL");
  }
  std::size_t i = 0;
  if (!text.empty() && is_alpha(text[0])) {
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.'))
      ++i;
  }
  if (i == 0 || i == text.size() || text[i] != ':') return fail("relative URL without a base");

  Url url;
  url.text = std::string(text);
  url.scheme = ascii_lower(text.substr(0, i));
  const bool web = is_web_scheme(url.scheme);
  std::string_view rest = text.substr(i + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last '@' ends the user info, which goes before the port is sought because it may hold a
    // colon itself.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (host.starts_with('[')) {
      auto close = host.find(']');
      if (close == std::string_view::npos) return fail("invalid IPv6 address");
      std::string_view after = host.substr(close + 1);
      // Brackets stay part of the host: "[::1]:80" gives "[::1]" and port 80.
      host = host.substr(0, close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return fail("invalid port number");
        has_port = true;
        port = after.substr(1);
      }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      has_port = true;
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    // A colon with nothing after it leaves the port unset.
    if (has_port && !port.empty()) {
      std::uint32_t value = 0;
      for (char c : port) {
        if (!is_digit(c)) return fail("invalid port number");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps value at 655359 at most, so a long run of digits cannot
        // overflow it.
        if (value > 65535) return fail("invalid port number");
      }
      url.port = static_cast<std::uint16_t>(value);
    }
    for (char c : host) {
      if (c == '<' || c == '>' || c == '^' || c == '|' || c == '%' || c == '\\' || c == '"')
        return fail("invalid domain character");
    }
    if (web && host.empty()) return fail("empty host");
    url.host = web ? ascii_lower(host) : std::string(host);
  } else if (web) {
    return fail("empty host");
  }
  url.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  if (web && url.path.empty()) url.path.push_back('/');
  return url;
}

}  // namespace ubo::base
