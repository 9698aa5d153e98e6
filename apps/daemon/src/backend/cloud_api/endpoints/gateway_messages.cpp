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

Pending<std::string> CloudApiBackend::insert_gateway_message(std::string_view, std::string_view,
                                                             std::string_view,
                                                             std::optional<std::string_view>) {
  co_return std::unexpected(not_built("insert_gateway_message"));
}

Pending<std::string> CloudApiBackend::insert_gateway_agent_reply(std::string_view, std::string_view,
                                                                 std::string_view,
                                                                 std::optional<std::string_view>) {
  co_return std::unexpected(not_built("insert_gateway_agent_reply"));
}

Pending<std::string> CloudApiBackend::insert_gateway_message_with_attachments(
    std::string_view, std::string_view, std::string_view, std::optional<std::string_view>, JsonValue) {
  co_return std::unexpected(not_built("insert_gateway_message_with_attachments"));
}

Pending<std::string> CloudApiBackend::insert_gateway_agent_reply_with_attachments(
    std::string_view, std::string_view, std::string_view, std::optional<std::string_view>, JsonValue) {
  co_return std::unexpected(not_built("insert_gateway_agent_reply_with_attachments"));
}

Pending<std::string> CloudApiBackend::upload_attachment_bytes(std::string_view, std::string,
                                                              std::string_view) {
  co_return std::unexpected(not_built("upload_attachment_bytes"));
}

}  // namespace keshd::backend::cloud_api
