// The client's identity and credential, and the pass-through request that
// hands every answer's status and body to the caller.
//
// The pass-through carries the daemon's bearer token, so its path is held to
// the cloud API itself: it must lie under "/v1/" of the configured base URL
// and can name no other host, scheme or parent folder. Anything else is a
// Validation error and nothing is sent, not even a token refresh.

#include <cctype>
#include <utility>

#include "backend/cloud_api/cloud_api_backend.hpp"
#include "backend/cloud_api/doh_send.hpp"
#include "backend/cloud_api/path.hpp"
#include "backend/cloud_api/shared_state.hpp"
#include "backend/cloud_reply.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::backend::cloud_api {
namespace {

namespace transport = quorval::transport;
using Shared = CloudApiBackend::Shared;

constexpr std::string_view kApiPrefix = "/v1/";

// "http:", "mailto:"…: letters, digits, "+", "-", "." before a ":" that
// comes before any "/".
bool has_scheme(std::string_view path) {
  const std::size_t colon = path.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (path.find('/') < colon) return false;
  if (!std::isalpha(static_cast<unsigned char>(path[0]))) return false;
  for (char c : path.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Why `path` may not carry the daemon's token, or nothing when it may.
std::optional<std::string_view> refusal(std::string_view path) {
  if (path.starts_with("//")) return "it names a host";
  if (has_scheme(path)) return "it names a scheme";
  if (path.find('@') != std::string_view::npos) return "it holds \"@\"";
  if (path.find('\\') != std::string_view::npos) return "it holds a backslash";
  if (has_path_segment(path, "..")) return "it holds a \"..\" segment";
  // A path without its leading "/" gets one (cloud_url), so "v1/…" counts.
  const std::string_view api = path.starts_with('/') ? kApiPrefix : kApiPrefix.substr(1);
  if (!path.starts_with(api)) return "it is not below /v1/";
  return std::nullopt;
}

// The two attempts of the pass-through: the second only after a 401, with a
// fresh token. Every status ends the call as a reply.
Pending<CloudReply> pass_through(std::shared_ptr<Shared> shared, std::string method, std::string url,
                                 std::optional<std::string> body) {
  for (int attempt = 1;; ++attempt) {
    auto token = co_await access_token_of(shared);
    if (!token) co_return std::unexpected(std::move(token.error()));

    // Built again for every send, so each has its own request id.
    RequestBuilder build = [&] {
      transport::HttpRequest request{.method = method, .url = url, .headers = {}, .body = {}};
      request.headers.push_back({"authorization", "Bearer " + *token});
      request.headers.push_back({"x-request-id", request_id()});
      if (body) {
        request.headers.push_back({"content-type", "application/json"});
        request.body = *body;
      }
      return request;
    };
    auto response = co_await send_with_doh_fallback(shared->client, url, build, shared->options.doh);
    if (!response) co_return std::unexpected(network_error(response.error()));
    if (response->status == 401 && attempt == 1) {
      shared->invalidate_access_token_cache();
      continue;
    }
    co_return read_cloud_reply(static_cast<std::uint16_t>(response->status), response->body);
  }
}

Pending<CloudReply> refused(std::string reason) {
  co_return std::unexpected(BackendError::validation(std::move(reason)));
}

}  // namespace

std::string CloudApiBackend::team_id() const {
  return shared_->config.team_id;
}

std::string CloudApiBackend::actor_id() const {
  return shared_->config.actor_id;
}

Pending<CloudReply> CloudApiBackend::cloud_request(HttpMethod method, std::string_view path,
                                                   std::optional<JsonValue> body) {
  if (auto reason = refusal(path)) return refused("cloud request path refused: " + std::string(*reason));
  std::optional<std::string> json_body;
  if (body) json_body = quorval::records::to_json(*body);
  return pass_through(shared_, std::string(method_name(method)), cloud_url(path), std::move(json_body));
}

Pending<std::string> CloudApiBackend::auth_token() {
  return access_token();
}

void CloudApiBackend::invalidate_cached_credential() {
  invalidate_access_token_cache();
}

std::optional<bool> CloudApiBackend::cloud_auth_health() const {
  return refresh_token_rejected();
}

std::optional<std::string> CloudApiBackend::cloud_base_url() const {
  return shared_->base_url();
}

}  // namespace keshd::backend::cloud_api
