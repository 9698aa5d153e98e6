#pragma once

// HttpError: how a handler reports its own failure. Every one is answered
// the same way: an application/problem+json document
//   {"type":"https://quorval/errors/<code>","title":...,"status":...,
//    "detail":...,"code":"<code>"}
// whose code fixes the status and the title. Only `unauthorized` carries a
// WWW-Authenticate header (Bearer realm="keshd").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/errors/message.hpp"

namespace keshd::http::errors {

enum class ErrorCode {
  unauthorized,
  forbidden,
  not_found,
  session_not_found,
  session_busy,
  runtime_unavailable,
  rate_limited,
  validation_failed,
  event_gone,
  conflict,
  bad_request,
  internal,
  not_implemented,
};

std::string_view code_name(ErrorCode code);
unsigned code_status(ErrorCode code);
std::string_view code_title(ErrorCode code);

struct HttpError {
  ErrorCode code = ErrorCode::internal;
  std::string detail;
  std::optional<std::string> www_authenticate;
  std::optional<std::uint64_t> retry_after_secs;

  static HttpError make(ErrorCode code, std::string detail);
  static HttpError unauthorized(std::string detail);
};

Response into_response(const HttpError& error);

}  // namespace keshd::http::errors
