#pragma once

// SessionManager: the daemon's collaboration sessions of one team. Built by
// the daemon server only once the team is known, over the MQTT publisher;
// it follows the live topics of the sessions it tracks and copies its live
// events to the live tee when one is installed. For now it holds its
// identity, its publisher, the followed-session set, the tee and, in
// memory, the sessions a runtime start registered; durable session storage
// and traffic come with the collaboration-session service.
//
// Subscriptions (all QoS 1, through the manager's publisher):
//   - subscribe_team_topics: the actor's base topics in the order of
//     base_subscription_topics, stopping at the first failure;
//   - ensure_session_live_subscription: a session's live topic unless the
//     session is already followed (an empty id does nothing);
//   - apply_membership_sessions: makes the followed set equal to the given
//     ids (empty ids and repeats dropped), subscribing the new ones and then
//     unsubscribing the dropped ones; on the first failure the set keeps
//     its old content, while what reached the broker stands.
// An id that cannot be a topic level fails as a config error.
//
// Emission (emit_session_message, emit_agent_message): the daemon's own
// writes into a session. The message gets a fresh id and is published live
// ("message.created", durable) and, when asked, inserted with the cloud;
// the steps are independent and only the cloud step reports back. "Claim
// own" first claims the new id in the duplicate filter, so the message's
// echo from the broker is not routed to a runtime again. The session's
// local message file comes with the session store, so "store locally" is
// accepted and not acted on.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"
#include "backend/records/sessions.hpp"
#include "core/error.hpp"
#include "daemon/collab/message_dedup.hpp"
#include "http/live_events/live_tee.hpp"
#include "quorval/proto/quorval/collab.pb.hpp"
#include "quorval/transport/publisher.hpp"

namespace keshd::daemon::collab {

using quorval::transport::publisher::MessagePublisher;

// One message the daemon writes into a session.
struct EmittedMessage {
  std::string session_id;
  std::string sender_actor_id;
  quorval::MessageKind kind = quorval::MessageKind::TEXT;
  std::string content;
  std::string metadata_json;
  std::string model;
  std::string turn_id;
  std::string reply_to_message_id;
  std::uint64_t sequence = 0;  // handed to the cloud insert only
  std::vector<std::string> attachment_urls;
};

struct EmitFlags {
  bool claim_own = false;
  bool store_locally = false;
  bool store_in_cloud = false;
};

// What became of the cloud step of an emission.
struct CloudPersist {
  enum class Kind { NotRequested, Persisted, Failed };
  Kind kind = Kind::NotRequested;
  std::string message_id;  // the daemon's id of the message, when persisted

  static CloudPersist not_requested() { return {}; }
  static CloudPersist persisted(std::string id) { return {Kind::Persisted, std::move(id)}; }
  static CloudPersist failed() { return {Kind::Failed, {}}; }
  bool operator==(const CloudPersist&) const = default;
};

// The kind as the cloud and the session store name it ("agent_reply" for 7;
// "unknown" for 0 and above 7).
std::string_view message_kind_word(quorval::MessageKind kind);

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

  // RPC requests, notify, RPC responses and inbox of the configured actor.
  std::expected<std::vector<std::string>, KeshError> base_subscription_topics() const;
  boost::asio::awaitable<std::expected<void, KeshError>> subscribe_team_topics();

  boost::asio::awaitable<std::expected<void, KeshError>> subscribe_session_live(std::string session_id);
  boost::asio::awaitable<std::expected<void, KeshError>> ensure_session_live_subscription(
      std::string session_id);
  boost::asio::awaitable<std::expected<void, KeshError>> apply_membership_sessions(
      std::vector<std::string> session_ids);

  // Keeps the session and its participants as the cloud gave them, replacing
  // an earlier copy of the same session; held in memory until the session
  // store arrives with the collaboration-session service.
  std::expected<void, KeshError> insert_session_from_backend(
      backend::records::BackendSessionAndParticipants session);
  // The copy stored for a session id, if any.
  const backend::records::BackendSessionAndParticipants* known_session(std::string_view session_id) const;

  // The backend may be null ("persist_backend requested but no backend").
  boost::asio::awaitable<CloudPersist> emit_session_message(EmittedMessage message, EmitFlags flags,
                                                            std::shared_ptr<backend::Backend> backend);
  // An agent's output: not claimed, stored locally, in the cloud when asked.
  boost::asio::awaitable<CloudPersist> emit_agent_message(EmittedMessage message, bool store_in_cloud,
                                                          std::shared_ptr<backend::Backend> backend);

  // A handle on the manager's duplicate filter (shares its keys).
  MessageDedup dedup() const { return dedup_; }
  // Claims the message for the session, its id in ASCII lower case; true
  // the first time (an empty id is claimed like any other).
  bool should_process_message(std::string_view session_id, std::string_view message_id);

  const std::set<std::string>& live_sessions() const { return live_sessions_; }
  // The followed ids in ascending order; the set is left empty (a new broker
  // connection has none of them until they are subscribed again).
  std::vector<std::string> take_live_sessions();

 private:
  std::shared_ptr<MessagePublisher> publisher_;
  std::string team_id_;
  std::string configured_actor_id_;
  std::string actor_id_;
  std::filesystem::path home_;
  // Session ids whose live topic is followed, in ascending order.
  std::set<std::string> live_sessions_;
  std::optional<http::live_events::LiveTeeSender> live_tee_;
  MessageDedup dedup_;
  std::map<std::string, backend::records::BackendSessionAndParticipants, std::less<>> sessions_;
};

}  // namespace keshd::daemon::collab
