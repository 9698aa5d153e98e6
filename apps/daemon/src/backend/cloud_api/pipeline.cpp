// The request pipeline: authenticated sends with one retry after 401 and one
// resend over DNS-over-HTTPS after a certificate failure.

#include <variant>

#include "backend/cloud_api/doh_send.hpp"
#include "backend/cloud_api/log_target.hpp"
#include "backend/cloud_api/path.hpp"
#include "backend/cloud_api/shared_state.hpp"
#include "core/log.hpp"

namespace keshd::backend::cloud_api {
namespace {

namespace transport = quorval::transport;
using Shared = CloudApiBackend::Shared;

// The return after the switch covers a value outside the enumerators.
const char* method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Patch:
      return "PATCH";
    case Method::Put:
      return "PUT";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

// Tells by the error's variant, not the HTTP status, whether a new token is worth a try.
bool is_auth(const BackendError& error) {
  return std::holds_alternative<error::backend_error::Auth>(error.value());
}

// Parameters are taken by value because the coroutine suspends: its frame then owns the shared
// state and the texts until the last send is done.
Pending<transport::HttpResponse> run_pipeline(std::shared_ptr<Shared> shared, Method method, std::string path,
                                              std::optional<std::string> json_body,
                                              std::optional<std::string> idempotency_key) {
  // Checked before the token is asked for, so a refused path costs no network traffic.
  if (auto refused = dot_segment_refusal(path)) co_return std::unexpected(std::move(*refused));
  const std::string url = shared->url_for(path);
  // Two turns at most: the second is reached only through an Auth failure of the first, and every
  // other outcome returns.
  for (int attempt = 1;; ++attempt) {
    auto token = co_await access_token_of(shared);
    if (!token) co_return std::unexpected(std::move(token.error()));

    // Built again for every send, so each has its own request id.
    RequestBuilder build = [&] {
      // The body and the idempotency key are copied, not moved, since the builder may run again
      // for a resend or for the second attempt; both sends then carry the same key.
      transport::HttpRequest request{.method = method_name(method), .url = url, .headers = {}, .body = {}};
      request.headers.push_back({"authorization", "Bearer " + *token});
      request.headers.push_back({"x-request-id", request_id()});
      if (json_body) {
        request.headers.push_back({"content-type", "application/json"});
        request.body = *json_body;
      }
      if (idempotency_key) request.headers.push_back({"idempotency-key", *idempotency_key});
      return request;
    };
    auto response = co_await send_with_doh_fallback(shared->client, url, build, shared->options.doh);
    // A transport failure ends the call here; only an answer from the server can lead to the
    // second attempt.
    if (!response) co_return std::unexpected(network_error(response.error()));
    if (response->status >= 200 && response->status <= 299) co_return std::move(*response);

    BackendError failure =
        decode_error(static_cast<std::uint16_t>(response->status), read_error_envelope(response->body));
    if (!is_auth(failure) || attempt == 2) co_return std::unexpected(std::move(failure));
    log::debug(kLogTarget, "cloud_api: 401 unauthorized, invalidating cached access token and retrying once",
               {{"path", path}});
    // Without this the next turn could take the same token from the cache and fail again.
    shared->invalidate_access_token_cache();
  }
}

}  // namespace

// Not a coroutine itself: it hands run_pipeline its own reference to the shared state, so the
// pending request does not depend on this backend object staying alive.
Pending<transport::HttpResponse> CloudApiBackend::send(Method method, std::string path,
                                                       std::optional<std::string> json_body,
                                                       std::optional<std::string> idempotency_key) const {
  return run_pipeline(shared_, method, std::move(path), std::move(json_body), std::move(idempotency_key));
}

// Turns a send into a call without a result. Statuses outside 2xx already arrive as errors from
// the pipeline, so only the error is passed on and the body is dropped.
Pending<void> CloudApiBackend::without_body(Pending<transport::HttpResponse> sent) {
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, BackendError>{};
}

}  // namespace keshd::backend::cloud_api
