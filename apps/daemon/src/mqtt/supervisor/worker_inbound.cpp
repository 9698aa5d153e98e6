// Received publications of one worker: the durable inbox, the hand-over to
// the daemon server, its verdicts and the retry schedule.
//
// A store failure ends the worker with a "durable_store:" reason, which
// fences the link, unless the store was only short of resources (no free
// descriptor, a full disk): then the publication or verdict stays in memory,
// unacknowledged, and is written after a back-off.

#include <fmt/format.h>

#include <vector>

#include "core/log.hpp"
#include "mqtt/subscriber/incoming.hpp"
#include "mqtt/supervisor/worker_state.hpp"

namespace keshd::mqtt::supervisor {

namespace {

constexpr std::string_view kLogTarget = "keshd::mqtt::supervisor";

}  // namespace

void MqttWorker::admit_inbound(const quorval::mqtt::Publish& publish) {
  if (!subscriber::parse_incoming(publish)) {
    // It can never be processed. Acknowledging it frees the broker's
    // delivery slot; an unacknowledged one would hold it until the
    // connection ends, and enough of them stall every delivery.
    if (auto acked = requests_->try_ack(publish); !acked)
      repeated_.warn(kLogTarget, "failed to ACK dropped MQTT inbound", {{"error", acked.error().display()}},
                     environment_.clock->monotonic_now());
    return;
  }
  // While the store is short of resources, behind what waits for it, in
  // arrival order.
  if (!unstored_.empty() || store_retry_.next_attempt()) {
    if (unstored_.size() < kUnstoredCapacity) {
      unstored_.push_back(UnstoredPublish{publish});
      return;
    }
    // As with a full inbox, the broker keeps it for a later connection.
    repeated_.warn(kLogTarget, "too many MQTT inbounds wait for the durable store; withholding broker ACK",
                   {{"capacity", std::to_string(kUnstoredCapacity)}}, environment_.clock->monotonic_now());
    withheld_acks_ = true;
    return;
  }
  if (!store_inbound(publish)) unstored_.push_back(UnstoredPublish{publish});
}

bool MqttWorker::store_inbound(const quorval::mqtt::Publish& publish, bool acknowledge) {
  const auto now = environment_.clock->monotonic_now();
  quorval::transport::IncomingFrame frame{
      publish.topic, std::vector<std::uint8_t>(publish.payload.begin(), publish.payload.end()),
      publish.retain};
  if (!store_->inbox_has_room(publish.topic.size() + publish.payload.size())) {
    repeated_.warn(kLogTarget, "durable MQTT inbox is full; withholding broker ACK until business ACK",
                   {{"capacity", std::to_string(durable_queue::kInboxCapacity)},
                    {"max_bytes", std::to_string(durable_queue::kInboxMaxBytes)}},
                   now);
    withheld_acks_ = true;
    return true;
  }
  std::optional<std::string> message_id = subscriber::stable_message_id(frame);
  const std::uint64_t next_id = store_->inbox().next_id();
  auto admitted = store_->enqueue_inbound(frame, std::move(message_id));
  std::uint64_t id = 0;
  if (admitted) {
    if (!*admitted) {
      if (!acknowledge) return true;
      if (auto acked = requests_->try_ack(publish); !acked)
        repeated_.warn(kLogTarget, "failed to ACK deduplicated MQTT inbound",
                       {{"error", acked.error().display()}}, now);
      return true;
    }
    id = **admitted;
  } else if (!durable_queue::is_resource_shortage(admitted.error())) {
    log::error(kLogTarget, "failed to append MQTT inbound to durable inbox",
               {{"error", admitted.error().message}});
    rebuild_reason_ = fmt::format("durable_store:inbound_persistence_failed: {}", admitted.error().message);
    return true;
  } else if (store_->inbox().next_id() != next_id) {
    // Only its dedup key failed: the item is in the inbox, which the key
    // is rebuilt from when the store next opens.
    id = next_id;
  } else {
    note_store_shortage("failed to append MQTT inbound to durable inbox", admitted.error(), std::nullopt);
    return false;
  }
  staging_.push_back(MqttInbound{id, publish.topic, publish.payload, publish.retain});
  if (!acknowledge) return true;
  if (auto acked = requests_->try_ack(publish); !acked)
    repeated_.warn(kLogTarget, "failed to ACK durably stored MQTT inbound",
                   {{"error", acked.error().display()}}, now);
  return true;
}

void MqttWorker::flush_inbound() {
  while (!staging_.empty()) {
    auto offered = start_.inbound.try_send(std::move(staging_.front()));
    staging_.pop_front();
    if (offered) continue;
    if (offered.error().reason == core::sync::TrySendError::Full)
      staging_.push_front(std::move(offered.error().value));
    // Closed: the item stays in the inbox; a later worker hands it on.
    return;
  }
}

void MqttWorker::flush_due_inbound_retries() {
  const auto now = environment_.clock->monotonic_now();
  std::vector<std::uint64_t> due;
  for (const auto& [id, at] : retry_at_)
    if (at <= now) due.push_back(id);
  const auto& inbox = store_->inbox().values();
  for (const std::uint64_t id : due) {
    retry_at_.erase(id);
    auto stored = inbox.find(id);
    if (stored == inbox.end()) continue;
    if (staging_.size() < kStagingCapacity) {
      staging_.push_back(
          MqttInbound{id, stored->second.topic, stored->second.payload, stored->second.retained});
      continue;
    }
    log::warn(kLogTarget, "MQTT inbound staging is full; durable item will replay after restart",
              {{"capacity", std::to_string(kStagingCapacity)}, {"id", std::to_string(id)}});
    retry_at_[id] = now + std::chrono::seconds(30);
  }
}

std::optional<std::string> MqttWorker::handle_inbound_disposition(std::uint64_t id,
                                                                  const MqttInboundDisposition& verdict) {
  if (std::holds_alternative<disposition::RetryLater>(verdict)) {
    std::uint32_t& attempts = retry_attempts_[id];
    if (attempts != std::numeric_limits<std::uint32_t>::max()) ++attempts;
    const auto delay = inbound_retry_delay(attempts);
    retry_at_.try_emplace(id, environment_.clock->monotonic_now() + delay);
    log::debug(kLogTarget, "scheduled durable MQTT inbound retry",
               {{"id", std::to_string(id)},
                {"retry_attempt", std::to_string(attempts)},
                {"delay_ms", std::to_string(std::chrono::milliseconds(delay).count())}});
    return std::nullopt;
  }
  retry_attempts_.erase(id);
  retry_at_.erase(id);
  if (store_retry_.next_attempt()) {
    // The store is short of resources: the verdict waits with the rest.
    unsettled_.insert_or_assign(id, verdict);
    return std::nullopt;
  }
  return settle_inbound(id, verdict);
}

std::optional<std::string> MqttWorker::settle_inbound(std::uint64_t id,
                                                      const MqttInboundDisposition& verdict) {
  const auto* dead = std::get_if<disposition::DeadLetter>(&verdict);
  auto settled = dead != nullptr ? store_->dead_letter_inbound(id, dead->reason) : store_->ack_inbound(id);
  if (settled) {
    unsettled_.erase(id);
    reconnect_when_inbox_drained();
    return std::nullopt;
  }
  const std::string_view message = dead != nullptr ? "failed to move durable MQTT inbox item to dead letter"
                                                   : "failed to ACK durable MQTT inbox item";
  if (durable_queue::is_resource_shortage(settled.error())) {
    // A later verdict for the id replaces this one.
    unsettled_.insert_or_assign(id, verdict);
    note_store_shortage(message, settled.error(), id);
    return std::nullopt;
  }
  log::error(kLogTarget, message, {{"error", settled.error().message}, {"id", std::to_string(id)}});
  return dead != nullptr ? "durable_store:dead_letter_failed" : "durable_store:inbox_ack_failed";
}

void MqttWorker::retry_store_work() {
  const auto verdicts = unsettled_;
  for (const auto& [id, verdict] : verdicts) {
    if (auto failure = settle_inbound(id, verdict)) {
      set_end(std::move(*failure));
      return;
    }
    if (unsettled_.contains(id)) return;  // still short: the back-off grew
  }
  while (!unstored_.empty() && !rebuild_reason_) {
    if (!store_inbound(unstored_.front().publish, unstored_.front().acknowledge)) return;
    unstored_.pop_front();
  }
  // Done, or failed for good and ending at the next tick: nothing to retry.
  store_retry_.cleared();
  reconnect_when_inbox_drained();
}

void MqttWorker::note_store_shortage(std::string_view message, const durable_queue::Error& error,
                                     std::optional<std::uint64_t> id) {
  const auto now = environment_.clock->monotonic_now();
  store_retry_.failed(now);
  const std::string retry_ms = std::to_string(store_retry_.delay().count());
  if (id)
    repeated_.warn(kLogTarget, message,
                   {{"error", error.message}, {"id", std::to_string(*id)}, {"retry_ms", retry_ms}}, now);
  else
    repeated_.warn(kLogTarget, message, {{"error", error.message}, {"retry_ms", retry_ms}}, now);
}

void MqttWorker::reconnect_when_inbox_drained() {
  if (!withheld_acks_ || !connected_ || !unstored_.empty() || !store_->inbox_has_room(0)) return;
  // Publications refused while the inbox was full still hold the broker's
  // delivery slots of this connection; a fresh connection frees them, or
  // the link would stay stalled once the slots run out.
  if (auto sent = requests_->try_disconnect(); !sent) return;
  withheld_acks_ = false;
  log::info(kLogTarget, "durable MQTT inbox has room again; reconnecting to free withheld deliveries",
            {{"generation", std::to_string(generation_)}});
}

}  // namespace keshd::mqtt::supervisor
