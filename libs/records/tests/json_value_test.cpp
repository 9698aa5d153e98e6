// Order-preserving JSON values: pass-through members, files parsed before
// they are read, and editing an object in place.

#include <gtest/gtest.h>

#include <string>

#include "quorval/records/json_value.hpp"
#include "sample_records.hpp"

namespace quorval::records {
namespace {

using namespace samples;

// The second `z` replaces the value of the first without moving it to the end, and nested objects
// keep their order as well.
TEST(JsonValueTest, ObjectsKeepTheirOrderAndTheLaterOfARepeatedKey) {
  auto value = parse_json(R"({"z": 1, "a": [true, null], "m": {"y": 2, "b": 3}, "z": "again"})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_json(*value), R"({"z":"again","a":[true,null],"m":{"y":2,"b":3}})");
}

TEST(JsonValueTest, ReadingAParsedValueAcceptsWhatTheTextWouldRefuse) {
  // A file is parsed first: a repeated key is no error there.
  auto parsed = parse_json(R"({"type": "stdio", "type": "http"})");
  ASSERT_TRUE(parsed.has_value());
  // By now the parsed object has a single `type`, the later one, so the record reader has no
  // duplicate to see. Reading the same text directly refuses it.
  auto server = from_json_value<McpServerConfig>(*parsed);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->type, "http");
  EXPECT_EQ(from_json<McpServerConfig>(R"({"type": "stdio", "type": "http"})").error().message,
            "duplicate field `type`");
}

// A parsed value no longer knows its place in a text, so to_string() ends after the message with
// no line or column.
TEST(JsonValueTest, ErrorsOfParsedValuesHaveNoPosition) {
  struct Case {
    std::string value;
    std::string message;
  };
  // DiscordChannel has five fields. A sixth element is reported as a length here, where reading
  // from text says "trailing characters".
  const std::vector<Case> cases = {
      {"{}", "missing field `enabled`"},
      {R"({"enabled": null})", "invalid type: null, expected a boolean"},
      {"[]", "invalid length 0, expected struct DiscordChannel with 5 elements"},
      {R"([true, "t", null, null, null, 5])", "invalid length 6, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct DiscordChannel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // value() throws if a row's text is not valid JSON, so a mistake in the table is not taken for
    // the expected refusal.
    auto result = from_json_value<DiscordChannel>(parse_json(c.value).value());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.message);
    EXPECT_EQ(result.error().source, ErrorSource::json_value);
  }

  // Reading from text words this refusal differently: there a number for `choice` is just
  // "expected value".
  auto choice = from_json_value<ResolveRequest>(parse_json(R"({"teamId": "t", "choice": 5})").value());
  ASSERT_FALSE(choice.has_value());
  EXPECT_EQ(choice.error().to_string_with_path(),
            "choice: invalid type: integer `5`, expected string or map");
}

TEST(JsonValueTest, PassThroughMembersSurviveARoundTrip) {
  const std::string text =
      R"({"name":"n","options":{"zeta":{"deep":[1,2.5,"x"]},"apiKey":"k"},"models":{"b":{"name":"B"},"a":{}}})";
  auto entry = from_json<ProviderEntry>(text);
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  EXPECT_EQ(to_json(*entry), text);
  // Takes the detour through a JsonValue, which must keep the same order as writing the record
  // directly.
  EXPECT_EQ(to_json(to_json_value(*entry)), text);
}

// Removal does not shift the later members: the last one fills the gap, so the order changes.
TEST(JsonValueTest, SwapRemoveMovesTheLastMemberIntoThePlace) {
  JsonValue object = parse_json(R"({"a": 1, "b": 2, "c": 3, "d": 4})").value();
  EXPECT_TRUE(swap_remove(object, "b"));
  // `d` was last and now stands where `b` was, before `c`.
  EXPECT_EQ(to_json(object), R"({"a":1,"d":4,"c":3})");
  // `c` is itself the last member now, so nothing has to move.
  EXPECT_TRUE(swap_remove(object, "c"));
  EXPECT_EQ(to_json(object), R"({"a":1,"d":4})");
  EXPECT_FALSE(swap_remove(object, "zz"));
  JsonValue array = JsonValue::array();
  // A value that is no object is answered with false, like an absent key.
  EXPECT_FALSE(swap_remove(array, "a"));
}

}  // namespace
}  // namespace quorval::records
