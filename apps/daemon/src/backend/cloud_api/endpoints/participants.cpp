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

Pending<void> CloudApiBackend::set_session_participant_workspace(std::string_view, std::string_view,
                                                                 std::string_view) {
  co_return std::unexpected(not_built("set_session_participant_workspace"));
}

Pending<AgentPermission> CloudApiBackend::check_agent_permission(std::string_view, std::string_view) {
  co_return std::unexpected(not_built("check_agent_permission"));
}

Pending<void> CloudApiBackend::update_participant_model(std::string_view, std::string_view,
                                                        std::string_view) {
  co_return std::unexpected(not_built("update_participant_model"));
}

Pending<std::vector<std::string>> CloudApiBackend::list_agent_admin_member_actor_ids(std::string_view) {
  co_return std::unexpected(not_built("list_agent_admin_member_actor_ids"));
}

Pending<void> CloudApiBackend::verify_agent_management_grant(std::string_view, std::string_view,
                                                             std::string_view, std::string_view) {
  co_return std::unexpected(not_built("verify_agent_management_grant"));
}

Pending<void> CloudApiBackend::upsert_session_participant(std::string_view, std::string_view) {
  co_return std::unexpected(not_built("upsert_session_participant"));
}

}  // namespace keshd::backend::cloud_api
