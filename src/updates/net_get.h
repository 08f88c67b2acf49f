// The GET with which the update code reads a small document (the update description, a
// manifest, a signature file): the whole body in memory, bounded by the caller's cap, up to
// three attempts when the network fails, any status a success of its own, https only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updates/net_client.h"

namespace ubo::updates {

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

// The connect time-out of each attempt; at most two retries.
inline constexpr std::array<std::chrono::milliseconds, 3> net_get_connect_timeouts = {
    std::chrono::seconds(4), std::chrono::seconds(4), std::chrono::seconds(15)};

// A connection that did not come up, or a request or body that broke off, is tried again at
// once (with a "net" retry line); a time-out once connected, an unusable URL, a scheme other
// than https (seams.plain_http lets http through) or too many redirects end it. The failure
// text is describe_net_error's; a client that cannot be built ends it with the client's own
// message. A body of more than `max_body` bytes ends it, unretried, with "response larger
// than {max_body} bytes": at once when the Content-Length says so, before any of the body is
// read, else as soon as the bytes read pass it. A transfer that moves less than seams.stall
// asks ends it, unretried, as a time-out.
Result<HttpResponse> net_get(std::string_view url, std::chrono::milliseconds request_timeout,
                             std::uint64_t max_body, const NetSeams& seams = {});

}  // namespace ubo::updates
