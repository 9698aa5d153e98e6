#include "daemon/collab/session_manager.hpp"

namespace keshd::daemon::collab {

SessionManager::SessionManager(std::shared_ptr<MessagePublisher> publisher, std::string team_id,
                               std::string configured_actor_id, std::string actor_id,
                               std::filesystem::path home)
    : publisher_(std::move(publisher)),
      team_id_(std::move(team_id)),
      configured_actor_id_(std::move(configured_actor_id)),
      actor_id_(std::move(actor_id)),
      home_(std::move(home)) {}

std::expected<std::unique_ptr<SessionManager>, KeshError> SessionManager::create(
    std::shared_ptr<MessagePublisher> publisher, std::string team_id, std::string configured_actor_id,
    std::string actor_id, std::filesystem::path home) {
  return std::make_unique<SessionManager>(std::move(publisher), std::move(team_id),
                                          std::move(configured_actor_id), std::move(actor_id),
                                          std::move(home));
}

}  // namespace keshd::daemon::collab
