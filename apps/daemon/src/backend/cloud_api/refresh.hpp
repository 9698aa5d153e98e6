#pragma once

// The wire records of the token refresh, POST "/v1/auth/refresh", and the
// message of a refused refresh.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/records/describe.hpp"

namespace keshd::backend::cloud_api {

// The request body: exactly {"refreshToken":"<refresh token>"}.
struct RefreshRequest {
  std::string refresh_token;

  static constexpr auto describe() {
    namespace r = quorval::records;
    return r::record("RefreshRequest", r::field("refreshToken", &RefreshRequest::refresh_token));
  }
};

// A successful answer; unknown keys are skipped.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;  // a rotated refresh token
  std::optional<std::int64_t> expires_at;    // Unix seconds

  static constexpr auto describe() {
    namespace r = quorval::records;
    using R = TokenResponse;
    return r::record("TokenResponse", r::field("accessToken", &R::access_token),
                     r::field("refreshToken", &R::refresh_token), r::field("expiresAt", &R::expires_at));
  }
};

inline constexpr std::string_view kRefreshFailed = "failed to refresh access token";

// The message of a refresh answer that is not a success: of a JSON object
// body, the first of "error_description", "msg", "message" that is present,
// when it is a string that is not blank (as sent, untrimmed); otherwise
// "failed to refresh access token". Bytes that are not UTF-8 read as U+FFFD.
std::string refresh_failure_message(std::string_view body);

}  // namespace keshd::backend::cloud_api
