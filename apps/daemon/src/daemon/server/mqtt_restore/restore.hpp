#pragma once

// The restore of one MQTT generation, run between the broker's connection
// acknowledgement and the supervisor's readiness for business traffic, and
// the second phase that subscribes the followed sessions' live topics again.
//
// mqtt_resubscribe_after_connack, for (generation, worker generation):
//   - with `full` (the first generation) it subscribes the runtime-command
//     wildcard, the session manager's team topics and, with a team id, the
//     optional "kesh/{team}/sync/+"; without `full` the MQTT worker has
//     restored the subscriptions already;
//   - with a team id it publishes the actor's presence (online, fast
//     liveness, now in Unix seconds), then in every case the actor state;
//   - it checks the generation is still current at the start, after the
//     runtime subscription, before the publishes, after each publish and at
//     the end, and fails with the matching "stale MQTT generation..." text;
//   - a failed required step clears `mqtt_connected` and fails with its own
//     text; a refused sync subscription is only logged.
// restore_mqtt_session_live_subscriptions subscribes the team topics again,
// takes the followed sessions out of the session manager and applies them
// as the membership, so each is subscribed anew; failures are only logged.
// The caller bounds the restore in time; no lock is held here.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/collab/session_manager.hpp"
#include "daemon/server/mqtt_inbound/link.hpp"
#include "quorval/transport/publisher.hpp"
#include "quorval/types/topics.hpp"

namespace keshd::daemon::server::mqtt_restore {

using quorval::transport::publisher::MessagePublisher;
using quorval::transport::publisher::PublisherResult;
using RestoreResult = std::expected<void, std::string>;

inline constexpr std::string_view kInitialContext = "initial";

// What a restore reads and calls. The getters are read when a restore
// starts, so a session manager or team id set later (onboarding) is seen.
struct RestoreNeighbours {
  // True while (generation, worker generation) is the supervisor's current
  // one, being connected or restored.
  std::function<bool(std::uint64_t generation, std::uint64_t worker_generation)> is_generation_current;
  // The server's publisher.
  std::shared_ptr<MessagePublisher> publisher;
  // The server's topics of the actor (runtime-command wildcard).
  std::function<quorval::types::mqtt::Topics()> topics;
  // The configured team id; none before onboarding.
  std::function<std::optional<std::string>()> team_id;
  // The session manager; null while the team is unknown.
  std::function<collab::SessionManager*()> session_manager;
  // Publishes the actor's state document.
  std::function<boost::asio::awaitable<PublisherResult>()> publish_actor_state;
  // The server's connection flag, cleared on a failed required step.
  std::shared_ptr<std::atomic<bool>> mqtt_connected;
};

boost::asio::awaitable<RestoreResult> mqtt_resubscribe_after_connack(const RestoreNeighbours& neighbours,
                                                                     std::uint64_t generation,
                                                                     std::uint64_t worker_generation,
                                                                     std::string_view context, bool full);

boost::asio::awaitable<void> restore_mqtt_session_live_subscriptions(collab::SessionManager* session_manager);

// The restore over `neighbours`: "initial" runs the full restore, any other
// context the reconnect restore.
mqtt_inbound::GenerationRestore make_generation_restore(RestoreNeighbours neighbours);

}  // namespace keshd::daemon::server::mqtt_restore
