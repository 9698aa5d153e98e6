#pragma once

// SessionMessaging as its neighbours declare what they need of it:
//   - SweepOutput: the permission sweep's SessionOutput;
//   - inbound_routes: the main loop's MQTT arm (validate_inbound_message and
//     handle_incoming);
// The messaging object must outlive what these return.

#include <optional>
#include <string>

#include "daemon/server/messaging/session_messaging.hpp"
#include "daemon/server/mqtt_inbound/link.hpp"
#include "daemon/server/permission_sweep/neighbours.hpp"

namespace keshd::daemon::server::messaging {

class SweepOutput final : public permission_sweep::SessionOutput {
 public:
  explicit SweepOutput(SessionMessaging& messaging) : messaging_(messaging) {}

  boost::asio::awaitable<void> post_permission_notice(collab::PendingRequest request, std::string state,
                                                      std::string text) override;
  // The notice speaks for the daemon, so the agent id is not part of it.
  boost::asio::awaitable<void> post_system_notice(std::string session_id, std::string agent_id,
                                                  std::string text,
                                                  std::optional<std::string> metadata) override;
  boost::asio::awaitable<void> publish_session_event(std::string session_id,
                                                     kesh::SessionEvent event) override;
  boost::asio::awaitable<void> publish_actor_state() override;

 private:
  SessionMessaging& messaging_;
};

mqtt_inbound::InboundRoutes inbound_routes(SessionMessaging& messaging);

}  // namespace keshd::daemon::server::messaging
