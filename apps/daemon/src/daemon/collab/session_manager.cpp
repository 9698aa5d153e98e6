/*
 * Keeps the broker subscriptions of one team's sessions in step with the sessions the daemon
 * should follow, and holds session records in memory. Topics are built from the team and actor
 * ids, and one that cannot be built fails before the publisher is called. The set of followed
 * sessions is the shared state: it is changed only after the broker calls it stands for have
 * succeeded, or emptied when its ids are taken out. Session records live in a separate map that
 * the subscription code does not read.
 */
#include "daemon/collab/session_manager.hpp"

#include <algorithm>
#include <iterator>

#include "core/log.hpp"
#include "core/text.hpp"
#include "quorval/types/topics.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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

namespace {

using quorval::transport::publisher::QoS;
constexpr std::string_view kLogTarget = "keshd::daemon::collab::session_manager";

// Turns a bad id into a config error, which keeps it apart from the transport errors that the
// publisher's failures become.
KeshError topic_error(const quorval::types::mqtt::TopicError& error) {
  return KeshError::config(error.message());
}

}  // namespace

// This claims as it asks, so a second call with the same ids returns false. Only the message id is
// folded: "AB" after "ab" in one session is a repeat, while session ids that differ in case stay
// distinct.
bool SessionManager::should_process_message(std::string_view session_id, std::string_view message_id) {
  return dedup_.claim_key(MessageDedup::message_key(session_id, text::ascii_lower(message_id)));
}

std::expected<std::vector<std::string>, KeshError> SessionManager::base_subscription_topics() const {
  // Built from the configured actor id, not the cloud's actor_id_.
  auto topics = quorval::types::mqtt::Topics::create(team_id_, configured_actor_id_);
  if (!topics) return std::unexpected(topic_error(topics.error()));
  return std::vector<std::string>{topics->actor_rpc_req(), topics->actor_notify(), topics->actor_rpc_res(),
                                  topics->actor_inbox()};
}

boost::asio::awaitable<std::expected<void, KeshError>> SessionManager::subscribe_team_topics() {
  auto topics = base_subscription_topics();
  if (!topics) co_return std::unexpected(std::move(topics.error()));
  for (std::string& topic : *topics) {
    auto subscribed = co_await publisher_->subscribe(std::move(topic), QoS::AtLeastOnce);
    // Topics subscribed before the failure are not undone, and a new call starts again from the
    // first one.
    if (!subscribed) co_return std::unexpected(KeshError(kesh_error::Transport(subscribed.error())));
  }
  co_return std::expected<void, KeshError>{};
}

// Subscribes without looking at or changing live_sessions_; recording the session is left to the
// caller.
boost::asio::awaitable<std::expected<void, KeshError>> SessionManager::subscribe_session_live(
    std::string session_id) {
  auto topic = quorval::types::mqtt::session_live_topic(team_id_, session_id);
  if (!topic) co_return std::unexpected(topic_error(topic.error()));
  // The publisher call consumes its string, so it gets a copy and the original stays for the log
  // line.
  std::string subscribed_topic = *topic;
  auto subscribed = co_await publisher_->subscribe(std::move(subscribed_topic), QoS::AtLeastOnce);
  if (!subscribed) co_return std::unexpected(KeshError(kesh_error::Transport(subscribed.error())));
  log::info(kLogTarget, "subscribed to session live", {{"session_id", session_id}, {"topic", *topic}});
  co_return std::expected<void, KeshError>{};
}

boost::asio::awaitable<std::expected<void, KeshError>> SessionManager::ensure_session_live_subscription(
    std::string session_id) {
  if (session_id.empty() || live_sessions_.contains(session_id)) co_return std::expected<void, KeshError>{};
  auto subscribed = co_await subscribe_session_live(session_id);
  if (!subscribed) co_return subscribed;
  // Recorded only after the subscription succeeded, so that a failed attempt is tried again on the
  // next call.
  live_sessions_.insert(std::move(session_id));
  co_return std::expected<void, KeshError>{};
}

std::expected<void, KeshError> SessionManager::insert_session_from_backend(
    backend::records::BackendSessionAndParticipants session) {
  // The id is copied out first, because the record that holds it is moved in the same call below.
  std::string id = session.session.session_id;
  sessions_.insert_or_assign(std::move(id), std::move(session));
  return {};
}

const backend::records::BackendSessionAndParticipants* SessionManager::known_session(
    std::string_view session_id) const {
  // The map's transparent comparator finds a string_view without building a string. The returned
  // pointer refers to the map's own entry: inserting other sessions leaves it valid, but a new
  // copy of the same session overwrites what it points to.
  auto found = sessions_.find(session_id);
  return found == sessions_.end() ? nullptr : &found->second;
}

boost::asio::awaitable<std::expected<void, KeshError>> SessionManager::apply_membership_sessions(
    std::vector<std::string> session_ids) {
  // A sorted set drops repeats and gives the order that set_difference requires of both its
  // inputs.
  std::set<std::string> wanted;
  for (std::string& id : session_ids)
    if (!id.empty()) wanted.insert(std::move(id));
  // With a and b followed and b and c wanted, c is subscribed, a is unsubscribed and b is left
  // alone.
  std::vector<std::string> to_subscribe;
  std::ranges::set_difference(wanted, live_sessions_, std::back_inserter(to_subscribe));
  std::vector<std::string> to_unsubscribe;
  std::ranges::set_difference(live_sessions_, wanted, std::back_inserter(to_unsubscribe));

  // New sessions come first, so a failure here leaves the dropped ones still subscribed. Both
  // loops walk local lists, which stay valid if live_sessions_ changes while a broker call is
  // suspended.
  for (const std::string& id : to_subscribe) {
    auto subscribed = co_await subscribe_session_live(id);
    if (!subscribed) co_return subscribed;
  }
  for (const std::string& id : to_unsubscribe) {
    auto topic = quorval::types::mqtt::session_live_topic(team_id_, id);
    if (!topic) co_return std::unexpected(topic_error(topic.error()));
    std::string unsubscribed_topic = *topic;
    auto unsubscribed = co_await publisher_->unsubscribe(std::move(unsubscribed_topic));
    if (!unsubscribed) co_return std::unexpected(KeshError(kesh_error::Transport(unsubscribed.error())));
    log::warn(kLogTarget, "unsubscribed from session live", {{"session_id", id}, {"topic", *topic}});
  }
  // Reached only when every call succeeded. After an early return the old set remains, so a retry
  // with the same ids works out the same differences and repeats the calls that had already gone
  // through.
  live_sessions_ = std::move(wanted);
  co_return std::expected<void, KeshError>{};
}

// Once the set is cleared, ensure_session_live_subscription no longer skips these ids and
// subscribes them anew.
std::vector<std::string> SessionManager::take_live_sessions() {
  std::vector<std::string> ids(live_sessions_.begin(), live_sessions_.end());
  live_sessions_.clear();
  return ids;
}

}  // namespace keshd::daemon::collab
