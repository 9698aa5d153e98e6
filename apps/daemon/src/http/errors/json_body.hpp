#pragma once

// Reading a request body as a JSON record. Its refusals are plain text and
// come before the handler's own checks:
//   415 "Expected request with `Content-Type: application/json`" when the
//       media type is neither application/json nor application/...+json;
//   400 "Failed to parse the request body as JSON: {}" for a text that is
//       not well-formed JSON (an empty body included);
//   422 "Failed to deserialize the JSON body into the target type: {}" for
//       JSON of the wrong shape (the member's path first when it lies below
//       the top level).
// Members the record does not name are ignored.

#include <expected>
#include <string>
#include <string_view>

#include "http/errors/message.hpp"
#include "quorval/records/json.hpp"

namespace keshd::http::errors {

// The 415 above when the request does not declare a JSON body.
std::expected<void, Response> require_json_content_type(const Request& request);

// The 400 or 422 above for `error`.
Response json_body_rejection(const quorval::records::Error& error);

template <class T>
std::expected<T, Response> read_json_body(const Request& request) {
  if (auto declared = require_json_content_type(request); !declared) return std::unexpected(declared.error());
  auto value = quorval::records::from_json<T>(request.body);
  if (!value) return std::unexpected(json_body_rejection(value.error()));
  return std::move(*value);
}

}  // namespace keshd::http::errors
