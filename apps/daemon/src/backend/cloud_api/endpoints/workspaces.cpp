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

Pending<records::WorkspaceRow> CloudApiBackend::upsert_workspace(const WorkspaceUpsert&) {
  co_return std::unexpected(not_built("upsert_workspace"));
}

Pending<std::vector<records::WorkspaceRow>> CloudApiBackend::get_workspaces_by_ids(
    std::span<const std::string>) {
  co_return std::unexpected(not_built("get_workspaces_by_ids"));
}

Pending<std::vector<records::WorkspaceRow>> CloudApiBackend::get_workspaces_by_team(std::string_view) {
  co_return std::unexpected(not_built("get_workspaces_by_team"));
}

Pending<std::vector<records::WorkspaceRow>> CloudApiBackend::get_workspaces_by_agent(std::string_view,
                                                                                     std::string_view) {
  co_return std::unexpected(not_built("get_workspaces_by_agent"));
}

}  // namespace keshd::backend::cloud_api
