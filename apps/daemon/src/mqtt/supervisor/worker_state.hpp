#pragma once

// The state of one MQTT worker generation and the steps that change it.
// One coroutine owns all of it; nothing here takes a lock. The steps are
// split by concern: worker.cpp (the loop, connections, subscriptions, pings),
// worker_commands.cpp (commands and the outbox), worker_inbound.cpp
// (received publications, verdicts and retries).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/log_limiter.hpp"
#include "mqtt/client/mqtt_client.hpp"
#include "mqtt/durable_queue/store.hpp"
#include "mqtt/supervisor/event_poller.hpp"
#include "mqtt/supervisor/store_retry.hpp"
#include "mqtt/supervisor/worker.hpp"

namespace keshd::mqtt::supervisor {

// Worker limits.
inline constexpr std::size_t kOutboxCapacity = 4096;
// Outbox items handed to the client and not yet written. Beyond the
// client's in-flight window they wait in its request queue, which must keep
// room for the acknowledgement of every item the inbox can hold.
inline constexpr std::size_t kHandedPublishesMax = 256;
// Room in the request queue for what is neither: subscriptions, transient
// publishes, liveness replies, the disconnect.
inline constexpr std::size_t kOtherRequestsRoom = 1024;
static_assert(client::kRequestCapacity >=
                  durable_queue::kInboxCapacity + kHandedPublishesMax + kOtherRequestsRoom,
              "the client's request queue must hold an acknowledgement for every inbox item");
// Received publications kept in memory while the store is short of
// resources; more are refused unacknowledged, as when the inbox is full.
inline constexpr std::size_t kUnstoredCapacity = 1024;
// Repeated warnings (one per refused publication or failed retry) go out at
// most this often, each with the count held back.
inline constexpr auto kRepeatedWarningInterval = std::chrono::seconds(10);
inline constexpr std::uint64_t kQueueMaxBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kFlushPerTurn = 64;
inline constexpr std::size_t kStagingCapacity = 4096;
inline constexpr auto kTick = std::chrono::seconds(1);
inline constexpr auto kOfflineLimit = std::chrono::seconds(30);

struct PendingSubscribe {
  std::optional<publisher::ReplySender> reply;  // none for a restored subscription
  std::string topic;
  bool optional = false;
};

// A received publication the store was too short of resources to take.
struct UnstoredPublish {
  quorval::mqtt::Publish publish;
  // Cleared when its connection ends: a PUBACK sent on a later connection
  // would name the packet id of another delivery.
  bool acknowledge = true;
};

struct PendingPublish {
  std::uint64_t id = 0;
  durable_queue::DurablePublish publish;
  std::optional<publisher::ReplySender> reply;
};

class MqttWorker {
 public:
  MqttWorker(WorkerStart start, WorkerInputs inputs, WorkerEnvironment environment);

  boost::asio::awaitable<void> run();

 private:
  // --- the loop and connections (worker.cpp)
  // Why the worker cannot start, or none.
  std::optional<std::string> open(const boost::asio::any_io_executor& executor);
  void beat();
  boost::asio::awaitable<void> wait_for_any(const std::shared_ptr<core::sync::Wakeup>& bell);
  // Each returns true when it handled something; `end` is set when the
  // worker must end.
  bool take_stop();
  bool take_command();
  boost::asio::awaitable<bool> take_control();
  bool take_disposition();
  bool take_tick();
  bool take_store_retry();
  boost::asio::awaitable<bool> take_client_event();
  boost::asio::awaitable<void> handle_poll_error(const quorval::mqtt::ConnectionError& error);
  // Points the client at the DNS-over-HTTPS address of the broker host after
  // a certificate failure; the hint that replaces the error text, or none.
  boost::asio::awaitable<std::optional<std::string>> arm_doh_fallback(const std::string& error_text);
  boost::asio::awaitable<void> handle_connack();
  boost::asio::awaitable<void> handle_suback(const quorval::mqtt::SubAck& suback);
  void handle_publish(quorval::mqtt::Publish publish);
  boost::asio::awaitable<void> announce_subscriptions_ready(std::uint64_t generation);
  boost::asio::awaitable<void> send_event(WorkerEvent event);
  void set_end(std::string reason);
  boost::asio::awaitable<void> finish();

  // --- commands and the outbox (worker_commands.cpp)
  void accept_command(publisher::MqttCommand command);
  void flush_pending();
  void on_outgoing_publish(const quorval::mqtt::Outgoing& outgoing);
  void on_publish_acknowledged(std::uint16_t pkid);
  void ack_publish(std::uint64_t id);
  void requeue_publish_attempts();
  void fail_pending_publishes(const std::string& reason);
  void fail_queued_commands(const std::string& reason);
  void fail_pending_subscriptions(const std::string& reason);

  // --- received publications (worker_inbound.cpp)
  void admit_inbound(const quorval::mqtt::Publish& publish);
  // False when the store was short of resources: the publication is neither
  // stored nor acknowledged yet and must be offered again. `acknowledge`
  // false stores it without telling the broker.
  bool store_inbound(const quorval::mqtt::Publish& publish, bool acknowledge = true);
  void flush_inbound();
  void flush_due_inbound_retries();
  // A failure text ends the worker.
  std::optional<std::string> handle_inbound_disposition(std::uint64_t id,
                                                        const MqttInboundDisposition& verdict);
  // Writes an Ack or DeadLetter verdict; one the store was too short of
  // resources for waits in `unsettled_`. A failure text ends the worker.
  std::optional<std::string> settle_inbound(std::uint64_t id, const MqttInboundDisposition& verdict);
  // Tries again what the store was short of resources for: verdicts first
  // (they make room), then the publications in arrival order.
  void retry_store_work();
  void note_store_shortage(std::string_view message, const durable_queue::Error& error,
                           std::optional<std::uint64_t> id);
  void reconnect_when_inbox_drained();

  WorkerStart start_;
  WorkerInputs inputs_;
  WorkerEnvironment environment_;

  std::optional<durable_queue::DurableMqttStore> store_;
  std::optional<quorval::mqtt::RequestSender> requests_;
  std::shared_ptr<quorval::mqtt::EventLoop> events_;
  std::optional<client::Topics> topics_;
  std::optional<EventPoller> poller_;

  std::uint64_t generation_ = 0;
  bool connected_ = false;
  bool generation_ready_ = false;
  bool restoring_ = false;
  bool restore_announced_ = false;
  std::uint64_t poll_error_count_ = 0;
  std::uint64_t previous_poll_errors_ = 0;
  std::optional<Monotonic::time_point> offline_since_;
  std::optional<Monotonic::time_point> proactive_deadline_;
  Monotonic::time_point tick_deadline_{};
  TrackedSubscriptions tracked_;
  std::deque<PendingSubscribe> pending_subscribes_;
  std::map<std::uint16_t, PendingSubscribe> awaiting_suback_;

  // Outbox items: waiting in memory, handed to the client (packet id not yet
  // known), and written with a packet id awaiting the broker's answer. The
  // client names the outbox id of each publish it writes, so an item is
  // matched by its packet id and never by the order of writes.
  std::deque<PendingPublish> pending_publishes_;
  std::set<std::uint64_t> submitted_ids_;
  std::map<std::uint16_t, std::uint64_t> inflight_;

  std::deque<MqttInbound> staging_;
  std::map<std::uint64_t, std::uint32_t> retry_attempts_;
  std::map<std::uint64_t, Monotonic::time_point> retry_at_;
  // A publication went unacknowledged because the inbox was full: the broker
  // holds a delivery slot for it until the connection ends.
  bool withheld_acks_ = false;

  // Store work that failed for want of a resource, waiting for store_retry_:
  // received publications, neither stored nor acknowledged, in arrival
  // order; and verdicts not yet written, by inbox id.
  std::deque<UnstoredPublish> unstored_;
  std::map<std::uint64_t, MqttInboundDisposition> unsettled_;
  StoreRetry store_retry_;
  LogLimiter repeated_{kRepeatedWarningInterval};

  std::optional<std::string> rebuild_reason_;
  std::optional<std::string> end_reason_;
};

}  // namespace keshd::mqtt::supervisor
