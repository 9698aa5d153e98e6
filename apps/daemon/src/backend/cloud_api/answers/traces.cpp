/*
 * Checks that an answer whose content is unused is still well-formed JSON.
 */
#include "backend/cloud_api/answers/traces.hpp"

#include "quorval/records/json_reader.hpp"

namespace keshd::backend::cloud_api {

std::expected<void, BackendError> complete_turn_trace_upload::read_ignored_answer(std::string_view body) {
  quorval::records::JsonReader reader(body);
  // finish runs only after a whole value was skipped, and either failure leaves its error in the
  // reader.
  if (!reader.skip_value() || !reader.finish()) {
    return std::unexpected(BackendError::json(reader.take_error().to_string()));
  }
  return {};
}

}  // namespace keshd::backend::cloud_api
