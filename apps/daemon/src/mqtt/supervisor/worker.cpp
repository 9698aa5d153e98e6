/*
 * Runs one MQTT worker as a single coroutine: it opens the durable store, builds the client, then
 * handles one ready input per turn until an end reason is set, and reports its exit to the
 * supervisor. The handlers share the connection state without locks because they run one after
 * another in that coroutine. A CONNACK raises the generation and queues the tracked subscriptions
 * again, their SUBACKs complete the restore, and a matching MarkReady from the supervisor then
 * lets pending work flow. Trouble that calls for a new worker is noted in rebuild_reason_, which
 * the next tick turns into the end reason. The functions at the end supply the real store, client,
 * clock and resolver, and start workers on an executor.
 */
#include "mqtt/supervisor/worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <mutex>
#include <random>
#include <set>

#include "backend/backend.hpp"
#include "backend/epoch.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "mqtt/fast_liveness/ping_reply.hpp"
#include "mqtt/supervisor/worker_state.hpp"
#include "quorval/async/race.hpp"
#include "quorval/transport/doh.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::mqtt::supervisor {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "keshd::mqtt::supervisor";
constexpr std::string_view kStoppedReason = "MQTT worker stopped";

// Any other integer type converts equally well to this overload and to the bool one, so a call
// with it is ambiguous; callers cast to std::uint64_t first.
std::string text(std::uint64_t value) {
  return std::to_string(value);
}
std::string text(bool value) {
  return value ? "true" : "false";
}

// Sticks at the maximum. Wrapping to 0 would make counts go backwards and could let an old
// generation number match again.
std::uint64_t saturating_add(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// A `now` that is not later gives 0; the cast would otherwise turn a negative duration into a huge
// unsigned number.
std::uint64_t elapsed_ms(Monotonic::time_point since, Monotonic::time_point now) {
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

}  // namespace

// The set is static, so a topic is warned about once per process, not once per worker: a rebuilt
// worker that meets the same rejection stays quiet. The set is shared between threads and needs
// the mutex, but the log call runs after the lock is released.
void warn_optional_subscribe_rejected(std::string_view topic) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> warned;
  {
    const std::lock_guard lock(mutex);
    if (!warned.emplace(topic).second) return;
  }
  log::warn(kLogTarget, "optional MQTT subscription rejected by broker; will retry on next reconnect",
            {{"topic", std::string(topic)}});
}

// Aims 300 seconds before expiry: with expiry at 10000 and now at 6400, the deadline is 3300
// seconds away. With 300 seconds or less left there is no deadline at all; one already past would
// make take_tick() end each new worker at its first tick. An unknown expiry gives 3000 seconds.
// The result is monotonic, so later changes to the wall clock do not move it.
std::optional<Monotonic::time_point> proactive_reconnect_deadline(
    std::optional<std::int64_t> expiry_epoch_secs, std::int64_t now_epoch_secs, Monotonic::time_point now) {
  if (!expiry_epoch_secs) return now + std::chrono::seconds(3000);
  const std::int64_t lead = *expiry_epoch_secs - now_epoch_secs - 300;
  if (lead <= 0) return std::nullopt;
  return now + std::chrono::seconds(lead);
}

// Doubles from one second: attempts 0 and 1 give 1, attempt 2 gives 2, attempt 5 gives 16, and
// attempt 6 gives 32 cut to 30. The exponent is capped before the shift, so a large attempt count
// cannot shift out of range.
std::chrono::seconds inbound_retry_delay(std::uint32_t attempt) {
  const std::uint32_t exponent = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 5);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << exponent, 30));
}

MqttWorker::MqttWorker(WorkerStart start, WorkerInputs inputs, WorkerEnvironment environment)
    : start_(std::move(start)), inputs_(std::move(inputs)), environment_(std::move(environment)) {}

// --- start and end

std::optional<std::string> MqttWorker::open(const asio::any_io_executor& executor) {
  // A returned string means the store could not be opened and run() must stop at once. A client
  // that cannot be built takes the other route: it sets the end reason and returns nullopt, so
  // run() skips its loop and winds up through finish().
  auto store = environment_.open_store();
  if (!store) {
    log::error(kLogTarget, "failed to open durable MQTT inbox/outbox", {{"error", store.error().message}});
    // A store short of descriptors or disk space is sound: a new worker
    // after the supervisor's back-off opens it once the shortage has passed.
    if (durable_queue::is_resource_shortage(store.error()))
      return fmt::format("MQTT durable store is short of resources: {}", store.error().message);
    return std::string("durable_store:open_failed");
  }
  store_.emplace(std::move(*store));
  auto client = environment_.make_client(start_.config, start_.username, start_.password, executor);
  if (!client) {
    // Building a client does no I/O; what fails here is the configuration
    // itself, which a new worker would meet again.
    log::error(kLogTarget, "failed to build the MQTT client", {{"error", client.error()}});
    set_end(fmt::format("MQTT client could not be built: {}", client.error()));
  } else {
    // The event loop is held by shared_ptr because the poller is given it too, while this class
    // still reads and changes its options, as arm_doh_fallback() does.
    requests_.emplace(std::move(client->requests));
    events_ = std::make_shared<quorval::mqtt::EventLoop>(std::move(client->events));
    topics_.emplace(std::move(client->topics));
    poller_.emplace(executor, events_);
  }
  const auto now = environment_.clock->monotonic_now();
  // The first CONNACK adds one before the number is reported, so a start value of 4 makes the
  // first connection generation 5.
  generation_ = start_.start_generation;
  // Set before any connection exists, so that a worker which has not connected yet has a refresh
  // deadline too; handle_connack() works it out again for each connection.
  proactive_deadline_ = proactive_reconnect_deadline(
      start_.backend ? start_.backend->cached_credential_expiry_epoch() : std::nullopt,
      static_cast<std::int64_t>(environment_.clock->wall_ms() / 1000), now);
  tracked_ = start_.tracked;
  // Entries the store already held when it was opened are loaded into the in-memory queues here,
  // before the loop takes its first input.
  for (const auto& [id, publish] : store_->outbox().values())
    pending_publishes_.push_back(PendingPublish{id, publish, std::nullopt});
  for (const auto& [id, item] : store_->inbox().values())
    staging_.push_back(MqttInbound{id, item.topic, item.payload, item.retained});
  tick_deadline_ = now + kTick;
  return std::nullopt;
}

void MqttWorker::set_end(std::string reason) {
  // The first reason wins. A stop request that arrives after, say, a closed command channel does
  // not replace the reason reported in Exited.
  if (!end_reason_) end_reason_ = std::move(reason);
}

asio::awaitable<void> MqttWorker::send_event(WorkerEvent event) {
  // When the supervisor has gone the event is lost and the worker carries on.
  co_await start_.events.send(std::move(event));
}

asio::awaitable<void> MqttWorker::finish() {
  // Outstanding work is failed with the same reason that the supervisor receives. Exited goes
  // last, after the poller's stop has completed, so its receiver can start a replacement without
  // this worker's poll still running.
  const std::string reason = end_reason_.value_or(std::string(kStoppedReason));
  // The watchdog reads 0 as no poll pending. A start time left here would go on ageing and look
  // like a stalled poll.
  start_.heartbeat->poll_pending_since_ms.store(0);
  start_.connected->store(false);
  fail_pending_publishes(reason);
  fail_pending_subscriptions(reason);
  fail_queued_commands(reason);
  if (poller_) co_await poller_->stop();
  worker_event::Exited exited{start_.worker_generation, reason};
  co_await send_event(std::move(exited));
}

// --- the loop

void MqttWorker::beat() {
  // Wall-clock time, because watchdog_tick() compares it with its own wall-clock reading. It is
  // written on every turn and every tick, so its age shows how long the loop has been stuck.
  start_.heartbeat->last_beat_ms.store(environment_.clock->wall_ms());
}

asio::awaitable<void> MqttWorker::run() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Without a store there is no client and no loop to enter, so Exited is sent from here and
  // finish() is not run.
  if (std::optional<std::string> failed = open(executor)) {
    start_.connected->store(false);
    worker_event::Exited exited{start_.worker_generation, std::move(*failed)};
    co_await send_event(std::move(exited));
    co_return;
  }
  std::shared_ptr<core::sync::Wakeup> bell = co_await core::sync::Wakeup::create();
  std::minstd_rand random(std::random_device{}());
  while (!end_reason_) {
    beat();
    flush_due_inbound_retries();
    flush_inbound();
    // Being connected is not enough: pending work waits until the supervisor has confirmed this
    // generation, which follows the subscription restore.
    if (connected_ && generation_ready_) flush_pending();
    if (poller_) poller_->request();
    // The start time is written only if the field is 0, that is, when no poll was already pending.
    // Ticks bring the loop round here again and again during one long poll; a plain store would
    // restart the age each time and the watchdog would not see it reach its 75 second bound.
    std::uint64_t expected = 0;
    start_.heartbeat->poll_pending_since_ms.compare_exchange_strong(expected, environment_.clock->wall_ms());

    // Take the first ready source, starting at a random one each turn so
    // that no source starves the others; wait when none is ready.
    constexpr unsigned kSources = 7;
    bool handled = false;
    // One source is handled per turn, so the heartbeat and the flushes above run between any two
    // inputs. A wakeup that leaves nothing ready just scans and waits again.
    while (!handled && !end_reason_) {
      // With first at 5 the order is 5, 6, 0, 1, 2, 3, 4.
      const unsigned first = static_cast<unsigned>(random() % kSources);
      for (unsigned i = 0; i < kSources && !handled; ++i) {
        switch ((first + i) % kSources) {
          case 0:
            handled = take_stop();
            break;
          case 1:
            handled = take_command();
            break;
          case 2:
            handled = co_await take_control();
            break;
          case 3:
            handled = take_disposition();
            break;
          case 4:
            handled = take_tick();
            break;
          case 5:
            handled = take_store_retry();
            break;
          default:
            handled = co_await take_client_event();
            break;
        }
      }
      if (!handled && !end_reason_) co_await wait_for_any(bell);
    }
    // Events queued by the handlers above go out in order.
  }
  co_await finish();
}

asio::awaitable<void> MqttWorker::wait_for_any(const std::shared_ptr<core::sync::Wakeup>& bell) {
  inputs_.stop.watch(bell);
  inputs_.commands.watch(bell);
  inputs_.control.watch(bell);
  inputs_.dispositions.watch(bell);
  if (poller_) poller_->watch(bell);
  // The tick deadline bounds every wait, so the loop wakes and beats even when all channels are
  // silent. A store retry can only bring the wake time forward.
  const Monotonic::time_point wake =
      std::min(tick_deadline_, store_retry_.next_attempt().value_or(tick_deadline_));
  // Which side won does not matter, since the caller scans all sources again.
  co_await quorval::async::race(bell->wait(), environment_.clock->sleep_until(wake));
  inputs_.stop.unwatch();
  inputs_.commands.unwatch();
  inputs_.control.unwatch();
  inputs_.dispositions.unwatch();
  if (poller_) poller_->unwatch();
}

bool MqttWorker::take_stop() {
  // Only a received value stops the worker. A failed receive counts as not ready, whatever its
  // cause.
  if (!inputs_.stop.try_receive()) return false;
  set_end("MQTT worker stop requested");
  return true;
}

bool MqttWorker::take_command() {
  auto command = inputs_.commands.try_receive();
  if (!command) {
    // An empty channel is simply not ready, but a closed one has nobody left to give this worker
    // commands, so it ends. Returning true leaves the scan so that the loop condition sees the end
    // reason.
    if (command.error() != core::sync::TryReceiveError::Closed) return false;
    set_end("MQTT worker command channel closed");
    return true;
  }
  accept_command(std::move(*command));
  return true;
}

asio::awaitable<bool> MqttWorker::take_control() {
  auto control = inputs_.control.try_receive();
  if (!control) {
    if (control.error() != core::sync::TryReceiveError::Closed) co_return false;
    set_end("MQTT worker control channel closed");
    co_return true;
  }
  // `ready` points into `control`, which lives in the coroutine frame and so stays valid across
  // the co_await below.
  auto& ready = std::get<worker_control::MarkReady>(*control);
  // The confirmation may have been overtaken by a reconnect. One sent for generation 4 that
  // arrives after a CONNACK has raised the number to 5 must not release work on a connection whose
  // subscriptions are not restored.
  if (ready.generation == generation_ && ready.worker_generation == start_.worker_generation && connected_) {
    generation_ready_ = true;
    // The shared flag turns true here and not at the CONNACK, so its readers see a connection only
    // once it is fully ready. The reply goes last, after GenerationReady has been sent.
    start_.connected->store(true);
    worker_event::GenerationReady event{generation_, start_.worker_generation};
    co_await send_event(std::move(event));
    log::info(kLogTarget, "MQTT generation is fully ready", {{"generation", text(generation_)}});
    ready.reply.send(true);
  } else {
    log::warn(kLogTarget, "ignored stale MQTT generation readiness",
              {{"generation", text(ready.generation)},
               {"active_generation", text(generation_)},
               {"connected", text(connected_)}});
    ready.reply.send(false);
  }
  co_return true;
}

bool MqttWorker::take_disposition() {
  auto verdict = inputs_.dispositions.try_receive();
  // A closed disposition channel is ignored.
  if (!verdict) return false;
  // A returned string is a failure the worker cannot continue from, and it becomes the end reason.
  // The verdict counts as handled either way.
  if (auto failure = handle_inbound_disposition(verdict->id, verdict->disposition))
    set_end(std::move(*failure));
  return true;
}

bool MqttWorker::take_tick() {
  const auto now = environment_.clock->monotonic_now();
  if (now < tick_deadline_) return false;
  beat();
  // Counted from now and not from the old deadline, so a late tick is not followed by a burst of
  // catch-up ticks.
  tick_deadline_ = now + kTick;
  const bool offline_too_long = offline_since_ && now - *offline_since_ >= kOfflineLimit;
  const bool refresh_due = proactive_deadline_ && now >= *proactive_deadline_;
  if (!offline_too_long && !refresh_due && !rebuild_reason_) return true;
  std::string reason;
  // A noted rebuild reason comes first because it names the actual cause; the offline limit comes
  // next and the routine refresh last.
  if (rebuild_reason_) {
    reason = std::move(*rebuild_reason_);
    rebuild_reason_.reset();
  } else if (offline_too_long) {
    reason = "recovery deadline exceeded";
  } else {
    reason = "proactive credential refresh";
  }
  // Readiness is withdrawn before the end reason is set, so other holders of the shared flag stop
  // seeing a usable connection at once.
  start_.connected->store(false);
  connected_ = false;
  generation_ready_ = false;
  fail_pending_subscriptions(reason);
  set_end(std::move(reason));
  return true;
}

bool MqttWorker::take_store_retry() {
  // wait_for_any() includes the next attempt in its wake time, so a retry that falls due before
  // the tick is not held back until the tick.
  if (!store_retry_.due(environment_.clock->monotonic_now())) return false;
  retry_store_work();
  return true;
}

asio::awaitable<bool> MqttWorker::take_client_event() {
  if (!poller_) co_return false;
  auto result = poller_->try_take();
  if (!result) co_return false;
  // This poll has returned. Clearing the start time lets the next turn record a new one, so the
  // age covers a single poll and not the sum of several.
  start_.heartbeat->poll_pending_since_ms.store(0);
  // There are two layers: the outer check above asks whether a poll has finished, this one whether
  // it finished with an event or an error.
  if (!*result) {
    co_await handle_poll_error(result->error());
    co_return true;
  }
  auto& event = **result;
  if (auto* outgoing = std::get_if<quorval::mqtt::Outgoing>(&event)) {
    if (outgoing->kind == quorval::mqtt::OutgoingKind::Publish) {
      on_outgoing_publish(*outgoing);
    } else if (outgoing->kind == quorval::mqtt::OutgoingKind::Subscribe && !pending_subscribes_.empty()) {
      // A SUBACK carries only a packet id, which becomes known when the client reports the
      // SUBSCRIBE as sent. Reports are matched to requests by position, so pending_subscribes_
      // must keep the order in which requests were queued with the client. With a and b waiting, a
      // report of id 7 ties a to 7, and the SUBACK for 7 settles a.
      awaiting_suback_.insert_or_assign(outgoing->pkid, std::move(pending_subscribes_.front()));
      pending_subscribes_.pop_front();
    }
    co_return true;
  }
  auto& packet = std::get<quorval::mqtt::Incoming>(event).packet;
  if (std::holds_alternative<quorval::mqtt::ConnAck>(packet)) {
    co_await handle_connack();
  } else if (auto* publish = std::get_if<quorval::mqtt::Publish>(&packet)) {
    handle_publish(std::move(*publish));
  } else if (auto* suback = std::get_if<quorval::mqtt::SubAck>(&packet)) {
    co_await handle_suback(*suback);
  } else if (auto* puback = std::get_if<quorval::mqtt::PubAck>(&packet)) {
    // PUBACK completes a QoS 1 publish and PUBCOMP a QoS 2 one, so both lead to the same handler.
    // Packets not named here need no action but still use up the turn.
    on_publish_acknowledged(puback->pkid);
  } else if (auto* pubcomp = std::get_if<quorval::mqtt::PubComp>(&packet)) {
    on_publish_acknowledged(pubcomp->pkid);
  }
  co_return true;
}

// --- connections

asio::awaitable<void> MqttWorker::handle_poll_error(const quorval::mqtt::ConnectionError& error) {
  poll_error_count_ = saturating_add(poll_error_count_);
  requeue_publish_attempts();
  // What waits for the store came on the connection that just ended. It is
  // still stored once the store can take it (the broker, holding a clean
  // session, will not deliver it again), but never acknowledged.
  for (UnstoredPublish& waiting : unstored_)
    waiting.acknowledge = false;
  std::string reason = error.display();

  // The fallback is looked up only while no override is set; once armed, it stays for the life of
  // this event loop.
  if (!events_->options().connect_address_override &&
      quorval::transport::doh::looks_like_tls_cert_failure(reason)) {
    auto hint = co_await arm_doh_fallback(reason);
    // The hint includes the original error text, so TransportLost and the log below lose nothing
    // by the replacement.
    if (hint) reason = std::move(*hint);
  }

  if (error.kind == quorval::mqtt::ConnectionError::Kind::ConnectionRefused) {
    using quorval::mqtt::ConnectReturnCode;
    const std::string code(quorval::mqtt::name(error.code));
    if (error.code == ConnectReturnCode::BadUserNamePassword ||
        error.code == ConnectReturnCode::NotAuthorized) {
      log::warn(kLogTarget,
                "MQTT authentication rejected; invalidating cached credential and rebuilding the worker",
                {{"code", code}});
      if (start_.backend) start_.backend->invalidate_cached_credential();
      // An earlier reason is kept, since it is what first made a rebuild necessary.
      if (!rebuild_reason_) rebuild_reason_ = fmt::format("MQTT credential rejected ({})", code);
      // The credential is known bad: the next turn's tick ends the worker.
      tick_deadline_ = environment_.clock->monotonic_now();
    } else {
      log::warn(kLogTarget, "MQTT connection refused for a non-auth reason", {{"code", code}});
    }
  }

  // Further errors during the same outage find connected_ false, so TransportLost is sent once per
  // lost connection, with that connection's generation.
  if (connected_) {
    connected_ = false;
    generation_ready_ = false;
    start_.connected->store(false);
    worker_event::TransportLost lost{generation_, start_.worker_generation, reason};
    co_await send_event(std::move(lost));
  }
  const auto now = environment_.clock->monotonic_now();
  // Kept from the first error until the next CONNACK. With errors at 0, 10 and 20 seconds it stays
  // at 0, so take_tick() measures the whole outage and not the time since the latest error.
  if (!offline_since_) offline_since_ = now;
  log::warn(kLogTarget, "MQTT transport error; recovery in progress",
            {{"generation", text(generation_)},
             {"poll_error_count", text(poll_error_count_)},
             {"recovery_elapsed_ms", text(elapsed_ms(*offline_since_, now))},
             {"reason", reason},
             {"rebuild_pending", text(rebuild_reason_.has_value())}});
}

asio::awaitable<void> MqttWorker::handle_connack() {
  previous_poll_errors_ = poll_error_count_;
  poll_error_count_ = 0;
  requeue_publish_attempts();
  // Packet ids from the old connection will not be answered on this one. Those requests are failed
  // before the loop below queues the restores, so the two sets do not mix.
  fail_pending_subscriptions("MQTT connection generation changed");
  generation_ = saturating_add(generation_);
  connected_ = true;
  generation_ready_ = false;
  offline_since_.reset();
  start_.connected->store(false);
  restoring_ = !tracked_.empty();
  // With nothing tracked the announcement counts as already made: TransportConnected is sent, but
  // no SubscriptionsRestored follows it.
  restore_announced_ = tracked_.empty();
  for (const auto& [topic, subscription] : tracked_) {
    auto queued = requests_->try_subscribe(topic, subscription.qos);
    if (queued) {
      // The empty first field is the reply: a restore has no caller waiting, and handle_suback()
      // skips the answer.
      pending_subscribes_.push_back(PendingSubscribe{std::nullopt, topic, subscription.optional});
      continue;
    }
    log::warn(kLogTarget, "failed to queue MQTT subscription restore",
              {{"error", queued.error().display()}, {"topic", topic}, {"generation", text(generation_)}});
    // An optional topic may be missing for this connection. A required one may not, so the next
    // tick ends the worker for a rebuild.
    if (subscription.optional)
      warn_optional_subscribe_rejected(topic);
    else
      rebuild_reason_ = "subscription restore queue rejected";
  }
  proactive_deadline_ = proactive_reconnect_deadline(
      start_.backend ? start_.backend->cached_credential_expiry_epoch() : std::nullopt,
      static_cast<std::int64_t>(environment_.clock->wall_ms() / 1000), environment_.clock->monotonic_now());
  log::info(kLogTarget, "MQTT transport connected; waiting for subscription and state restore",
            {{"generation", text(generation_)},
             {"subscriptions", text(static_cast<std::uint64_t>(tracked_.size()))},
             {"previous_poll_errors", text(previous_poll_errors_)}});
  worker_event::TransportConnected connected{generation_, start_.worker_generation};
  co_await send_event(std::move(connected));
  // If no request could be queued, no SUBACK will come to trigger the announcement, so it is made
  // here. It must follow TransportConnected.
  if (!(restoring_ && !pending_subscribes_.empty())) co_await announce_subscriptions_ready(generation_);
}

asio::awaitable<void> MqttWorker::announce_subscriptions_ready(std::uint64_t generation) {
  // restoring_ stays set after the restore, so the SUBACK of a later subscription can lead here
  // again; this guard keeps the event to one per connection.
  if (restore_announced_) co_return;
  restore_announced_ = true;
  worker_event::SubscriptionsRestored restored{generation, start_.worker_generation};
  co_await send_event(std::move(restored));
  log::info(kLogTarget, "MQTT subscriptions restored and SUBACKs received",
            {{"generation", text(generation)}});
}

asio::awaitable<void> MqttWorker::handle_suback(const quorval::mqtt::SubAck& suback) {
  auto found = awaiting_suback_.find(suback.pkid);
  if (found == awaiting_suback_.end()) {
    log::debug(kLogTarget, "received MQTT SUBACK without a tracked request",
               {{"pkid", text(static_cast<std::uint64_t>(suback.pkid))}});
    co_return;
  }
  // Moved out before the erase, which destroys the map entry.
  PendingSubscribe entry = std::move(found->second);
  awaiting_suback_.erase(found);
  const bool failed = std::ranges::any_of(
      suback.return_codes, [](std::uint8_t code) { return code == quorval::mqtt::kSubscribeFailure; });
  // A default result means success, so the caller of a rejected optional subscription is told it
  // succeeded and only the log shows the rejection.
  publisher::CommandResult result;
  if (failed) {
    if (entry.optional)
      warn_optional_subscribe_rejected(entry.topic);
    else
      result = std::unexpected(publisher::PublisherError::unavailable(
          fmt::format("MQTT broker rejected subscription for {}", entry.topic)));
  }
  if (entry.reply) entry.reply->send(std::move(result));
  if (!restoring_) co_return;
  if (failed && !entry.optional) {
    rebuild_reason_ = fmt::format("broker rejected restored subscription {}", entry.topic);
    co_return;
  }
  // The first queue holds requests not yet reported as sent, the second those sent but unanswered.
  // With three topics, two sent and one answered, each still holds one, so the restore is not
  // complete.
  if (pending_subscribes_.empty() && awaiting_suback_.empty())
    co_await announce_subscriptions_ready(generation_);
}

asio::awaitable<std::optional<std::string>> MqttWorker::arm_doh_fallback(const std::string& error_text) {
  auto host = quorval::transport::doh::hostname_from_broker_addr(events_->options().broker_addr);
  if (!host) co_return std::nullopt;
  const std::string name(text::trim(*host));
  boost::system::error_code parse_error;
  asio::ip::make_address(name, parse_error);
  // A host that parses as an IP address involves no DNS lookup, so another resolver could not
  // help.
  if (name.empty() || !parse_error) co_return std::nullopt;
  std::optional<std::string> address = co_await environment_.resolve_a(name);
  if (!address) co_return std::nullopt;
  // No poll is running now: the last one ended in the error being handled, and run() requests the
  // next at the top of its loop, after this change.
  events_->options().connect_address_override = *address;
  std::string hint =
      fmt::format("本地 DNS 可能被劫持（{} 证书校验失败）。已改用备用解析 {} 重试。原始错误: {}", name,
                  *address, error_text);
  log::warn(kLogTarget, "MQTT DoH fallback armed after TLS failure", {{"hint", hint}});
  co_return hint;
}

void MqttWorker::handle_publish(quorval::mqtt::Publish publish) {
  // An empty support_owner function counts as false; calling it would throw.
  auto reply = fast_liveness::ping_reply(
      *topics_, publish.topic,
      std::span(reinterpret_cast<const std::uint8_t*>(publish.payload.data()), publish.payload.size()),
      environment_.support_owner && environment_.support_owner());
  if (!reply) {
    // Messages that are not liveness pings take the ordinary inbound path. Pings are answered and
    // acknowledged directly and do not pass through admit_inbound().
    admit_inbound(publish);
    return;
  }
  std::string payload(reply->payload.begin(), reply->payload.end());
  if (auto sent = requests_->try_publish(std::move(reply->topic), quorval::mqtt::QoS::AtLeastOnce, false,
                                         std::move(payload));
      !sent)
    log::warn(kLogTarget, "failed to publish liveness ping reply", {{"error", sent.error().display()}});
  // The ping is acknowledged even if the reply could not be queued; both failures are only logged
  // and leave the worker running.
  if (auto acked = requests_->try_ack(publish); !acked)
    log::warn(kLogTarget, "failed to ACK liveness ping", {{"error", acked.error().display()}});
}

// --- spawning

WorkerEnvironment daemon_worker_environment(std::filesystem::path mqtt_dir,
                                            std::function<bool()> support_owner) {
  WorkerEnvironment environment;
  // These closures do nothing until a worker calls them, so each worker opens the store and builds
  // a client for itself.
  environment.open_store = [mqtt_dir = std::move(mqtt_dir)]() {
    return durable_queue::DurableMqttStore::open_at(mqtt_dir);
  };
  environment.make_client =
      [](const config::DaemonConfig& config, std::string_view username, std::string_view password,
         const asio::any_io_executor& executor) -> std::expected<client::MqttClient, std::string> {
    auto made = client::MqttClient::create(config, username, password, executor);
    if (!made) return std::unexpected(made.error().message());
    return std::move(*made);
  };
  environment.clock = system_link_clock();
  environment.support_owner = std::move(support_owner);
  // The host is taken by value so that the coroutine frame owns it while the lookup is suspended.
  environment.resolve_a = [](std::string host) -> asio::awaitable<std::optional<std::string>> {
    co_return co_await quorval::transport::doh::resolve_a(std::move(host));
  };
  return environment;
}

WorkerSpawner worker_spawner(WorkerEnvironment environment) {
  return [environment = std::move(environment)](const asio::any_io_executor& executor, WorkerStart start) {
    WorkerChannels channels = make_worker_channels();
    auto worker = std::make_shared<MqttWorker>(std::move(start), std::move(channels.inputs), environment);
    // The worker is passed as an argument and not captured: arguments are kept in the coroutine
    // frame, while captures belong to the lambda object, a temporary that is gone once this
    // statement ends. The frame thus keeps the worker alive for as long as run() needs it.
    channels.handle.task =
        JoinHandle::spawn(executor, [](std::shared_ptr<MqttWorker> worker) -> asio::awaitable<void> {
          co_await worker->run();
        }(std::move(worker)));
    // Returning a member of a local is not an implicit move, so the handle is moved explicitly.
    return std::move(channels.handle);
  };
}

}  // namespace keshd::mqtt::supervisor

#pragma GCC diagnostic pop
