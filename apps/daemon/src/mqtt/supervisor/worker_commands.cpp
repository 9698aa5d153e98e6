// Commands from the publisher and the durable outbox of one worker.

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/log.hpp"
#include "mqtt/subscriber/incoming.hpp"
#include "mqtt/supervisor/worker_state.hpp"

namespace keshd::mqtt::supervisor {

namespace {

// Carries publisher commands to the MQTT client and sees durable publications through to their
// acknowledgement. A publication above at-most-once is written to the store's outbox, then waits
// in `pending_publishes_` until `flush_pending` hands it over, tagged with its outbox id. The id
// then moves from `submitted_ids_` to `inflight_` once the client reports a packet id, and the
// acknowledgement removes the item from the store. `requeue_publish_attempts` returns unfinished
// ids to the queue, and the `fail_` methods answer callers that are still waiting.
constexpr std::string_view kLogTarget = "keshd::mqtt::supervisor";

using publisher::PublisherError;

quorval::mqtt::QoS qos_of(durable_queue::StoredDelivery delivery) {
  switch (delivery) {
    case durable_queue::StoredDelivery::AtMostOnce:
      return quorval::mqtt::QoS::AtMostOnce;
    case durable_queue::StoredDelivery::AtLeastOnce:
      return quorval::mqtt::QoS::AtLeastOnce;
    case durable_queue::StoredDelivery::ExactlyOnce:
      return quorval::mqtt::QoS::ExactlyOnce;
  }
  return quorval::mqtt::QoS::AtLeastOnce;
}

// Anything but exactly-once is stored as at-least-once. `accept_command` deals with at-most-once
// before it gets here, so no transient publication is upgraded.
durable_queue::StoredDelivery delivery_of(quorval::mqtt::QoS qos) {
  return qos == quorval::mqtt::QoS::ExactlyOnce ? durable_queue::StoredDelivery::ExactlyOnce
                                                : durable_queue::StoredDelivery::AtLeastOnce;
}

void answer(publisher::ReplySender& reply, publisher::CommandResult result) {
  reply.send(std::move(result));
}

publisher::CommandResult unavailable(std::string text) {
  return std::unexpected(PublisherError::unavailable(std::move(text)));
}

// Why the client could never send this publication, or none. Such an item
// must not enter the outbox: it would stay there for good, handed to the
// client again after every connection.
std::optional<std::string> unsendable(const std::string& topic, const std::string& payload) {
  // `+` and `#` are wildcards, valid only in subscription filters, and MQTT encodes the topic
  // length in two bytes, hence 65535.
  if (topic.empty() || topic.find_first_of("+#") != std::string::npos || topic.size() > 65535)
    return fmt::format("MQTT publish topic cannot be sent: {}", topic);
  // Fixed header, then topic length, topic, packet id and payload.
  const std::size_t remaining = 2 + topic.size() + 2 + payload.size();
  std::size_t length_bytes = 1;
  // The length field holds seven bits per byte. A 10-byte topic with a 200-byte payload leaves 214
  // bytes, which need two length bytes, so the packet is 1 + 2 + 214 = 217 bytes.
  for (std::size_t rest = remaining >> 7; rest > 0; rest >>= 7)
    ++length_bytes;
  const std::size_t packet = 1 + length_bytes + remaining;
  if (packet > client::kMaxPacketBytes)
    return fmt::format("MQTT publish of {} bytes exceeds the limit of {} bytes", packet,
                       client::kMaxPacketBytes);
  return std::nullopt;
}

publisher::CommandResult refused(const quorval::mqtt::ClientError& error) {
  return std::unexpected(PublisherError::mqtt(error.display()));
}

}  // namespace

void MqttWorker::accept_command(publisher::MqttCommand command) {
  if (auto* publish = std::get_if<publisher::Publish>(&command)) {
    if (publish->qos == quorval::mqtt::QoS::AtMostOnce) {
      if (!connected_) {
        answer(publish->reply, unavailable("MQTT transport is offline; transient publish was dropped"));
        return;
      }
      auto queued = requests_->try_publish(std::move(publish->topic), quorval::mqtt::QoS::AtMostOnce,
                                           publish->retain, std::move(publish->payload));
      // Success here means only that the client's queue took the publication; nothing is kept to
      // send it again.
      answer(publish->reply, queued ? publisher::CommandResult{} : refused(queued.error()));
      return;
    }
    if (auto reason = unsendable(publish->topic, publish->payload)) {
      answer(publish->reply, unavailable(std::move(*reason)));
      return;
    }
    const std::uint64_t incoming = publish->topic.size() + publish->payload.size();
    // Both limits hold at once: the number of items and the bytes of topic plus payload. An item
    // that brings the total to exactly `kQueueMaxBytes` still fits.
    if (store_->outbox().size() >= kOutboxCapacity || store_->outbox_bytes() + incoming > kQueueMaxBytes) {
      answer(publish->reply, unavailable("MQTT durable outbox is full"));
      log::warn(
          kLogTarget, "MQTT durable outbox is full",
          {{"capacity", std::to_string(kOutboxCapacity)}, {"max_bytes", std::to_string(kQueueMaxBytes)}});
      return;
    }
    // The frame exists only to derive the message id. It takes copies because the item below needs
    // topic and payload too.
    quorval::transport::IncomingFrame frame{
        publish->topic, std::vector<std::uint8_t>(publish->payload.begin(), publish->payload.end()), false};
    durable_queue::DurablePublish item{publish->topic, publish->payload, publish->retain,
                                       delivery_of(publish->qos), subscriber::stable_message_id(frame)};
    auto id = store_->enqueue_publish(item);
    if (!id) {
      answer(publish->reply,
             unavailable(fmt::format("could not persist MQTT publish: {}", id.error().message)));
      return;
    }
    // The caller is answered once the item is persisted, not when the broker has it, so the
    // pending entry below carries no reply.
    answer(publish->reply, {});
    auto stored = store_->outbox().values().find(*id);
    if (stored != store_->outbox().values().end()) item = stored->second;
    pending_publishes_.push_back(PendingPublish{*id, std::move(item), std::nullopt});
    return;
  }
  if (auto* subscribe = std::get_if<publisher::Subscribe>(&command)) {
    // Recorded before the connection check, because offline this entry is all that remains of the
    // command. A repeated topic replaces the earlier options.
    tracked_.insert_or_assign(subscribe->topic, TrackedSubscription{subscribe->optional, subscribe->qos});
    if (!connected_) {
      answer(subscribe->reply, {});
      return;
    }
    auto queued = requests_->try_subscribe(subscribe->topic, subscribe->qos);
    if (queued) {
      // The reply moves along with the entry, so the caller stays unanswered for now; if the link
      // ends first, `fail_pending_subscriptions` answers it.
      pending_subscribes_.push_back(
          PendingSubscribe{std::move(subscribe->reply), std::move(subscribe->topic), subscribe->optional});
    } else if (subscribe->optional) {
      warn_optional_subscribe_rejected(subscribe->topic);
      answer(subscribe->reply, {});
    } else {
      answer(subscribe->reply, refused(queued.error()));
    }
    return;
  }
  auto& unsubscribe = std::get<publisher::Unsubscribe>(command);
  // Must come before the topic is moved into the request below.
  tracked_.erase(unsubscribe.topic);
  if (!connected_) {
    answer(unsubscribe.reply, {});
    return;
  }
  auto queued = requests_->try_unsubscribe(std::move(unsubscribe.topic));
  answer(unsubscribe.reply, queued ? publisher::CommandResult{} : refused(queued.error()));
}

void MqttWorker::flush_pending() {
  // Handed-over publications beyond the client's in-flight window wait in its
  // request queue; bounding them keeps room there for the acknowledgements
  // of received publications.
  for (std::size_t handed = 0; handed < kFlushPerTurn && !pending_publishes_.empty() &&
                               submitted_ids_.size() < kHandedPublishesMax;
       ++handed) {
    PendingPublish& front = pending_publishes_.front();
    auto queued = requests_->try_publish(front.publish.topic, qos_of(front.publish.delivery),
                                         front.publish.retain, front.publish.payload, front.id);
    // The refused item stays at the front, so order is kept and a later call tries it again. That
    // is why topic and payload are not moved out above.
    if (!queued) {
      log::debug(kLogTarget, "MQTT client queue rejected durable outbox item; retrying",
                 {{"error", queued.error().display()}});
      return;
    }
    // `front` refers into the queue, so its id has to be read before the pop.
    submitted_ids_.insert(front.id);
    pending_publishes_.pop_front();
  }
}

void MqttWorker::on_outgoing_publish(const quorval::mqtt::Outgoing& outgoing) {
  // Only publishes this worker handed over from the outbox carry an outbox
  // id; transient publishes and ping replies never touch the outbox.
  if (!outgoing.tag) return;
  const std::uint64_t id = *outgoing.tag;
  // An id that was not handed over, or was already reported once, is ignored.
  if (submitted_ids_.erase(id) == 0) return;
  // Packet id 0 means at-most-once: no acknowledgement will follow, so the item is finished as
  // soon as it is sent.
  if (outgoing.pkid == 0) {
    ack_publish(id);
    return;
  }
  inflight_.insert_or_assign(outgoing.pkid, id);
}

void MqttWorker::on_publish_acknowledged(std::uint16_t pkid) {
  auto found = inflight_.find(pkid);
  if (found == inflight_.end()) return;
  const std::uint64_t id = found->second;
  inflight_.erase(found);
  ack_publish(id);
}

// Both callers have already dropped the id from their tracking, so a failure is logged and the
// item is not queued again here.
void MqttWorker::ack_publish(std::uint64_t id) {
  if (auto acked = store_->ack_publish(id); !acked)
    log::warn(kLogTarget, "failed to ACK durable MQTT outbox item",
              {{"error", acked.error().message}, {"id", std::to_string(id)}});
}

// Puts handed-over but unacknowledged items back ahead of those still waiting, in id order. With 7
// and 8 submitted, 5 in flight and 9 pending, the sorted ids are pushed to the front as 8, 7, 5,
// giving 5, 7, 8, 9. Ids no longer in the outbox are skipped.
void MqttWorker::requeue_publish_attempts() {
  std::vector<std::uint64_t> ids(submitted_ids_.begin(), submitted_ids_.end());
  for (const auto& [pkid, id] : inflight_)
    ids.push_back(id);
  submitted_ids_.clear();
  inflight_.clear();
  std::ranges::sort(ids);
  const auto& outbox = store_->outbox().values();
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    auto stored = outbox.find(*it);
    if (stored == outbox.end()) continue;
    pending_publishes_.push_front(PendingPublish{*it, stored->second, std::nullopt});
  }
}

// Empties only the queue in memory; the outbox keeps its items.
void MqttWorker::fail_pending_publishes(const std::string& reason) {
  for (auto& pending : pending_publishes_)
    if (pending.reply) answer(*pending.reply, unavailable(reason));
  pending_publishes_.clear();
}

void MqttWorker::fail_queued_commands(const std::string& reason) {
  for (;;) {
    auto command = inputs_.commands.try_receive();
    if (!command) return;
    // Compiles only while every command type has a `reply` member.
    std::visit([&](auto& each) { answer(each.reply, unavailable(reason)); }, *command);
  }
}

// Covers subscriptions not yet given a packet id as well as those awaiting their SUBACK. Optional
// ones get the error too, while `tracked_` is left as it is.
void MqttWorker::fail_pending_subscriptions(const std::string& reason) {
  const std::string text = fmt::format("MQTT subscription interrupted: {}", reason);
  for (auto& pending : pending_subscribes_)
    if (pending.reply) answer(*pending.reply, unavailable(text));
  for (auto& [pkid, pending] : awaiting_suback_)
    if (pending.reply) answer(*pending.reply, unavailable(text));
  pending_subscribes_.clear();
  awaiting_suback_.clear();
}

}  // namespace keshd::mqtt::supervisor
