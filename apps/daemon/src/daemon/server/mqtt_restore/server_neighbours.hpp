#pragma once

// The restore's neighbours over the running daemon server and its MQTT
// supervisor, both of which must outlive what is returned (the server must
// not move meanwhile). The actor-state publish comes from the caller until
// the server has its own.

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "daemon/server.hpp"
#include "daemon/server/mqtt_restore/restore.hpp"
#include "mqtt/supervisor/supervisor.hpp"

namespace keshd::daemon::server::mqtt_restore {

RestoreNeighbours restore_neighbours_of(
    DaemonServer& server, const mqtt::supervisor::MqttSupervisor& supervisor,
    std::function<boost::asio::awaitable<PublisherResult>()> publish_actor_state);

}  // namespace keshd::daemon::server::mqtt_restore
