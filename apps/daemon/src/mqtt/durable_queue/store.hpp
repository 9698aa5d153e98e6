#pragma once

// DurableMqttStore: the MQTT worker's memory on disk, four logs in one
// owner-only folder (the `mqtt` folder of the active team's state):
//   inbox.log        received publications the daemon has not finished with
//   outbox.log       publications not yet confirmed as sent
//   dead-letter.log  inbound publications given up on, with the reason
//   inbox-dedup.log  "<topic>:<message id>" of every pending inbox item that
//                    has a message id
// Every change is synced before it reports success. Opening repairs what a
// crash between two of the files left: an inbox item already moved to the
// dead letters is acknowledged, and the dedup keys are made to match the
// pending inbox items exactly.
//
// Items are named only by their store ids; which packet carries which outbox
// item is the worker's business. The store caps only the dead letters
// (1,024 items, 16 MiB); the inbox and outbox limits are the worker's, and
// inbox_has_room() answers them, also to tell when a full inbox has drained.
//
// One owner at a time (the worker of the current connection generation); no
// locks, and two stores must never be open on one folder.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/layout.hpp"
#include "mqtt/durable_queue/dedup.hpp"
#include "mqtt/durable_queue/error.hpp"
#include "mqtt/durable_queue/queue.hpp"
#include "mqtt/durable_queue/records.hpp"
#include "quorval/transport/incoming_frame.hpp"

namespace keshd::mqtt::durable_queue {

inline constexpr std::size_t kMaxDeadLetters = 1024;
// Sizes count topic, payload, message id and reason bytes, not JSON.
inline constexpr std::uint64_t kMaxDeadLetterBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxReasonBytes = 4096;

// The worker's inbox limits: a publication is admitted only while fewer
// than this many items are pending and the pending bytes (topic plus
// payload) stay within the byte limit with it.
inline constexpr std::size_t kInboxCapacity = 4096;
inline constexpr std::uint64_t kInboxMaxBytes = 64 * 1024 * 1024;

// The inbox limits for a publication of `incoming_bytes` (topic plus
// payload), given what is pending.
bool inbox_admits(std::size_t pending_items, std::uint64_t pending_bytes, std::uint64_t incoming_bytes);

// The reason as stored: at most 4,096 bytes, a longer one cut at a
// character boundary at or before byte 4,093 and ended with "...".
std::string cut_dead_letter_reason(std::string_view reason);

class DurableMqttStore {
 public:
  // The store in `<active team state>/mqtt`.
  static std::expected<DurableMqttStore, Error> open_default(const Layout& layout);
  // The store in `directory`, created owner-only when missing.
  static std::expected<DurableMqttStore, Error> open_at(const std::filesystem::path& directory);

  // The new inbox id, or none when a pending item already holds this topic
  // and message id (nothing is written then). A failure after the inbox
  // write leaves the publication admitted.
  std::expected<std::optional<std::uint64_t>, Error> enqueue_inbound(
      const quorval::transport::IncomingFrame& frame, std::optional<std::string> message_id);
  // The new outbox id; a publication without event id gets a fresh UUID.
  std::expected<std::uint64_t, Error> enqueue_publish(DurablePublish publish);

  // An id that is not pending is a success with no effect. A failure
  // leaves the item pending unless it came from the inbox's compaction.
  std::expected<void, Error> ack_inbound(std::uint64_t id);
  std::expected<void, Error> ack_publish(std::uint64_t id);
  // Moves a pending inbox item to the dead letters, evicting the oldest
  // ones to stay within the caps.
  std::expected<void, Error> dead_letter_inbound(std::uint64_t id, std::string_view reason);

  // Topic plus payload bytes over the pending items.
  std::uint64_t inbox_bytes() const;
  std::uint64_t outbox_bytes() const;
  // Whether a publication of `incoming_bytes` (topic plus payload) fits
  // within the inbox limits; inbox_has_room(0) tells that a full inbox has
  // drained enough to take anything again.
  bool inbox_has_room(std::uint64_t incoming_bytes) const;

  const DurableQueue<DurableInbound>& inbox() const { return inbox_; }
  const DurableQueue<DurablePublish>& outbox() const { return outbox_; }
  const DurableQueue<DurableDeadLetter>& dead_letters() const { return dead_letters_; }
  const DurableDedup& dedup() const { return dedup_; }

 private:
  DurableMqttStore(DurableQueue<DurableInbound> inbox, DurableQueue<DurablePublish> outbox,
                   DurableQueue<DurableDeadLetter> dead_letters, DurableDedup dedup)
      : inbox_(std::move(inbox)),
        outbox_(std::move(outbox)),
        dead_letters_(std::move(dead_letters)),
        dedup_(std::move(dedup)) {}

  bool already_dead_lettered(const DurableInbound& item) const;
  std::expected<void, Error> make_room_for_dead_letter(std::uint64_t incoming_bytes);

  DurableQueue<DurableInbound> inbox_;
  DurableQueue<DurablePublish> outbox_;
  DurableQueue<DurableDeadLetter> dead_letters_;
  DurableDedup dedup_;
};

}  // namespace keshd::mqtt::durable_queue
