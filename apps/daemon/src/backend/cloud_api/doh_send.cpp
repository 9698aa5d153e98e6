/*
 * Sends a request and, if it fails in transport, asks the DNS-over-HTTPS helper for another client
 * and sends a newly built request through that one.
 */
#include "backend/cloud_api/doh_send.hpp"

#include "backend/cloud_api/log_target.hpp"
#include "core/log.hpp"

namespace keshd::backend::cloud_api {

namespace transport = quorval::transport;

boost::asio::awaitable<std::expected<transport::HttpResponse, transport::HttpError>> send_with_doh_fallback(
    transport::HttpClient client, std::string url, RequestBuilder build, transport::doh::DohSettings doh) {
  // Named requests: GCC 12 miscopies a temporary passed by value inside a
  // co_await expression.
  transport::HttpRequest request = build();
  auto first = co_await client.send(std::move(request));
  if (first) co_return first;
  auto retry =
      co_await transport::doh::try_http_client_after_cert_failure(url, first.error(), std::move(doh));
  // With no client to retry on, the caller gets the first send's error, not the helper's.
  if (!retry) co_return first;
  log::warn(kLogTarget, "cloud_api DoH HTTP fallback", {{"hint", retry->notice}});
  // The first request was moved into its send, so it cannot be used again.
  transport::HttpRequest again = build();
  co_return co_await retry->client.send(std::move(again));
}

}  // namespace keshd::backend::cloud_api
