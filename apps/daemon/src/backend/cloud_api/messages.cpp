#include "backend/cloud_api/messages.hpp"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstring>

#include "quorval/records/json.hpp"
#include "quorval/types/text.hpp"

namespace keshd::backend::cloud_api {
namespace {

// The namespace of the version-5 gateway message ids: the ASCII bytes of
// "palvenorgwmsgid" followed by 0x01.
constexpr unsigned char kGatewayMessageIdNamespace[16] = {'p', 'a', 'l', 'v', 'e', 'n', 'o', 'r',
                                                          'g', 'w', 'm', 's', 'g', 'i', 'd', 0x01};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, with hyphens after the 8th, 12th, 16th and 20th
// when `hyphenated`.
std::optional<boost::uuids::uuid> parse_hex_uuid(std::string_view text, bool hyphenated) {
  boost::uuids::uuid id{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hex_value(text[i]);
    if (value < 0) return std::nullopt;
    id.data[digit / 2] = static_cast<std::uint8_t>(id.data[digit / 2] << 4 | value);
    ++digit;
  }
  return id;
}

// A UUID in one of its standard textual forms: simple, hyphenated, or the
// hyphenated form braced or as a URN.
std::optional<boost::uuids::uuid> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) return parse_hex_uuid(text, false);
  if (text.size() == 36) return parse_hex_uuid(text, true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_hex_uuid(text.substr(1, 36), true);
  }
  if (text.size() == kUrn.size() + 36 && text.starts_with(kUrn)) {
    return parse_hex_uuid(text.substr(kUrn.size()), true);
  }
  return std::nullopt;
}

boost::uuids::uuid stable_gateway_id(std::string_view session_id, std::string_view external_id) {
  boost::uuids::uuid ns{};
  std::memcpy(ns.data, kGatewayMessageIdNamespace, sizeof ns.data);
  boost::uuids::name_generator_sha1 generate(ns);
  const std::string name = "gateway:" + std::string(session_id) + ":" + std::string(external_id);
  return generate(name.data(), name.size());
}

std::string fresh_id() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

JsonValue starting_metadata(std::optional<JsonValue> metadata) {
  if (!metadata) return JsonValue::object();
  if (metadata->is_object()) return std::move(*metadata);
  JsonValue object = JsonValue::object();
  object["extra"] = std::move(*metadata);
  return object;
}

}  // namespace

std::expected<records::StoredMessage, BackendError> into_stored_message(CloudMessage message) {
  records::StoredMessage stored;
  stored.message_id = std::move(message.id);
  stored.session_id = std::move(message.session_id);
  stored.sender_actor_id = std::move(message.sender_actor_id).value_or(std::string());
  stored.kind = std::move(message.kind);
  stored.content = std::move(message.content);
  // The records writer takes any value the reader produced, so this cannot
  // fail for a message read from the cloud.
  stored.metadata_json = quorval::records::to_json(message.metadata.value_or(JsonValue()));
  stored.created_at = records::unix_seconds(message.created_at.time);
  return stored;
}

GatewayMessageId gateway_message_id_and_metadata(std::string_view session_id,
                                                 std::optional<std::string_view> external_message_id,
                                                 std::optional<JsonValue> metadata) {
  JsonValue object = starting_metadata(std::move(metadata));
  const std::string_view external =
      external_message_id ? quorval::types::text::trim(*external_message_id) : std::string_view();

  GatewayMessageId result;
  if (external.empty()) {
    result.message_id = fresh_id();
  } else {
    // operator[] keeps an existing key in its place and appends a new one.
    object["external_message_id"] = std::string(external);
    const std::optional<boost::uuids::uuid> given = parse_uuid(external);
    result.message_id = boost::uuids::to_string(given ? *given : stable_gateway_id(session_id, external));
  }
  if (!object.empty()) result.metadata = std::move(object);
  return result;
}

}  // namespace keshd::backend::cloud_api
