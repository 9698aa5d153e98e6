#pragma once

// The cloud API's records of collaboration messages: a message as the cloud
// returns it, a page of them, the body of a message insert, the conversion
// into the Backend interface's StoredMessage, and the stable ids under which
// a chat gateway's messages are recorded.
//
// Answers are read with quorval::records::from_json: one JSON value, only
// white space after it; unknown keys skipped, a key given twice refused, a
// missing required key or null for it refused, an optional key absent or
// null read as none.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/error.hpp"
#include "backend/records/stored_message.hpp"
#include "backend/records/utc_date_time.hpp"
#include "quorval/records/describe.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::backend::cloud_api {

using quorval::records::JsonValue;

// One session message as the cloud returns it: the answer of a message
// insert and the element of a message page.
struct CloudMessage {
  std::string id;
  std::string session_id;
  std::optional<std::string> sender_actor_id;
  std::string kind;  // "text", "agent_reply", or the cloud's other kinds
  std::string content;
  std::optional<JsonValue> metadata;  // object keys in the order received
  records::UtcDateTime created_at;    // a text that is not RFC 3339 fails the read

  bool operator==(const CloudMessage&) const = default;

  static constexpr auto describe() {
    using R = CloudMessage;
    namespace rec = quorval::records;
    return rec::record("CloudMessage", rec::field("id", &R::id), rec::field("sessionId", &R::session_id),
                       rec::field("senderActorId", &R::sender_actor_id), rec::field("kind", &R::kind),
                       rec::field("content", &R::content), rec::field("metadata", &R::metadata),
                       rec::field("createdAt", &R::created_at));
  }
};

// One page of a listing; any other key of the page, a next-page cursor
// included, is skipped.
template <class T>
struct CloudPage {
  std::vector<T> items;

  bool operator==(const CloudPage&) const = default;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("CloudPage", rec::field("items", &CloudPage::items));
  }
};

// The body of a message insert: compact JSON with all ten keys in this
// order, an absent value written as null. Never read.
struct InsertMessageRequest {
  std::string id;  // chosen by the daemon; also the insert's idempotency key
  std::string team_id;
  std::string sender_actor_id;
  std::string content;
  std::string kind;
  std::optional<JsonValue> metadata;
  std::optional<std::string> turn_id;
  std::optional<std::string> reply_to_message_id;
  std::optional<std::string> model;
  std::optional<std::string> created_at;  // the daemon leaves the time to the cloud

  static constexpr auto describe() {
    using R = InsertMessageRequest;
    namespace rec = quorval::records;
    return rec::record("InsertMessageRequest", rec::field("id", &R::id), rec::field("teamId", &R::team_id),
                       rec::field("senderActorId", &R::sender_actor_id), rec::field("content", &R::content),
                       rec::field("kind", &R::kind), rec::field("metadata", &R::metadata),
                       rec::field("turnId", &R::turn_id),
                       rec::field("replyToMessageId", &R::reply_to_message_id),
                       rec::field("model", &R::model), rec::field("createdAt", &R::created_at));
  }
};

// The message as the Backend interface hands it out: no sender gives the
// empty text, no metadata (or null) the text "null", the creation time whole
// Unix seconds (the fraction dropped towards the earlier second). Fails
// with the Json variant only when the metadata cannot be written as JSON.
std::expected<records::StoredMessage, BackendError> into_stored_message(CloudMessage message);

struct GatewayMessageId {
  std::string message_id;             // hyphenated lower case
  std::optional<JsonValue> metadata;  // an object, or none when it has no keys
};

// The id and metadata under which a chat gateway's message is recorded, so
// that the same chat message in the same session always gets the same id.
//
// The metadata starts as the given object, as {"extra": value} for any other
// given value (null included), or as {} when none is given. An external id
// that is not blank after trimming Unicode white space is recorded under
// "external_message_id" (in place when the key exists, else last), and gives
// the id: the trimmed text itself when it is a UUID (32 hex digits,
// hyphenated, braced or "urn:uuid:" form, either case), otherwise the
// version-5 UUID of "gateway:{session_id}:{trimmed id}" (the session id as
// passed). Without a usable external id the id is a fresh version-4 UUID.
GatewayMessageId gateway_message_id_and_metadata(std::string_view session_id,
                                                 std::optional<std::string_view> external_message_id,
                                                 std::optional<JsonValue> metadata);

}  // namespace keshd::backend::cloud_api
