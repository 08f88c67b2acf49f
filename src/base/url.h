// Absolute URLs as the launcher reads them: the scheme, the host, the port and the path,
// for the command gate's origin checks, the permission gate and the update endpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ubo::base {

// An absolute URL, split into the parts the launcher looks at. Query and fragment stay in
// `text` only.
struct Url {
  std::string text;    // as given
  std::string scheme;  // lower case
  std::string host;    // empty when the URL has no authority; lower case for web schemes
  std::optional<std::uint16_t> port;
  std::string path;  // "/" for a web URL written without a path
  bool operator==(const Url&) const = default;
};

// Accepts "scheme:" followed by an optional "//authority" (user info is skipped) and a
// path; web schemes (http, https, ws, wss, ftp) need a host.
Result<Url> parse_url(std::string_view text);

}  // namespace ubo::base
