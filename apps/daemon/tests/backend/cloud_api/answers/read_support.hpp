#pragma once

// What reading one answer body gave, as a text a table can compare: the Json
// variant's message on failure, or a note that says what else happened.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "backend/cloud_api/answers/read.hpp"

namespace keshd::backend::cloud_api::testing {

inline std::string json_message(const BackendError& error) {
  if (const auto* json = std::get_if<error::backend_error::Json>(&error.value())) return json->message;
  return "not a Json error: " + error.message();
}

template <class T>
std::string read_failure(std::string_view body) {
  auto answer = read_answer<T>(body);
  if (answer) return "(read succeeded)";
  return json_message(answer.error());
}

template <class T>
T read_ok(std::string_view body) {
  auto answer = read_answer<T>(body);
  if (!answer) {
    ADD_FAILURE() << "reading " << body << " failed: " << answer.error().message();
    return T{};
  }
  return std::move(*answer);
}

}  // namespace keshd::backend::cloud_api::testing
