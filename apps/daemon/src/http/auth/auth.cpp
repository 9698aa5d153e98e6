/*
 * Takes a bearer token from a request, checks it against the token store, and trades the root
 * token for scoped tokens of limited life. extract_bearer feeds both authenticate, which yields
 * the principal whose scopes require_scope tests, and authenticate_root, which guards the
 * exchange. The exchange handler checks scopes, lifetime and label before it mints, so a rejected
 * request leaves no token behind.
 */
#include "http/auth/auth.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "http/errors/json_body.hpp"
#include "quorval/records/json.hpp"

namespace keshd::http::auth {

using errors::ErrorCode;
using errors::HttpError;

namespace {

// The exchange refuses a scope outside this list, even one that comes from the configured
// defaults.
constexpr std::array<std::string_view, 6> kGrantable = {"sessions:read",  "sessions:write",  "events:read",
                                                        "workspace:read", "workspace:write", "admin"};
constexpr std::uint64_t kDefaultTtl = 3600;
constexpr std::uint64_t kMaxTtl = 86400;
constexpr std::size_t kMaxLabelBytes = 128;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_space(text.back()))
    text.remove_suffix(1);
  return std::string(text);
}

// -1 marks a character that is no hex digit; decode_query_value tests both digits before it
// combines them.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a blank, "%XX" the character of that code (from 128 up as its
// two-byte UTF-8 form), any other "%" stays as it is.
std::string decode_query_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < value.size() && hex_digit(value[i + 1]) >= 0 &&
               hex_digit(value[i + 2]) >= 0) {
      // "%41" gives 65, the single byte "A". "%E9" gives 233, which is split into 0xC3 (0xc0 | 3)
      // and 0xA9 (0x80 | 0x29).
      const int code = hex_digit(value[i + 1]) * 16 + hex_digit(value[i + 2]);
      if (code < 0x80) {
        out.push_back(static_cast<char>(code));
      } else {
        out.push_back(static_cast<char>(0xc0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
      }
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The fields are optional so that the handler can tell an absent value from a given one and fill
// in its defaults.
struct ExchangeRequest {
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::uint64_t> ttl_seconds;
  std::optional<std::string> label;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = ExchangeRequest;
    return rec::record("ExchangeRequest", rec::field("scopes", &R::scopes).or_default(),
                       rec::field("ttl_seconds", &R::ttl_seconds).or_default(),
                       rec::field("label", &R::label).or_default());
  }
};

struct ExchangeResponse {
  std::string token;
  std::string token_id;
  std::vector<std::string> scopes;
  std::string expires_at;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = ExchangeResponse;
    return rec::record("ExchangeResponse", rec::field("token", &R::token),
                       rec::field("token_id", &R::token_id), rec::field("scopes", &R::scopes),
                       rec::field("expires_at", &R::expires_at));
  }
};

}  // namespace

std::expected<std::string, HttpError> extract_bearer(const Request& request) {
  // A header that is present decides the outcome: when it is malformed the request fails and the
  // query string is not tried.
  if (const auto header = request.header("authorization")) {
    for (const char c : *header) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte != '\t' && (byte < 32 || byte > 126))
        return std::unexpected(HttpError::unauthorized("authorization header not ascii"));
    }
    // The scheme is matched with its case and one blank, seven characters in all; further white
    // space around the token is trimmed.
    if (header->size() < 7 || !header->starts_with("Bearer "))
      return std::unexpected(HttpError::unauthorized("authorization header must use Bearer scheme"));
    return trimmed(header->substr(7));
  }
  // The first access_token with a value wins and an empty one is passed over:
  // "a=1&access_token=x%2By" gives "x+y".
  std::string_view query = request.query;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    constexpr std::string_view kKey = "access_token=";
    if (piece.starts_with(kKey) && piece.size() > kKey.size())
      return decode_query_value(piece.substr(kKey.size()));
    // npos + 1 wraps to 0, so without this exit the last piece would be examined again for ever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::unexpected(HttpError::unauthorized("missing bearer token"));
}

std::expected<Principal, HttpError> authenticate(const Request& request, const state::HttpState& state) {
  auto token = extract_bearer(request);
  if (!token) return std::unexpected(std::move(token.error()));
  auto info = state.token_store.lookup(*token);
  if (!info) return std::unexpected(HttpError::unauthorized("invalid or expired token"));
  return Principal{.token_id = std::move(info->token_id), .scopes = std::move(info->scopes)};
}

std::expected<RootAuth, HttpError> authenticate_root(const Request& request, const state::HttpState& state) {
  auto token = extract_bearer(request);
  if (!token) return std::unexpected(std::move(token.error()));
  if (!state.token_store.verify_root(*token))
    return std::unexpected(HttpError::unauthorized("invalid root token"));
  return RootAuth{};
}

// Scopes are compared as whole strings with no hierarchy: "sessions:write" does not cover
// "sessions:read".
std::expected<void, HttpError> require_scope(const Principal& principal, std::string_view scope) {
  if (std::find(principal.scopes.begin(), principal.scopes.end(), scope) != principal.scopes.end()) return {};
  return std::unexpected(
      HttpError::make(ErrorCode::forbidden, "missing required scope: " + std::string(scope)));
}

// Request and state are taken by value because the coroutine body starts only when it is awaited,
// by which time a caller's references could be gone.
boost::asio::awaitable<Response> exchange_handler(Request request, state::HttpState state) {
  if (auto root = authenticate_root(request, state); !root) co_return errors::into_response(root.error());
  auto body = errors::read_json_body<ExchangeRequest>(request);
  // Unlike the root check's error, this one is already a response and needs no conversion.
  if (!body) co_return std::move(body.error());

  // A missing list and an empty list both mean the configured defaults.
  std::vector<std::string> scopes =
      body->scopes && !body->scopes->empty() ? std::move(*body->scopes) : state.config->default_scopes;
  for (const std::string& scope : scopes) {
    if (std::find(kGrantable.begin(), kGrantable.end(), scope) == kGrantable.end())
      co_return errors::into_response(
          HttpError::make(ErrorCode::validation_failed, "unknown scope: " + scope));
  }
  const std::uint64_t ttl = body->ttl_seconds.value_or(kDefaultTtl);
  // Both ends are allowed, and an explicit 0 is refused, not read as a wish for the default.
  if (ttl < 1 || ttl > kMaxTtl)
    co_return errors::into_response(
        HttpError::make(ErrorCode::validation_failed, "ttl_seconds must be between 1 and 86400"));
  if (body->label && body->label->size() > kMaxLabelBytes)
    co_return errors::into_response(
        HttpError::make(ErrorCode::validation_failed, "label too long (max 128 chars)"));

  // The answer reports the scopes and expiry that the store returned, not the values requested.
  auto [token, info] = state.token_store.mint(scopes, std::chrono::seconds(ttl), std::move(body->label));
  const ExchangeResponse answer{
      .token = std::move(token),
      .token_id = info.token_id,
      .scopes = std::move(info.scopes),
      .expires_at = tokens::rfc3339_utc(info.expires_at),
  };
  co_return Response::json(200, quorval::records::to_json(answer));
}

}  // namespace keshd::http::auth
