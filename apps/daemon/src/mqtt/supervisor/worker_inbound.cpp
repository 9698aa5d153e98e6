// Received publications of one worker: the durable inbox, the hand-over to
// the daemon server, its verdicts and the retry schedule.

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
  auto classified = subscriber::parse_incoming(publish);
  if (!classified) {
    // It can never be processed. Acknowledging it frees the broker's
    // delivery slot; an unacknowledged one would hold it until the
    // connection ends, and enough of them stall every delivery.
    if (auto acked = requests_->try_ack(publish); !acked)
      log::warn(kLogTarget, "failed to ACK dropped MQTT inbound", {{"error", acked.error().display()}});
    return;
  }
  quorval::transport::IncomingFrame frame{
      publish.topic, std::vector<std::uint8_t>(publish.payload.begin(), publish.payload.end()),
      publish.retain};
  if (!store_->inbox_has_room(publish.topic.size() + publish.payload.size())) {
    log::warn(kLogTarget, "durable MQTT inbox is full; withholding broker ACK until business ACK",
              {{"capacity", std::to_string(durable_queue::kInboxCapacity)},
               {"max_bytes", std::to_string(durable_queue::kInboxMaxBytes)}});
    withheld_acks_ = true;
    return;
  }
  std::optional<std::string> message_id = subscriber::stable_message_id(frame);
  auto admitted = store_->enqueue_inbound(frame, std::move(message_id));
  if (!admitted) {
    log::error(kLogTarget, "failed to append MQTT inbound to durable inbox",
               {{"error", admitted.error().message}});
    rebuild_reason_ = fmt::format("durable_store:inbound_persistence_failed: {}", admitted.error().message);
    return;
  }
  if (!*admitted) {
    if (auto acked = requests_->try_ack(publish); !acked)
      log::warn(kLogTarget, "failed to ACK deduplicated MQTT inbound", {{"error", acked.error().display()}});
    return;
  }
  staging_.push_back(MqttInbound{**admitted, publish.topic, publish.payload, publish.retain});
  if (auto acked = requests_->try_ack(publish); !acked)
    log::warn(kLogTarget, "failed to ACK durably stored MQTT inbound", {{"error", acked.error().display()}});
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
  if (const auto* dead = std::get_if<disposition::DeadLetter>(&verdict)) {
    if (auto moved = store_->dead_letter_inbound(id, dead->reason); !moved) {
      log::error(kLogTarget, "failed to move durable MQTT inbox item to dead letter",
                 {{"error", moved.error().message}, {"id", std::to_string(id)}});
      return "durable_store:dead_letter_failed";
    }
  } else if (auto acked = store_->ack_inbound(id); !acked) {
    log::error(kLogTarget, "failed to ACK durable MQTT inbox item",
               {{"error", acked.error().message}, {"id", std::to_string(id)}});
    return "durable_store:inbox_ack_failed";
  }
  reconnect_when_inbox_drained();
  return std::nullopt;
}

void MqttWorker::reconnect_when_inbox_drained() {
  if (!withheld_acks_ || !connected_ || !store_->inbox_has_room(0)) return;
  // Publications refused while the inbox was full still hold the broker's
  // delivery slots of this connection; a fresh connection frees them, or
  // the link would stay stalled once the slots run out.
  if (auto sent = requests_->try_disconnect(); !sent) return;
  withheld_acks_ = false;
  log::info(kLogTarget, "durable MQTT inbox has room again; reconnecting to free withheld deliveries",
            {{"generation", std::to_string(generation_)}});
}

}  // namespace keshd::mqtt::supervisor
