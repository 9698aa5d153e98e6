#pragma once

// Reading the body of a successful (2xx) cloud answer as its record.
//
// Every answer record of this folder follows the same rules, which the
// records library gives them: the body is exactly one JSON value with at
// most white space after it ("trailing characters" otherwise); keys are
// matched exactly and unknown ones skipped; a key of the record given twice
// fails with "duplicate field `x`"; a required member fails on absence
// ("missing field `x`") and on null; an optional member reads absence and
// null as none; a defaulted member takes its default when absent and fails
// on null; a record may also come as a JSON array of its values in member
// order. Every message ends with " at line {l} column {c}".
//
// A failed read is the Json variant of BackendError carrying that message.

#include <expected>
#include <string_view>

#include "backend/error.hpp"
#include "quorval/records/json.hpp"

namespace keshd::backend::cloud_api {

template <class T>
std::expected<T, BackendError> read_answer(std::string_view body) {
  auto record = quorval::records::from_json<T>(body);
  if (!record) return std::unexpected(BackendError::json(record.error().to_string()));
  return std::move(*record);
}

// The same for answers that carry a credential: a wrong-typed value is named
// by its kind only ("invalid type: integer, expected a string"), so the
// message never repeats what a credential member held.
template <class T>
std::expected<T, BackendError> read_credential_answer(std::string_view body) {
  auto record = quorval::records::from_json<T>(body);
  if (!record) return std::unexpected(BackendError::json(record.error().to_string_without_value()));
  return std::move(*record);
}

}  // namespace keshd::backend::cloud_api
