/*
 * Sends a single authenticated POST straight through the shared client. The path check comes
 * first, then the token, then the request, and the first failure ends the call with its error. A
 * 401 is decoded like any other status outside 2xx and leaves the token cache untouched.
 */
#include <utility>

#include "backend/cloud_api/client.hpp"
#include "backend/cloud_api/path.hpp"
#include "backend/cloud_api/shared_state.hpp"

namespace keshd::backend::cloud_api {

Pending<void> post_once(std::shared_ptr<CloudApiBackend::Shared> shared, std::string path,
                        std::optional<std::string> json_body) {
  if (auto refused = dot_segment_refusal(path)) co_return std::unexpected(std::move(*refused));
  auto token = co_await access_token_of(shared);
  if (!token) co_return std::unexpected(std::move(token.error()));
  quorval::transport::HttpRequest request{
      .method = "POST", .url = shared->url_for(path), .headers = {}, .body = {}};
  request.headers.push_back({"authorization", "Bearer " + *token});
  request.headers.push_back({"x-request-id", request_id()});
  if (json_body) {
    // The body can be moved, since this request is built only once.
    request.body = std::move(*json_body);
    request.headers.push_back({"content-type", "application/json"});
  }
  auto response = co_await shared->client.send(std::move(request));
  if (!response) co_return std::unexpected(network_error(response.error()));
  if (response->status >= 200 && response->status <= 299) co_return std::expected<void, BackendError>{};
  co_return std::unexpected(
      decode_error(static_cast<std::uint16_t>(response->status), read_error_envelope(response->body)));
}

}  // namespace keshd::backend::cloud_api
