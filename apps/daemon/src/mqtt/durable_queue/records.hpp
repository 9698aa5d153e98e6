#pragma once

// The items the durable MQTT logs hold and the JSON form of one log line.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/durable_queue/error.hpp"

namespace keshd::mqtt::durable_queue {

// The largest payload the MQTT client accepts for one publication.
inline constexpr std::size_t kMaxPayloadBytes = 4 * 1024 * 1024;

// A payload byte takes up to four characters in a line ("255,"), and a topic
// of at most 65,535 bytes up to six per byte once escaped; the margin of one
// MiB covers that and the record's other fields, so any publication the client
// accepts can be stored and a single large one never blocks the link.
inline constexpr std::size_t kMaxRecordBytes = 4 * kMaxPayloadBytes + 1024 * 1024;

enum class StoredDelivery { AtMostOnce, AtLeastOnce, ExactlyOnce };

struct DurableInbound {
  std::string topic;
  std::string payload;  // raw bytes
  bool retained = false;
  std::optional<std::string> message_id;
  friend bool operator==(const DurableInbound&, const DurableInbound&) = default;
};

struct DurablePublish {
  std::string topic;
  std::string payload;  // raw bytes
  bool retain = false;
  StoredDelivery delivery = StoredDelivery::AtLeastOnce;
  std::optional<std::string> event_id;
  friend bool operator==(const DurablePublish&, const DurablePublish&) = default;
};

struct DurableDeadLetter {
  DurableInbound inbound;
  std::string reason;
  friend bool operator==(const DurableDeadLetter&, const DurableDeadLetter&) = default;
};

bool same_inbound(const DurableInbound& a, const DurableInbound& b);

// Compact JSON of one item, keys in their fixed order. Fails only when a text
// is not UTF-8.
std::expected<std::string, Error> encode_item(const DurableInbound& item);
std::expected<std::string, Error> encode_item(const DurablePublish& item);
std::expected<std::string, Error> encode_item(const DurableDeadLetter& item);

// Lines of the log, with the item left as its JSON text.
std::string put_line(std::uint64_t id, std::string_view item_json);
std::string ack_line(std::uint64_t id);
std::string watermark_line(std::uint64_t next_id);

// One decoded line; for Put, `item_json` is the item's JSON text to decode
// with decode_item.
struct RawRecord {
  enum class Kind { Put, Ack, Watermark };
  Kind kind = Kind::Put;
  std::uint64_t value = 0;  // the id, or next_id of a Watermark
  std::string item_json;
};

// The decoder's description of the fault on failure.
std::expected<RawRecord, std::string> decode_line(std::string_view text);

template <class T>
struct ItemTag {};
std::expected<DurableInbound, std::string> decode_item(std::string_view json, ItemTag<DurableInbound>);
std::expected<DurablePublish, std::string> decode_item(std::string_view json, ItemTag<DurablePublish>);
std::expected<DurableDeadLetter, std::string> decode_item(std::string_view json, ItemTag<DurableDeadLetter>);

}  // namespace keshd::mqtt::durable_queue
