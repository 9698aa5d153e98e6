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

Pending<std::optional<std::string>> CloudApiBackend::get_effective_default_agent(std::string_view) {
  co_return std::unexpected(not_built("get_effective_default_agent"));
}

Pending<void> CloudApiBackend::ensure_agent_types(std::span<const std::string>,
                                                  std::optional<std::string_view>) {
  co_return std::unexpected(not_built("ensure_agent_types"));
}

Pending<void> CloudApiBackend::set_agent_default_workspace(std::string_view) {
  co_return std::unexpected(not_built("set_agent_default_workspace"));
}

Pending<AgentDefaults> CloudApiBackend::get_agent_defaults(std::string_view) {
  co_return std::unexpected(not_built("get_agent_defaults"));
}

Pending<std::vector<records::ActorDirectoryRow>> CloudApiBackend::get_actors_by_ids(
    std::span<const std::string>) {
  co_return std::unexpected(not_built("get_actors_by_ids"));
}

}  // namespace keshd::backend::cloud_api
