#include "backend/cloud_api/cloud_api_backend.hpp"

#include "backend/cloud_reply.hpp"
#include "backend/records/actor_directory.hpp"
#include "backend/records/marketplace.hpp"
#include "backend/records/session_roster.hpp"
#include "backend/records/sessions.hpp"
#include "backend/records/stored_message.hpp"
#include "backend/records/team.hpp"
#include "quorval/records/json_value.hpp"

// Placeholders until these endpoints are built.

namespace keshd::backend::cloud_api {
namespace {

BackendError not_built(const char* operation) {
  return BackendError::provider("cloud_api", std::nullopt, std::string(operation) + " is not built yet");
}

}  // namespace

Pending<std::string> CloudApiBackend::prepare_turn_trace_upload(const TurnTraceUpload&) {
  co_return std::unexpected(not_built("prepare_turn_trace_upload"));
}

Pending<void> CloudApiBackend::put_turn_trace_blob(std::string_view, std::string) {
  co_return std::unexpected(not_built("put_turn_trace_blob"));
}

Pending<void> CloudApiBackend::complete_turn_trace_upload(const TurnTraceUpload&, TurnTraceStatus) {
  co_return std::unexpected(not_built("complete_turn_trace_upload"));
}

}  // namespace keshd::backend::cloud_api
