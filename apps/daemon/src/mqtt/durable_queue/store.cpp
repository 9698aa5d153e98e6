/*
 * Keeps the MQTT inbox, outbox, dead letters and deduplication keys in step across their separate
 * logs. An inbound publication is written to the inbox first and then its key is recorded;
 * acknowledging it removes both, and giving up on it stores a dead letter before the
 * acknowledgement. That order means an interruption leaves something extra or missing that open_at
 * can put right from the inbox and dead letters. Size limits are computed from the items in
 * memory.
 */
#include "mqtt/durable_queue/store.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <set>
#include <utility>
#include <vector>

#include "config/home_tree.hpp"
#include "core/log.hpp"
#include "core/private_dir.hpp"

namespace keshd::mqtt::durable_queue {

namespace {

constexpr std::string_view kLogTarget = "keshd::mqtt::durable_queue";

std::uint64_t item_bytes(const DurableInbound& item) {
  return item.topic.size() + item.payload.size();
}

std::uint64_t item_bytes(const DurablePublish& item) {
  return item.topic.size() + item.payload.size();
}

// Counts the message id and reason too, unlike the other overloads, because this sum is held
// against the dead-letter byte cap.
std::uint64_t item_bytes(const DurableDeadLetter& item) {
  const auto& inbound = item.inbound;
  return inbound.topic.size() + inbound.payload.size() +
         (inbound.message_id ? inbound.message_id->size() : 0) + item.reason.size();
}

template <class T>
std::uint64_t total_bytes(const DurableQueue<T>& queue) {
  std::uint64_t total = 0;
  for (const auto& [id, item] : queue.values())
    total += item_bytes(item);
  return total;
}

// An item without a message id has no key and is therefore never treated as a duplicate.
std::optional<std::string> key_of(const DurableInbound& item) {
  if (!item.message_id) return std::nullopt;
  return dedup_key(item.topic, *item.message_id);
}

std::set<std::string> inbox_keys(const DurableQueue<DurableInbound>& inbox) {
  std::set<std::string> keys;
  for (const auto& [id, item] : inbox.values())
    if (auto key = key_of(item)) keys.insert(std::move(*key));
  return keys;
}

// The generator is kept per thread, so it is neither shared between threads nor built anew for
// every id.
std::string fresh_event_id() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// UTF-8 continuation bytes have the top bits 10. In the two-byte character C3 A9, A9 & C0 is 80
// and matches, while C3 & C0 is C0 and does not.
bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string cut_dead_letter_reason(std::string_view reason) {
  if (reason.size() <= kMaxReasonBytes) return std::string(reason);
  constexpr std::string_view kEllipsis = "...";
  std::size_t keep = kMaxReasonBytes - kEllipsis.size();
  // reason[keep] is the first byte dropped; if it is a continuation byte, the cut would split a
  // character. With a three-byte character at 4,092 to 4,094, keep goes from 4,093 to 4,092, and
  // the result has 4,092 + 3 = 4,095 bytes.
  while (keep > 0 && is_continuation_byte(reason[keep]))
    --keep;
  std::string cut(reason.substr(0, keep));
  cut += kEllipsis;
  return cut;
}

std::expected<DurableMqttStore, Error> DurableMqttStore::open_default(const Layout& layout) {
  return open_at(config::home_tree::active_state_dir(layout) / "mqtt");
}

std::expected<DurableMqttStore, Error> DurableMqttStore::open_at(const std::filesystem::path& directory) {
  if (std::error_code ec = private_dir::create(directory)) return std::unexpected(io_error(ec));
  const auto inbox_path = directory / "inbox.log";
  auto inbox = DurableQueue<DurableInbound>::open(inbox_path);
  if (!inbox) return std::unexpected(inbox.error());
  auto outbox = DurableQueue<DurablePublish>::open(directory / "outbox.log");
  if (!outbox) return std::unexpected(outbox.error());
  auto dead_letters = DurableQueue<DurableDeadLetter>::open(directory / "dead-letter.log");
  if (!dead_letters) return std::unexpected(dead_letters.error());

  // A crash between storing a dead letter and acknowledging its inbox item
  // leaves the item in both; finish the move.
  std::vector<std::uint64_t> moved;
  // The ids are gathered first because ack() erases from the map walked here.
  for (const auto& [id, item] : inbox->values())
    for (const auto& [dead_id, dead] : dead_letters->values())
      if (same_inbound(item, dead.inbound)) {
        moved.push_back(id);
        break;
      }
  for (const std::uint64_t id : moved)
    if (auto acked = inbox->ack(id); !acked) return std::unexpected(acked.error());
  // Reopened so that the inbox, like every part, starts counting appended
  // records from zero.
  if (!moved.empty()) {
    inbox = DurableQueue<DurableInbound>::open(inbox_path);
    if (!inbox) return std::unexpected(inbox.error());
  }

  auto dedup = DurableDedup::open(directory / "inbox-dedup.log");
  if (!dedup) return std::unexpected(dedup.error());
  // A crash between the inbox and the dedup log leaves a key missing or one
  // too many; the inbox is the truth.
  auto expected_keys = inbox_keys(*inbox);
  // Compared after the inbox repair, so keys of items just acknowledged go too. Matching sets
  // cause no write.
  if (expected_keys != dedup->keys())
    if (auto replaced = dedup->replace(std::move(expected_keys)); !replaced)
      return std::unexpected(replaced.error());

  return DurableMqttStore(std::move(*inbox), std::move(*outbox), std::move(*dead_letters), std::move(*dedup));
}

std::expected<std::optional<std::uint64_t>, Error> DurableMqttStore::enqueue_inbound(
    const quorval::transport::IncomingFrame& frame, std::optional<std::string> message_id) {
  std::optional<std::string> key;
  if (message_id) {
    key = dedup_key(frame.topic, *message_id);
    if (dedup_.contains(*key)) return std::optional<std::uint64_t>{};
    // Catches an item whose key could not be written: it stayed in the inbox though dedup_ doesn't
    // know it.
    for (const auto& [id, item] : inbox_.values())
      if (item.topic == frame.topic && item.message_id == message_id) return std::optional<std::uint64_t>{};
  }
  DurableInbound item{frame.topic, std::string(frame.payload.begin(), frame.payload.end()), frame.retained,
                      std::move(message_id)};
  // The inbox comes before the key. The other way round, a failed inbox write would leave a key
  // that refuses the publication when it is delivered again.
  auto id = inbox_.add(std::move(item));
  if (!id) return std::unexpected(id.error());
  if (key)
    if (auto inserted = dedup_.insert(*key); !inserted) return std::unexpected(inserted.error());
  return std::optional<std::uint64_t>(*id);
}

std::expected<std::uint64_t, Error> DurableMqttStore::enqueue_publish(DurablePublish publish) {
  // Set before the write, so the same id is stored with the item and is still there after a
  // reopen.
  if (!publish.event_id) publish.event_id = fresh_event_id();
  return outbox_.add(std::move(publish));
}

std::expected<void, Error> DurableMqttStore::ack_inbound(std::uint64_t id) {
  std::optional<std::string> key;
  // The key has to be taken now, since a successful ack erases the item it is built from.
  if (const auto it = inbox_.values().find(id); it != inbox_.values().end()) key = key_of(it->second);
  auto acked = inbox_.ack(id);
  // A failed compaction comes after the acknowledgement: the item is gone,
  // and its key must go too, or a later copy of the publication would be
  // taken for a duplicate of it until the next open.
  if (inbox_.values().contains(id) || !key) return acked;
  auto removed = dedup_.remove(*key);
  // The inbox error wins when both steps fail; a failed key removal is reported if the
  // acknowledgement itself went well.
  return acked ? removed : acked;
}

std::expected<void, Error> DurableMqttStore::ack_publish(std::uint64_t id) {
  return outbox_.ack(id);
}

bool DurableMqttStore::already_dead_lettered(const DurableInbound& item) const {
  for (const auto& [id, dead] : dead_letters_.values())
    if (same_inbound(item, dead.inbound)) return true;
  return false;
}

std::expected<void, Error> DurableMqttStore::dead_letter_inbound(std::uint64_t id, std::string_view reason) {
  const auto it = inbox_.values().find(id);
  if (it == inbox_.values().end()) return {};
  // Copies the item, as the inbox must keep its own until the letter is stored.
  DurableDeadLetter letter{it->second, cut_dead_letter_reason(reason)};
  // An earlier call may have stored the letter and then failed to acknowledge; a repeat just
  // finishes the move instead of storing it twice.
  if (already_dead_lettered(letter.inbound)) return ack_inbound(id);

  const std::uint64_t size = item_bytes(letter);
  // Such a letter would not fit even with no others stored, so it is dropped before
  // make_room_for_dead_letter could evict everything for it.
  if (size > kMaxDeadLetterBytes) {
    log::warn(kLogTarget, "dropping oversized MQTT dead-letter item after durable inbox admission",
              {{"id", std::to_string(id)},
               {"incoming_bytes", std::to_string(size)},
               {"max_bytes", std::to_string(kMaxDeadLetterBytes)}});
    return ack_inbound(id);
  }
  if (auto room = make_room_for_dead_letter(size); !room) return room;
  if (auto stored = dead_letters_.add(std::move(letter)); !stored) return std::unexpected(stored.error());
  return ack_inbound(id);
}

std::expected<void, Error> DurableMqttStore::make_room_for_dead_letter(std::uint64_t incoming_bytes) {
  // Evicts until one more letter fits: at 1,024 stored, one goes. With 15 MiB stored and 2 MiB
  // incoming, 17 MiB exceeds the cap and the lowest id, the oldest, is evicted. The loop ends
  // because a turn either removes an item or returns the error.
  while (!dead_letters_.values().empty() &&
         (dead_letters_.size() >= kMaxDeadLetters ||
          total_bytes(dead_letters_) + incoming_bytes > kMaxDeadLetterBytes)) {
    const std::uint64_t oldest = dead_letters_.values().begin()->first;
    auto evicted = dead_letters_.ack(oldest);
    // A failed rewrite after the acknowledgement still evicted the item.
    if (!dead_letters_.values().contains(oldest))
      log::warn(kLogTarget, "evicted oldest MQTT dead-letter item",
                {{"oldest_id", std::to_string(oldest)},
                 {"max_entries", std::to_string(kMaxDeadLetters)},
                 {"max_bytes", std::to_string(kMaxDeadLetterBytes)}});
    if (!evicted) return evicted;
  }
  return {};
}

std::uint64_t DurableMqttStore::inbox_bytes() const {
  return total_bytes(inbox_);
}

std::uint64_t DurableMqttStore::outbox_bytes() const {
  return total_bytes(outbox_);
}

bool inbox_admits(std::size_t pending_items, std::uint64_t pending_bytes, std::uint64_t incoming_bytes) {
  if (pending_items >= kInboxCapacity || pending_bytes >= kInboxMaxBytes) return false;
  // Subtracting can't wrap, since pending_bytes is below the limit here, whereas adding the two
  // could overflow. With 60 MiB pending, 4 MiB still fits and one byte more does not.
  return incoming_bytes <= kInboxMaxBytes - pending_bytes;
}

bool DurableMqttStore::inbox_has_room(std::uint64_t incoming_bytes) const {
  // The count first: it is free, and a full inbox needs no walk.
  if (inbox_.size() >= kInboxCapacity) return false;
  return inbox_admits(inbox_.size(), inbox_bytes(), incoming_bytes);
}

}  // namespace keshd::mqtt::durable_queue
