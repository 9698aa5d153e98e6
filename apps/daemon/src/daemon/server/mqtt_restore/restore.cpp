/*
 * Brings one MQTT generation back to a usable state and packages that work as the callables the
 * main loop holds. A short-lived object runs the first phase, subscribing if asked and then
 * publishing, and checks the generation again between steps, since a reconnect can replace it
 * while a coroutine is suspended. Two kinds of failure stay apart: a failed required step clears
 * the shared connection flag, while a stale generation leaves it alone. The second phase works on
 * the session manager and reports through the log.
 */
#include "daemon/server/mqtt_restore/restore.hpp"

#include <fmt/format.h>
#include <chrono>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "mqtt/publisher/publisher.hpp"
#include "quorval/proto/kesh/presence.pb.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::mqtt_restore {
namespace {

namespace asio = boost::asio;
using quorval::transport::publisher::PublisherError;
using quorval::transport::publisher::QoS;

constexpr std::string_view kLogTarget = "keshd::daemon::server::mqtt_restore";
// How the worker words a publish its durable outbox could not store.
constexpr std::string_view kDurableRefusal = "could not persist MQTT publish";

std::unexpected<std::string> failed(std::string text) {
  return std::unexpected(std::move(text));
}

// Needs both the Unavailable kind and the prefix, so other unavailable errors keep the ordinary
// text. The match is on wording: if the worker's text changes, kDurableRefusal must change with
// it.
bool durable_store_refused(const PublisherError& error) {
  return error.kind() == PublisherError::Kind::Unavailable && error.detail().starts_with(kDurableRefusal);
}

std::int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The restore itself; `disconnected` clears the server's flag.
class Restore {
 public:
  // Keeps `neighbours` by reference, so they must outlive the run, but copies `context`, whose
  // view may not last that long.
  Restore(const RestoreNeighbours& neighbours, std::uint64_t generation, std::uint64_t worker_generation,
          std::string_view context)
      : n_(neighbours), generation_(generation), worker_generation_(worker_generation), context_(context) {}

  // Asks anew on each call, because an answer kept across a co_await could be out of date.
  bool current() const { return n_.is_generation_current(generation_, worker_generation_); }
  // The flag is optional: with a null pointer this does nothing.
  void disconnected() const {
    if (n_.mqtt_connected) n_.mqtt_connected->store(false);
  }

  // The first error ends the run, so a value comes back only when the required steps passed and
  // the generation was still current at the last check.
  asio::awaitable<RestoreResult> run(bool full) {
    if (!current()) {
      log::warn(kLogTarget, "discarding stale MQTT restore attempt",
                {{"context", context_},
                 {"generation", std::to_string(generation_)},
                 {"worker_generation", std::to_string(worker_generation_)}});
      co_return failed("stale MQTT generation");
    }
    // Read once, so the sync subscription and the choice of what to publish rest on the same
    // answer even if onboarding sets the team during an await.
    const std::optional<std::string> team_id = n_.team_id();
    if (full) {
      RestoreResult subscribed = co_await subscribe_all(team_id);
      if (!subscribed) co_return subscribed;
    }
    // Covers the awaits of subscribe_all, including the team and sync subscriptions, which have no
    // check of their own after them. No flag is cleared here, since it may already describe a
    // newer connection.
    if (!current()) co_return failed("stale MQTT generation before state restore");
    if (!team_id) {
      log::warn(kLogTarget, "no team_id yet; skipping presence announce until onboarding completes");
      // Without a team the state is still published and still required: its failure fails the
      // restore just as it does after onboarding.
      PublisherResult state = co_await n_.publish_actor_state();
      if (!state)
        co_return actor_state_failed(state.error(), "failed to publish actor state before onboarding");
    } else {
      RestoreResult announced = co_await announce();
      if (!announced) co_return announced;
    }
    if (!current()) co_return failed("stale MQTT generation before readiness");
    co_return RestoreResult{};
  }

 private:
  // Goes from required to optional: a failed runtime or team subscription returns before the later
  // ones are tried, while the sync result cannot change the outcome.
  asio::awaitable<RestoreResult> subscribe_all(const std::optional<std::string>& team_id) {
    std::string wildcard = n_.topics().runtime_commands_wildcard();
    PublisherResult runtime = co_await n_.publisher->subscribe(std::move(wildcard), QoS::AtLeastOnce);
    if (!runtime) {
      const std::string error = runtime.error().message();
      log::warn(kLogTarget, "subscribe_all failed after CONNACK, reconnecting",
                {{"context", context_}, {"error", error}});
      disconnected();
      co_return failed(fmt::format("MQTT runtime subscription failed: {}", error));
    }
    if (!current()) co_return failed("stale MQTT generation after runtime subscription");

    // Null is a normal case: the team topics are skipped and the restore goes on.
    if (collab::SessionManager* sessions = n_.session_manager()) {
      std::expected<void, KeshError> team = co_await sessions->subscribe_team_topics();
      if (!team) {
        const std::string error = team.error().message();
        log::warn(kLogTarget, "quorval team-topic subscribe failed after CONNACK, reconnecting",
                  {{"context", context_}, {"error", error}});
        disconnected();
        co_return failed(fmt::format("quorval team-topic subscription failed: {}", error));
      }
    }

    if (team_id) {
      // For team id "t1" this gives "kesh/t1/sync/+", where MQTT's + stands for exactly one topic
      // level.
      std::string topic = fmt::format("kesh/{}/sync/+", *team_id);
      // The call consumes its string, so a copy goes in and `topic` stays whole for the warning
      // below.
      std::string subscribed_topic = topic;
      PublisherResult sync =
          co_await n_.publisher->subscribe_optional(std::move(subscribed_topic), QoS::AtLeastOnce);
      if (!sync)
        log::warn(kLogTarget, "optional sync/+ subscribe failed; continuing without MQTT hints",
                  {{"context", context_}, {"topic", topic}, {"error", sync.error().message()}});
    }
    co_return RestoreResult{};
  }

  // Presence must succeed before the state is published; an error or a replaced generation in
  // between leaves the state unsent.
  asio::awaitable<RestoreResult> announce() {
    kesh::ActorPresence presence;
    presence.online = true;
    presence.timestamp = now_unix_seconds();
    presence.fast_liveness = true;
    // Lives in the coroutine's frame, so it stays valid while the publish below is suspended.
    const mqtt::publisher::Publisher publisher(n_.publisher, n_.topics());
    PublisherResult announced = co_await publisher.publish_actor_presence(std::move(presence));
    if (!announced) {
      const std::string error = announced.error().message();
      log::warn(kLogTarget, "publish_actor_presence failed after CONNACK, reconnecting",
                {{"context", context_}, {"error", error}});
      disconnected();
      co_return failed(fmt::format("MQTT actor presence publish failed: {}", error));
    }
    if (!current()) co_return failed("stale MQTT generation after actor presence");

    PublisherResult state = co_await n_.publish_actor_state();
    if (!state)
      co_return actor_state_failed(state.error(), "failed to publish actor state after MQTT reconnect");
    if (!current()) co_return failed("stale MQTT generation after actor state");
    co_return RestoreResult{};
  }

  // Shared by both state publishes, which differ in the warning they log. An Unavailable error
  // whose detail starts with kDurableRefusal yields "durable_store:actor_state_publish_failed:
  // ..."; any other yields "MQTT actor state publish failed: ...". The prefix lets a reader of the
  // reason tell a local storage problem from a transport one.
  RestoreResult actor_state_failed(const PublisherError& error, std::string_view warning) const {
    const std::string text = error.message();
    log::warn(kLogTarget, warning, {{"error", text}});
    disconnected();
    if (durable_store_refused(error))
      return failed(fmt::format("durable_store:actor_state_publish_failed: {}", text));
    return failed(fmt::format("MQTT actor state publish failed: {}", text));
  }

  // Not owned; on the path through make_generation_restore, run_restore's shared pointer keeps it
  // alive.
  const RestoreNeighbours& n_;
  std::uint64_t generation_;
  std::uint64_t worker_generation_;
  std::string context_;
};

}  // namespace

// Awaits rather than returning the awaitable directly: `restore` lives in this frame, and run uses
// it until it finishes.
asio::awaitable<RestoreResult> mqtt_resubscribe_after_connack(const RestoreNeighbours& neighbours,
                                                              std::uint64_t generation,
                                                              std::uint64_t worker_generation,
                                                              std::string_view context, bool full) {
  Restore restore(neighbours, generation, worker_generation, context);
  co_return co_await restore.run(full);
}

// The raw pointer is used again after each await, so the session manager must stay alive until
// this coroutine ends.
asio::awaitable<void> restore_mqtt_session_live_subscriptions(collab::SessionManager* session_manager) {
  if (session_manager == nullptr) co_return;
  std::expected<void, KeshError> team = co_await session_manager->subscribe_team_topics();
  if (!team) {
    log::warn(kLogTarget, "MQTT phase-2: team topic subscribe failed; session live restore skipped",
              {{"error", team.error().message()}});
    co_return;
  }
  // Taken only after the team topics succeeded, so a failure above leaves the manager's followed
  // sessions in place. The count is read before the list is moved away.
  std::vector<std::string> ids = session_manager->take_live_sessions();
  const std::size_t count = ids.size();
  std::expected<void, KeshError> applied =
      co_await session_manager->apply_membership_sessions(std::move(ids));
  if (!applied) {
    log::warn(kLogTarget, "MQTT phase-2: session/live subscribe failed; will retry on next reconnect",
              {{"error", applied.error().message()}});
    co_return;
  }
  log::info(kLogTarget, "MQTT phase-2: restored tracked session/live subscriptions",
            {{"live_session_count", std::to_string(count)}});
}

namespace {

// Coroutines over their own copies, so they outlive the callable that made them.
asio::awaitable<RestoreResult> run_restore(std::shared_ptr<const RestoreNeighbours> neighbours,
                                           std::string context, std::uint64_t generation,
                                           std::uint64_t worker_generation) {
  // `context` is this frame's own string, so the view made from it stays valid for the whole
  // await. Only an exact "initial" selects the full restore.
  co_return co_await mqtt_resubscribe_after_connack(*neighbours, generation, worker_generation, context,
                                                    context == kInitialContext);
}

// The session manager is looked up when the coroutine runs, not when the callables are made, so
// one created by onboarding in between is found.
asio::awaitable<void> run_live_restore(std::shared_ptr<const RestoreNeighbours> neighbours) {
  co_await restore_mqtt_session_live_subscriptions(neighbours->session_manager());
}

}  // namespace

// Both callables share one immutable copy of the neighbours, and each coroutine they start holds
// its own reference, so a restore under way survives the destruction of the returned struct.
mqtt_inbound::GenerationRestore make_generation_restore(RestoreNeighbours neighbours) {
  auto shared = std::make_shared<const RestoreNeighbours>(std::move(neighbours));
  return mqtt_inbound::GenerationRestore{
      .mqtt_resubscribe_after_connack =
          [shared](std::string_view context, std::uint64_t generation, std::uint64_t worker_generation) {
            // The view becomes a string here, before the coroutine is created: an Asio awaitable
            // starts suspended, and the caller's text could be gone by the time it runs.
            return run_restore(shared, std::string(context), generation, worker_generation);
          },
      .restore_mqtt_session_live_subscriptions = [shared]() { return run_live_restore(shared); },
  };
}

}  // namespace keshd::daemon::server::mqtt_restore
