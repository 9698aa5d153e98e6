/*
 * Turns durable MQTT items and log records into one-line JSON text and back. Writing builds the
 * text by hand in a fixed key order, leaving just the escaping of strings to the JSON library.
 * Reading goes in two steps: decode_line checks the record's envelope and passes the item on as
 * text, then the decode_item overload for the queue's item type parses that text again. Write
 * failures are Error values, while read failures are plain descriptions that the replay puts into
 * its own message.
 */
#include "mqtt/durable_queue/records.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <array>

#include "mqtt/durable_queue/strict_json.hpp"

namespace keshd::mqtt::durable_queue {

namespace {

using nlohmann::json;

// dump() adds the quotes and escapes control characters, so a line feed inside a text can't split
// a log line. It throws on text that is not UTF-8, which is turned into an error here.
std::expected<void, Error> append_string(std::string& out, std::string_view text) {
  try {
    out += json(std::string(text)).dump();
  } catch (const json::exception& e) {
    return std::unexpected(invalid_data(e.what()));
  }
  return {};
}

// Writes raw bytes as a JSON array of numbers, since a payload need not be UTF-8 and so can't be
// stored as a JSON string. An empty payload gives "[]".
void append_payload(std::string& out, std::string_view payload) {
  out += '[';
  bool first = true;
  for (const char c : payload) {
    if (!first) out += ',';
    first = false;
    // Where char is signed, byte 0xFF would read as -1 and convert to a huge unsigned value; going
    // through unsigned char keeps the range at 0 to 255.
    const unsigned value = static_cast<unsigned char>(c);
    std::array<char, 3> digits{};
    std::size_t n = 0;
    // Leading zeros are left out, as JSON forbids them: 7 gives "7", 42 gives "42". For 205 the
    // digits are 205 / 100 = 2, 205 / 10 % 10 = 0 and 205 % 10 = 5.
    if (value >= 100) digits[n++] = static_cast<char>('0' + value / 100);
    if (value >= 10) digits[n++] = static_cast<char>('0' + value / 10 % 10);
    digits[n++] = static_cast<char>('0' + value % 10);
    out.append(digits.data(), n);
  }
  out += ']';
}

std::expected<void, Error> append_optional(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "null";
    return {};
  }
  return append_string(out, *text);
}

// These names are the file format: decode_item for DurablePublish compares against the same
// spellings, so both must change together, and logs already on disk hold the old ones.
std::string_view delivery_name(StoredDelivery delivery) {
  switch (delivery) {
    case StoredDelivery::AtMostOnce:
      return "AtMostOnce";
    case StoredDelivery::AtLeastOnce:
      return "AtLeastOnce";
    case StoredDelivery::ExactlyOnce:
      return "ExactlyOnce";
  }
  // Reached just for a value outside the enumeration; the switch covers the named ones.
  return "AtLeastOnce";
}

// Shared by the inbox item and the dead letter that wraps one, so both store the same form, which
// read_inbound reads back. On failure `out` holds half an object; the callers drop it and return
// the error.
std::expected<void, Error> append_inbound(std::string& out, const DurableInbound& item) {
  out += "{\"topic\":";
  if (auto ok = append_string(out, item.topic); !ok) return ok;
  out += ",\"payload\":";
  append_payload(out, item.payload);
  out += item.retained ? ",\"retained\":true" : ",\"retained\":false";
  out += ",\"message_id\":";
  if (auto ok = append_optional(out, item.message_id); !ok) return ok;
  out += '}';
  return {};
}

// Reading: keys in any order, unknown keys ignored, optional texts may be
// null or absent; a repeated key or nesting past the limit makes the line
// malformed (strict_json.hpp).
using Fail = std::unexpected<std::string>;

// The pointer borrows from `object` and is valid only as long as that document lives. A key that
// is present with null counts as found, so the caller's type check has to refuse it.
std::expected<const json*, std::string> member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return Fail(fmt::format("missing field `{}`", key));
  return &*it;
}

std::expected<std::string, std::string> read_text(const json& object, const char* key) {
  auto value = member(object, key);
  if (!value) return Fail(value.error());
  if (!(*value)->is_string()) return Fail(fmt::format("field `{}` is not a string", key));
  return (*value)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const json& object,
                                                                          const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return Fail(fmt::format("field `{}` is not a string or null", key));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<bool, std::string> read_bool(const json& object, const char* key) {
  auto value = member(object, key);
  if (!value) return Fail(value.error());
  if (!(*value)->is_boolean()) return Fail(fmt::format("field `{}` is not a boolean", key));
  return (*value)->get<bool>();
}

std::expected<std::uint64_t, std::string> read_u64(const json& object, const char* key) {
  auto value = member(object, key);
  if (!value) return Fail(value.error());
  // The parser marks a whole number as unsigned when it has no minus sign and fits 64 bits. So -1,
  // 1.0 and 18446744073709551616 (one past the maximum) are refused rather than wrapped or rounded
  // into a wrong id.
  if (!(*value)->is_number_unsigned())
    return Fail(fmt::format("field `{}` is not an unsigned 64-bit integer", key));
  return (*value)->get<std::uint64_t>();
}

std::expected<std::string, std::string> read_payload(const json& object) {
  auto value = member(object, "payload");
  if (!value) return Fail(value.error());
  if (!(*value)->is_array()) return Fail("field `payload` is not an array of bytes");
  std::string bytes;
  bytes.reserve((*value)->size());
  for (const json& element : **value) {
    // The type is checked first, because get() on a string element would throw. 255 is accepted;
    // 256, -1 and 1.5 are refused, so the cast below never loses bits.
    if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255)
      return Fail("field `payload` holds a value that is not a byte");
    bytes += static_cast<char>(element.get<std::uint64_t>());
  }
  return bytes;
}

std::expected<DurableInbound, std::string> read_inbound(const json& object) {
  // Needed for a nested or top-level value of another type: find() on a non-object finds nothing,
  // and the fault would then read as a missing field.
  if (!object.is_object()) return Fail("inbound item is not an object");
  DurableInbound item;
  auto topic = read_text(object, "topic");
  if (!topic) return Fail(topic.error());
  auto payload = read_payload(object);
  if (!payload) return Fail(payload.error());
  auto retained = read_bool(object, "retained");
  if (!retained) return Fail(retained.error());
  auto message_id = read_optional_text(object, "message_id");
  if (!message_id) return Fail(message_id.error());
  item.topic = std::move(*topic);
  item.payload = std::move(*payload);
  item.retained = *retained;
  item.message_id = std::move(*message_id);
  return item;
}

}  // namespace

// Equality covers the topic, payload, retained flag and message id. The store id is not part of an
// item, so it plays no role in the comparison.
bool same_inbound(const DurableInbound& a, const DurableInbound& b) {
  return a == b;
}

std::expected<std::string, Error> encode_item(const DurableInbound& item) {
  std::string out;
  // A payload byte needs at most three digits and a comma, hence the factor four; the constant is
  // for keys and punctuation. For a topic of 10 bytes and a payload of 1,000 this reserves 10 +
  // 4,000 + 64 = 4,074. It is an estimate, not a limit: a topic with many escapes just makes the
  // string grow.
  out.reserve(item.topic.size() + item.payload.size() * 4 + 64);
  if (auto ok = append_inbound(out, item); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::string, Error> encode_item(const DurablePublish& item) {
  std::string out;
  out.reserve(item.topic.size() + item.payload.size() * 4 + 96);
  out += "{\"topic\":";
  if (auto ok = append_string(out, item.topic); !ok) return std::unexpected(ok.error());
  out += ",\"payload\":";
  append_payload(out, item.payload);
  out += item.retain ? ",\"retain\":true" : ",\"retain\":false";
  out += ",\"delivery\":\"";
  out += delivery_name(item.delivery);
  out += "\",\"event_id\":";
  if (auto ok = append_optional(out, item.event_id); !ok) return std::unexpected(ok.error());
  out += '}';
  return out;
}

std::expected<std::string, Error> encode_item(const DurableDeadLetter& item) {
  std::string out;
  out.reserve(item.inbound.topic.size() + item.inbound.payload.size() * 4 + 96);
  out += "{\"inbound\":";
  if (auto ok = append_inbound(out, item.inbound); !ok) return std::unexpected(ok.error());
  out += ",\"reason\":";
  if (auto ok = append_string(out, item.reason); !ok) return std::unexpected(ok.error());
  out += '}';
  return out;
}

// Places the item text in the record without checking it, so it must be complete JSON without a
// raw line feed, as encode_item produces. For id 7 the result is {"Put":{"id":7,"item":...}};
// doubled braces in the format string stand for single ones.
std::string put_line(std::uint64_t id, std::string_view item_json) {
  std::string out = fmt::format("{{\"Put\":{{\"id\":{},\"item\":", id);
  out.reserve(out.size() + item_json.size() + 2);
  out += item_json;
  out += "}}";
  return out;
}

std::string ack_line(std::uint64_t id) {
  return fmt::format("{{\"Ack\":{{\"id\":{}}}}}", id);
}

std::string watermark_line(std::uint64_t next_id) {
  return fmt::format("{{\"Watermark\":{{\"next_id\":{}}}}}", next_id);
}

std::expected<RawRecord, std::string> decode_line(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return Fail(parsed.error());
  const json& root = *parsed;
  // The size check also makes begin() below valid to read, as an empty object has no first entry.
  if (!root.is_object() || root.size() != 1) return Fail("record is not an object with one variant");
  // An explicit iterator: the key of a structured binding over items() dies with its proxy.
  const auto entry = root.begin();
  const std::string& name = entry.key();
  const json& body = entry.value();
  if (!body.is_object()) return Fail(fmt::format("variant `{}` is not an object", name));
  RawRecord record;
  if (name == "Put") {
    auto id = read_u64(body, "id");
    if (!id) return Fail(id.error());
    auto item = member(body, "item");
    if (!item) return Fail(item.error());
    record.kind = RawRecord::Kind::Put;
    record.value = *id;
    // The item is copied out as text because `parsed` ends with this call. The library may order
    // the keys differently than the line had them, which doesn't matter as they are looked up by
    // name.
    record.item_json = (*item)->dump();
  } else if (name == "Ack") {
    auto id = read_u64(body, "id");
    if (!id) return Fail(id.error());
    record.kind = RawRecord::Kind::Ack;
    record.value = *id;
  } else if (name == "Watermark") {
    auto next_id = read_u64(body, "next_id");
    if (!next_id) return Fail(next_id.error());
    record.kind = RawRecord::Kind::Watermark;
    record.value = *next_id;
  } else {
    return Fail(fmt::format("unknown variant `{}`", name));
  }
  return record;
}

std::expected<DurableInbound, std::string> decode_item(std::string_view text, ItemTag<DurableInbound>) {
  auto parsed = parse_strict(text);
  if (!parsed) return Fail(parsed.error());
  return read_inbound(*parsed);
}

std::expected<DurablePublish, std::string> decode_item(std::string_view text, ItemTag<DurablePublish>) {
  auto parsed = parse_strict(text);
  if (!parsed) return Fail(parsed.error());
  const json& object = *parsed;
  if (!object.is_object()) return Fail("publish item is not an object");
  auto topic = read_text(object, "topic");
  if (!topic) return Fail(topic.error());
  auto payload = read_payload(object);
  if (!payload) return Fail(payload.error());
  auto retain = read_bool(object, "retain");
  if (!retain) return Fail(retain.error());
  auto delivery_text = read_text(object, "delivery");
  if (!delivery_text) return Fail(delivery_text.error());
  // Left unset on purpose of the chain below: a branch either assigns it or returns, so an unknown
  // name is refused and never replaced by the struct's default.
  StoredDelivery delivery;
  if (*delivery_text == "AtMostOnce") {
    delivery = StoredDelivery::AtMostOnce;
  } else if (*delivery_text == "AtLeastOnce") {
    delivery = StoredDelivery::AtLeastOnce;
  } else if (*delivery_text == "ExactlyOnce") {
    delivery = StoredDelivery::ExactlyOnce;
  } else {
    return Fail(fmt::format("unknown delivery `{}`", *delivery_text));
  }
  auto event_id = read_optional_text(object, "event_id");
  if (!event_id) return Fail(event_id.error());
  return DurablePublish{std::move(*topic), std::move(*payload), *retain, delivery, std::move(*event_id)};
}

std::expected<DurableDeadLetter, std::string> decode_item(std::string_view text, ItemTag<DurableDeadLetter>) {
  auto parsed = parse_strict(text);
  if (!parsed) return Fail(parsed.error());
  const json& object = *parsed;
  if (!object.is_object()) return Fail("dead-letter item is not an object");
  auto inbound = member(object, "inbound");
  if (!inbound) return Fail(inbound.error());
  // read_inbound does its own object check, so an "inbound" of null or a number ends as a
  // described fault here.
  auto decoded = read_inbound(**inbound);
  if (!decoded) return Fail(decoded.error());
  auto reason = read_text(object, "reason");
  if (!reason) return Fail(reason.error());
  return DurableDeadLetter{std::move(*decoded), std::move(*reason)};
}

}  // namespace keshd::mqtt::durable_queue
