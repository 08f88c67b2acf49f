/*
 * Makes up to three GET attempts, each with a newly built client and an empty response, so nothing
 * of a broken-off body carries over. The head and body callbacks share one flag with the code
 * after the transfer, which reports the size error before it looks at the outcome.
 */
#include "updates/net_get.h"

#include <fmt/format.h>

namespace ubo::updates {

Result<HttpResponse> net_get(std::string_view url, std::chrono::milliseconds request_timeout,
                             std::uint64_t max_body, const NetSeams& seams) {
  for (int retries = 0;; ++retries) {
    const auto connect_timeout = net_get_connect_timeouts[static_cast<std::size_t>(retries)];
    if (seams.on_attempt) seams.on_attempt(retries + 1, connect_timeout);
    UBO_ASSIGN_OR_RETURN(auto client, build_net_client(connect_timeout, seams));
    HttpResponse response;
    bool too_large = false;
    NetRequest request;
    request.url = std::string(url);
    request.timeout = request_timeout;
    request.https_only = !seams.plain_http;
    request.stall = seams.stall;
    request.on_head = [&too_large, max_body](const NetResponseHead& head) {
      const auto length = head.content_length();
      too_large = length && *length > max_body;
      return !too_large;
    };
    // The held body never exceeds max_body, so the subtraction cannot wrap: with a cap of 10 and 8
    // bytes held, a piece of 2 is appended and one of 3 stops the transfer.
    request.on_body = [&response, &too_large, max_body](std::string_view piece) {
      too_large = piece.size() > max_body - response.body.size();
      if (too_large) return false;
      response.body.append(piece);
      return true;
    };
    auto outcome = client.perform(request);
    if (too_large) return fail("response larger than {} bytes", max_body);
    if (auto* head = std::get_if<NetResponseHead>(&outcome)) {
      response.status = head->status;
      return response;
    }
    const auto& failure = std::get<NetFailure>(outcome);
    // The bound on retries also keeps the index into the three connect time-outs in range.
    const bool again =
        retries < 2 && (failure.before_connection || (failure.in_transfer && !failure.timeout));
    if (!again) return Error{describe_net_error(failure)};
    log_request_retry(failure, retries + 1, seams.log);
  }
}

}  // namespace ubo::updates
