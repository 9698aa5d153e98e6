#pragma once

// The pieces of the cloud client that turn answers into results: request
// ids, the cloud's error envelope, and the BackendErrors of failed answers
// and failed sends.
//
//   status  envelope  decode_error gives
//   401     present   Auth: the envelope's message
//   401     absent    Auth: "Cloud API unauthorized"
//   404     present   NotFound: the envelope's message
//   404     absent    NotFound: "not found"
//   other   present   Provider "cloud_api", the envelope's code, its message
//   other   absent    Provider "cloud_api", no code,
//                     "Cloud API request failed with status 502 Bad Gateway"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/error.hpp"
#include "quorval/records/describe.hpp"
#include "quorval/records/json.hpp"
#include "quorval/transport/http_client.hpp"

namespace keshd::backend::cloud_api {

inline constexpr std::string_view kProvider = "cloud_api";

// The "error" member of the cloud's error answer.
struct CloudErrorBody {
  std::optional<std::string> code;
  std::string message;

  static constexpr auto describe() {
    namespace r = quorval::records;
    using R = CloudErrorBody;
    return r::record("CloudErrorBody", r::field("code", &R::code), r::field("message", &R::message));
  }
  bool operator==(const CloudErrorBody&) const = default;
};

// The cloud's error answer: {"error": {"code": …, "message": …}}.
struct CloudErrorEnvelope {
  CloudErrorBody error;

  static constexpr auto describe() {
    namespace r = quorval::records;
    using R = CloudErrorEnvelope;
    return r::record("CloudErrorEnvelope", r::field("error", &R::error));
  }
  bool operator==(const CloudErrorEnvelope&) const = default;
};

// A fresh request id: a random version-4 UUID as 32 lower-case hexadecimal
// digits without hyphens.
std::string request_id();

// The envelope in a failed answer's body, or nothing when the body is not
// exactly one (empty, not JSON, another shape, "message" missing or not a
// string, a key given twice, nested too deep).
std::optional<CloudErrorEnvelope> read_error_envelope(std::string_view body);

// The error of an answer whose status is not 2xx (see the table above).
BackendError decode_error(std::uint16_t status, std::optional<CloudErrorEnvelope> envelope);

// "502 Bad Gateway": the status and its standard reason phrase, or
// "<unknown status code>" for a status without one.
std::string status_text(std::uint16_t status);

// A send that got no usable answer: Provider "cloud_api", no code, the
// transport's text.
BackendError network_error(const quorval::transport::HttpError& error);

// A 2xx answer's body read as T; the JSON reader's error as the Json
// variant otherwise (an empty body included).
template <class T>
std::expected<T, BackendError> decode_response(std::string_view body) {
  auto value = quorval::records::from_json<T>(body);
  if (!value) return std::unexpected(BackendError::json(value.error().to_string()));
  return std::move(*value);
}

}  // namespace keshd::backend::cloud_api
