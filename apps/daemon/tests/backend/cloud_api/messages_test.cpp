// Cloud messages: reading messages and pages, the conversion into stored
// messages, the insert body, and the stable ids of chat gateway messages.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "backend/cloud_api/messages.hpp"
#include "quorval/records/json.hpp"
#include "quorval/types/text.hpp"

namespace keshd::backend::cloud_api {
namespace {

using quorval::records::from_json;
using quorval::records::to_json;

// Builds a message whose optional members go in through extra, which must begin with a comma. The
// column numbers expected in the Refusals test count on this exact text, 94 characters with the
// default arguments, so a change here shifts them.
std::string message_json(std::string_view extra = "", std::string_view created_at = "2024-01-01T00:00:00Z") {
  return R"({"id":"m-1","sessionId":"s-1","kind":"text","content":"hi","createdAt":")" +
         std::string(created_at) + "\"" + std::string(extra) + "}";
}

// Runs the text through both steps, reading and conversion. ASSERT macros cannot be used in a
// function that returns a value, so a failure is recorded with EXPECT and an empty message
// returned, which lets the caller go on without touching a missing value.
records::StoredMessage stored(std::string_view text) {
  auto message = from_json<CloudMessage>(text);
  EXPECT_TRUE(message) << message.error().to_string();
  if (!message) return {};
  auto result = into_stored_message(std::move(*message));
  EXPECT_TRUE(result) << result.error().message();
  return result.value_or(records::StoredMessage{});
}

// The metadata comes out as text with its keys in the order they arrived, b before a, and the
// unknown member "extra" is ignored. The expected message is filled by position, so it depends on
// the field order of StoredMessage.
TEST(CloudMessage, ConvertsIntoStoredMessage) {
  EXPECT_EQ(
      stored(message_json(R"(,"senderActorId":"a-1","metadata":{"b":1,"a":[true,null,"x"]},"extra":1)")),
      (records::StoredMessage{"m-1", "s-1", "a-1", "text", "hi", R"({"b":1,"a":[true,null,"x"]})",
                              1704067200}));
}

// A missing key and an explicit null mean the same. The sender becomes an empty string, but the
// metadata becomes the JSON text null, so that the field still holds valid JSON.
TEST(CloudMessage, AbsentOrNullSenderAndMetadata) {
  for (const std::string extra : {"", R"(,"senderActorId":null,"metadata":null)"}) {
    SCOPED_TRACE(extra);
    const records::StoredMessage message = stored(message_json(extra));
    EXPECT_EQ(message.sender_actor_id, "");
    EXPECT_EQ(message.metadata_json, "null");
  }
}

TEST(CloudMessage, CreationTimesInWholeUnixSeconds) {
  struct Case {
    std::string created_at;
    std::int64_t seconds;
  };
  // Fractions are rounded down, not towards zero: 23:59:59.001 on the last day of 1969 is -0.999
  // seconds and must give -1, where truncation would give 0. Offsets are applied first, so 08:00
  // at +08:00 is midnight UTC.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-02T00:00:00.999Z", 86400},
      {"2024-01-01T08:00:00+08:00", 1704067200},
      {"2024-01-01T00:00:00Z", 1704067200},
      {"1969-12-31T23:59:59.001Z", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created_at);
    EXPECT_EQ(stored(message_json("", c.created_at)).created_at, c.seconds);
  }
}

TEST(CloudPage, Readings) {
  auto empty = from_json<CloudPage<CloudMessage>>(R"({"items":[],"nextCursor":"c-2"})");
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(empty->items.empty());

  // This page has no nextCursor and ends in a newline: the cursor may be missing, and white space
  // after the object is no trailing text.
  auto page = from_json<CloudPage<CloudMessage>>(R"({"items":[)" + message_json() + "," +
                                                 message_json("", "2024-01-01T00:00:01Z") + "]}\n");
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(records::unix_seconds(page->items[1].created_at.time), 1704067201);
}

TEST(CloudMessages, Refusals) {
  struct Case {
    std::string name;
    std::string actual;
    std::string message;
  };
  // Both helpers turn the outcome into text while the table is being built, so the loop below only
  // compares strings. An input that is accepted by mistake shows up as "read fine".
  const auto page = [](std::string_view text) {
    auto result = from_json<CloudPage<CloudMessage>>(text);
    return result ? std::string("read fine") : result.error().to_string();
  };
  const auto message = [](std::string_view text) {
    auto result = from_json<CloudMessage>(text);
    return result ? std::string("read fine") : result.error().to_string();
  };
  // Columns count from 1 and point at the last character read. In the page with the bad time, 10
  // characters open the page, 72 more lead up to the time, "yesterday" takes 9 and its closing
  // quote is column 92. The repeated kind is refused at the end of its key, column 100, before its
  // null is looked at. "[[]] x" fails only because of the x, so a page in array form is itself
  // readable.
  const std::vector<Case> cases = {
      {"page without items", page(R"({"nextCursor":"c"})"), "missing field `items` at line 1 column 18"},
      {"items null", page(R"({"items":null})"),
       "invalid type: null, expected a sequence at line 1 column 13"},
      {"page not an object", page("[[]] x"), "trailing characters at line 1 column 6"},
      {"page a string", page(R"("p")"),
       "invalid type: string \"p\", expected struct CloudPage at line 1 column 3"},
      {"bad time fails the page", page(R"({"items":[)" + message_json("", "yesterday") + "]}"),
       "input contains invalid characters at line 1 column 92"},
      {"message without createdAt", message(R"({"id":"m","sessionId":"s","kind":"k","content":"c"})"),
       "missing field `createdAt` at line 1 column 51"},
      {"message without id", message(R"({"sessionId":"s"})"), "missing field `id` at line 1 column 17"},
      {"kind twice", message(message_json(R"(,"kind":null)")), "duplicate field `kind` at line 1 column 100"},
      {"null kind", message(R"({"kind":null})"), "invalid type: null, expected a string at line 1 column 12"},
      {"null content", message(R"({"content":null})"),
       "invalid type: null, expected a string at line 1 column 15"},
      {"number for createdAt", message(R"({"createdAt":5})"),
       "invalid type: integer `5`, expected an RFC 3339 date-time string at line 1 column 14"},
      {"text after the message", message(message_json() + " {}"), "trailing characters at line 1 column 96"},
      {"message an array of one", message(R"(["m"])"),
       "invalid length 1, expected struct CloudMessage with 7 elements at line 1 column 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.message);
  }
}

// Absent values are written as null and not left out, so the body has the same ten keys each time.
// An empty sender is a value and stays "".
TEST(InsertMessageRequest, WritesAllTenKeysInOrder) {
  InsertMessageRequest bare{
      .id = "m-1", .team_id = "t-1", .sender_actor_id = "", .content = "hi", .kind = "text"};
  EXPECT_EQ(to_json(bare),
            R"({"id":"m-1","teamId":"t-1","senderActorId":"","content":"hi","kind":"text","metadata":null,)"
            R"("turnId":null,"replyToMessageId":null,"model":null,"createdAt":null})");

  InsertMessageRequest full = bare;
  // The keys are deliberately not in alphabetical order, so a writer that sorts them fails the
  // comparison.
  full.metadata = JsonValue::parse(R"({"z":1,"sequence":7})");
  // The surrounding spaces must survive: the turn id is written as given, not trimmed.
  full.turn_id = " turn ";
  full.reply_to_message_id = "m-0";
  full.model = "gpt";
  EXPECT_EQ(to_json(full),
            R"({"id":"m-1","teamId":"t-1","senderActorId":"","content":"hi","kind":"text",)"
            R"("metadata":{"z":1,"sequence":7},"turnId":" turn ","replyToMessageId":"m-0","model":"gpt",)"
            R"("createdAt":null})");
}

// Accepts only lower-case hyphenated ids with version digit 4 and a variant digit of 8, 9, a or b.
// The regex is static so that it is compiled once.
bool is_v4(const std::string& id) {
  static const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, v4);
}

TEST(GatewayMessageId, StableIdsFromExternalIds) {
  struct Case {
    std::string name;
    std::string session_id;
    std::string external_id;
    std::string message_id;
  };
  // Version-5 ids of "gateway:{session}:{external}" in the namespace
  // 70616c76-656e-6f72-6777-6d7367696401, computed independently.
  const std::vector<Case> cases = {
      {"trimmed external id", "s-1", "  m-42 \t", "c7292703-97bc-5155-b952-43395cb4c282"},
      {"same again", "s-1", "m-42", "c7292703-97bc-5155-b952-43395cb4c282"},
      {"another session", "s-2", "m-42", "9bd39735-852b-5a12-ad7d-0abc12b33361"},
      {"the session id is not trimmed", " s-1", "m-42", "75efd8a0-8187-5cb5-82dc-4bae0d042b1a"},
      {"non-ASCII external id, Unicode white space trimmed", "sess", "\u3000外部-1\u00a0",
       "4bd0036b-4ed5-5520-a1b6-b717f54c513f"},
      {"an upper-case UUID is the id", "s-1", "A1B2C3D4-E5F6-4789-8ABC-DEF012345678",
       "a1b2c3d4-e5f6-4789-8abc-def012345678"},
      {"32 digits", "s-1", "a1b2c3d4e5f647898abcdef012345678", "a1b2c3d4-e5f6-4789-8abc-def012345678"},
      {"braced", "s-1", "{a1b2c3d4-e5f6-4789-8abc-def012345678}", "a1b2c3d4-e5f6-4789-8abc-def012345678"},
      {"URN", "s-1", "urn:uuid:a1b2c3d4-e5f6-4789-8abc-def012345678", "a1b2c3d4-e5f6-4789-8abc-def012345678"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GatewayMessageId id = gateway_message_id_and_metadata(c.session_id, c.external_id, std::nullopt);
    EXPECT_EQ(id.message_id, c.message_id);
    ASSERT_TRUE(id.metadata);
    // The metadata keeps the external id as it was sent, only trimmed. For the upper-case UUID
    // that means upper case here, although message_id is in lower case.
    EXPECT_EQ(
        to_json(*id.metadata),
        to_json(JsonValue{{"external_message_id", std::string(quorval::types::text::trim(c.external_id))}}));
  }
}

TEST(GatewayMessageId, AlmostUuidsAreNamesNotIds) {
  // Each of these is close to an accepted form but has to be hashed as a plain name. The last one
  // shows that the URN prefix is matched in lower case only.
  for (const std::string external : {
           "a1b2c3d4-e5f6-4789-8abc-def01234567",   // 35 characters
           "a1b2c3d4e5f6-4789-8abc-def0123456789",  // hyphen misplaced
           "{a1b2c3d4e5f647898abcdef012345678}",    // braces need hyphens
           "a1b2c3d4-e5f6-4789-8abc-def01234567g",  // not hex
           "URN:UUID:a1b2c3d4-e5f6-4789-8abc-def012345678",
       }) {
    SCOPED_TRACE(external);
    const GatewayMessageId id = gateway_message_id_and_metadata("s-1", external, std::nullopt);
    // Index 14 is the version digit, after 8 digits, a hyphen, 4 digits and a hyphen. A 5 there
    // shows the id was derived by hashing and not taken from the text.
    EXPECT_EQ(id.message_id[14], '5') << id.message_id;
  }
}

TEST(GatewayMessageId, WithoutExternalIdEveryCallIsFresh) {
  // An external id of nothing but white space, Unicode spaces included, is treated like none at
  // all. Two such messages must not share an id, so each call draws a random one.
  for (const std::optional<std::string_view> external :
       {std::optional<std::string_view>(), std::optional<std::string_view>(" \n\u2003")}) {
    const GatewayMessageId first = gateway_message_id_and_metadata("s-1", external, std::nullopt);
    const GatewayMessageId second = gateway_message_id_and_metadata("s-1", external, std::nullopt);
    EXPECT_TRUE(is_v4(first.message_id)) << first.message_id;
    EXPECT_TRUE(is_v4(second.message_id)) << second.message_id;
    EXPECT_NE(first.message_id, second.message_id);
    EXPECT_EQ(first.metadata, std::nullopt);
  }
}

TEST(GatewayMessageId, Metadata) {
  struct Case {
    std::string name;
    std::optional<JsonValue> metadata;
    std::optional<std::string_view> external_id;
    std::optional<std::string> written;  // none: no metadata
  };
  // Metadata that is not an object is wrapped under "extra", and that includes a JSON null, which
  // differs from no metadata at all. The external id is then appended, or replaces an existing
  // value without moving its key: "old" becomes "e-2" and stays ahead of b. An empty external id
  // adds nothing, and an object that ends up empty is dropped.
  const std::vector<Case> cases = {
      {"a string becomes extra", JsonValue("note"), std::nullopt, R"({"extra":"note"})"},
      {"null becomes extra", JsonValue(), std::nullopt, R"({"extra":null})"},
      {"an array becomes extra, then the external id", JsonValue::parse("[1,2]"), "e-1",
       R"({"extra":[1,2],"external_message_id":"e-1"})"},
      {"attachments first, external id second", JsonValue::parse(R"({"attachments":[{"url":"u"}]})"), "e-1",
       R"({"attachments":[{"url":"u"}],"external_message_id":"e-1"})"},
      {"an existing external id keeps its place", JsonValue::parse(R"({"external_message_id":"old","b":2})"),
       " e-2 ", R"({"external_message_id":"e-2","b":2})"},
      {"an empty object without external id is none", JsonValue::object(), std::nullopt, std::nullopt},
      {"an object kept as given", JsonValue::parse(R"({"z":1,"a":2})"), "", R"({"z":1,"a":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GatewayMessageId id = gateway_message_id_and_metadata("s-1", c.external_id, c.metadata);
    if (!c.written) {
      EXPECT_EQ(id.metadata, std::nullopt);
      continue;
    }
    ASSERT_TRUE(id.metadata);
    EXPECT_EQ(to_json(*id.metadata), *c.written);
  }
}

}  // namespace
}  // namespace keshd::backend::cloud_api
