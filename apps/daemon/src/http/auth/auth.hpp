#pragma once

// Who may call a route. A local client reads the root token from its file,
// exchanges it (POST /v1/auth/exchange) for a session token with the scopes
// it needs, and presents that token on every other call; the root token is
// refused there, and a session token is refused where the root is asked.
//
// The bearer comes from the first Authorization header ("Bearer " and the
// token, white space around it ignored) or, only when there is no such
// header, from the first non-empty `access_token` query parameter. Every
// refusal is 401 problem+json with WWW-Authenticate Bearer realm="keshd":
// "missing bearer token", "authorization header not ascii", "authorization
// header must use Bearer scheme", "invalid or expired token" (session
// routes), "invalid root token" (root routes). A scope not held is 403
// "missing required scope: {}".

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "http/errors/http_error.hpp"
#include "http/errors/message.hpp"
#include "http/state/http_state.hpp"

namespace keshd::http::auth {

inline constexpr std::string_view kSessionsWrite = "sessions:write";
inline constexpr std::string_view kWorkspaceWrite = "workspace:write";
inline constexpr std::string_view kAdmin = "admin";

// A caller holding a live session token.
struct Principal {
  std::string token_id;
  std::vector<std::string> scopes;
};

// A caller holding the root token.
struct RootAuth {};

std::expected<std::string, errors::HttpError> extract_bearer(const Request& request);
std::expected<Principal, errors::HttpError> authenticate(const Request& request,
                                                         const state::HttpState& state);
std::expected<RootAuth, errors::HttpError> authenticate_root(const Request& request,
                                                             const state::HttpState& state);
std::expected<void, errors::HttpError> require_scope(const Principal& principal, std::string_view scope);

// POST /v1/auth/exchange (root): {"scopes"?, "ttl_seconds"?, "label"?} to
// {"token","token_id","scopes","expires_at"}. No scopes (absent, null or
// empty) take the configured default ones; each must be one of the six
// grantable names ("unknown scope: {}"), the lifetime 1 to 86400 seconds,
// 3600 when absent ("ttl_seconds must be between 1 and 86400"), the label at
// most 128 bytes ("label too long (max 128 chars)"); all 422.
boost::asio::awaitable<Response> exchange_handler(Request request, state::HttpState state);

}  // namespace keshd::http::auth
