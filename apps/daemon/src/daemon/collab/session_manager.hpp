#pragma once

// SessionManager: the daemon's collaboration sessions of one team. Built by
// the daemon server only once the team is known, over the MQTT publisher;
// it follows the live topics of the sessions it tracks and copies its live
// events to the live tee when one is installed. For now it holds its
// identity, its publisher, the followed-session set and the tee; session
// storage and traffic come with the collaboration-session service.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/error.hpp"
#include "http/live_events/live_tee.hpp"
#include "quorval/transport/publisher.hpp"

namespace keshd::daemon::collab {

using quorval::transport::publisher::MessagePublisher;

class SessionManager {
 public:
  // Prefer create, which reports a failure to open the team's stores.
  SessionManager(std::shared_ptr<MessagePublisher> publisher, std::string team_id,
                 std::string configured_actor_id, std::string actor_id, std::filesystem::path home);

  // `configured_actor_id` is daemon.toml's actor id, `actor_id` the cloud's.
  static std::expected<std::unique_ptr<SessionManager>, KeshError> create(
      std::shared_ptr<MessagePublisher> publisher, std::string team_id, std::string configured_actor_id,
      std::string actor_id, std::filesystem::path home);

  const std::string& team_id() const { return team_id_; }
  const std::string& configured_actor_id() const { return configured_actor_id_; }
  const std::string& actor_id() const { return actor_id_; }
  const std::optional<http::live_events::LiveTeeSender>& live_tee() const { return live_tee_; }

  void set_live_tee(http::live_events::LiveTeeSender sender) { live_tee_ = std::move(sender); }

 private:
  std::shared_ptr<MessagePublisher> publisher_;
  std::string team_id_;
  std::string configured_actor_id_;
  std::string actor_id_;
  std::filesystem::path home_;
  // Session ids whose live topic is followed, in ascending order.
  std::set<std::string> live_sessions_;
  std::optional<http::live_events::LiveTeeSender> live_tee_;
};

}  // namespace keshd::daemon::collab
