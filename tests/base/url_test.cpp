/*
 * Checks how parse_url splits a text into scheme, host, port and path, and the message it gives
 * for each refused text. Accepted rows compare every part and also the original text, which stays
 * as written even where scheme and host are lowercased.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ubo::base {
namespace {

TEST(ParseUrl, SplitsSchemeHostPortAndPath) {
  struct Case {
    std::string text;
    std::string scheme, host;
    std::optional<std::uint16_t> port;
    std::string path;
  };
  // User and password, query and fragment show up in none of the compared parts except text. A
  // missing path becomes "/" for http but stays empty for socks5, and a colon without digits
  // counts as no port.
  const std::vector<Case> cases = {
      {"http://localhost:1420/", "http", "localhost", 1420, "/"},
      {"HTTPS://Updates.Example.COM/update.json?x=1#f", "https", "updates.example.com",
       std::nullopt, "/update.json"},
      {"http://example.com", "http", "example.com", std::nullopt, "/"},
      {"http://example.com:/a", "http", "example.com", std::nullopt, "/a"},
      {"socks5://u:p@[::1]:65535", "socks5", "[::1]", 65535, ""},
      {"about:blank", "about", "", std::nullopt, "blank"},
      {"file:///C:/x", "file", "", std::nullopt, "/C:/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->text, c.text);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
  }
  // "1http" is no scheme because a scheme must begin with a letter, so the text counts as
  // relative. Port 65536 is one past the largest accepted above.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"", "relative URL without a base"},
      {"index.html", "relative URL without a base"},
      {"/index.html", "relative URL without a base"},
      {"1http://a/", "relative URL without a base"},
      {"http://", "empty host"},
      {"http:/a", "empty host"},
      {"https://:80/", "empty host"},
      {"http://a:65536/", "invalid port number"},
      {"http://a:8o/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[::1]x/", "invalid port number"},
      {"http://a%b/", "invalid domain character"},
      {"http://a b/", "invalid character in URL"},
  };
  for (const auto& [text, error] : refusals) {
    SCOPED_TRACE(text);
    auto url = parse_url(text);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error(), error);
  }
}

}  // namespace
}  // namespace ubo::base
