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

Pending<records::BackendSessionAndParticipants> CloudApiBackend::fetch_session_with_participants(
    std::string_view) {
  co_return std::unexpected(not_built("fetch_session_with_participants"));
}

Pending<ActorSessionPage> CloudApiBackend::list_actor_session_ids(std::string_view,
                                                                  std::optional<std::string_view>,
                                                                  std::uint32_t) {
  co_return std::unexpected(not_built("list_actor_session_ids"));
}

Pending<records::SessionRoster> CloudApiBackend::get_session_roster(std::string_view) {
  co_return std::unexpected(not_built("get_session_roster"));
}

Pending<std::optional<std::string>> CloudApiBackend::get_session_binding(std::string_view) {
  co_return std::unexpected(not_built("get_session_binding"));
}

Pending<std::string> CloudApiBackend::create_cron_session(std::string_view, std::string_view,
                                                          std::string_view, std::optional<std::string_view>) {
  co_return std::unexpected(not_built("create_cron_session"));
}

}  // namespace keshd::backend::cloud_api
