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

Pending<std::vector<records::TeamSkillRow>> CloudApiBackend::team_skills(std::string_view) {
  co_return std::unexpected(not_built("team_skills"));
}

Pending<records::TeamSkillDownload> CloudApiBackend::team_skill_download(std::string_view, std::string_view,
                                                                         std::int64_t) {
  co_return std::unexpected(not_built("team_skill_download"));
}

Pending<JsonValue> CloudApiBackend::marketplace_skills(std::string_view, const records::MarketplaceSearch&) {
  co_return std::unexpected(not_built("marketplace_skills"));
}

Pending<JsonValue> CloudApiBackend::adopt_marketplace_skill(std::string_view, JsonValue) {
  co_return std::unexpected(not_built("adopt_marketplace_skill"));
}

Pending<void> CloudApiBackend::record_team_skill_install(std::string_view, std::string_view, std::int64_t) {
  co_return std::unexpected(not_built("record_team_skill_install"));
}

Pending<void> CloudApiBackend::remove_team_skill_install(std::string_view, std::string_view) {
  co_return std::unexpected(not_built("remove_team_skill_install"));
}

}  // namespace keshd::backend::cloud_api
