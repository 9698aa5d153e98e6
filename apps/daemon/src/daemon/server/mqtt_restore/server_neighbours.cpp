/*
 * Adapts the running server and supervisor to the callables a restore works with. Topics, team id
 * and session manager are read from the server at each call, while the publisher and the
 * connection flag are shared pointers copied once, so replacing either on the server later is not
 * noticed.
 */
#include "daemon/server/mqtt_restore/server_neighbours.hpp"

#include <utility>

namespace keshd::daemon::server::mqtt_restore {

RestoreNeighbours restore_neighbours_of(
    DaemonServer& server, const mqtt::supervisor::MqttSupervisor& supervisor,
    std::function<boost::asio::awaitable<PublisherResult>()> publish_actor_state) {
  // The lambdas capture plain pointers and extend no lifetime.
  DaemonServer* daemon = &server;
  const mqtt::supervisor::MqttSupervisor* link = &supervisor;
  return RestoreNeighbours{
      .is_generation_current =
          [link](std::uint64_t generation, std::uint64_t worker_generation) {
            return link->is_generation_current(generation, worker_generation);
          },
      .publisher = server.publisher,
      .topics = [daemon]() { return daemon->topics; },
      .team_id = [daemon]() { return daemon->config.active_team; },
      .session_manager = [daemon]() { return daemon->session_manager.get(); },
      .publish_actor_state = std::move(publish_actor_state),
      .mqtt_connected = server.mqtt_connected,
  };
}

}  // namespace keshd::daemon::server::mqtt_restore
