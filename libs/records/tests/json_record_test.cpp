// Typed records read from JSON text: the error texts the system quotes,
// with the place where reading stopped and the path of the failing value.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sample_records.hpp"

namespace quorval::records {
namespace {

using namespace samples;

// Readers for different record types fit in one table because each is wrapped in a std::function
// with the same result type. The record that was read is thrown away; the table only looks at
// errors.
struct Case {
  std::string name;
  std::function<std::expected<int, Error>()> read;  // any record, reduced to "read ok"
  std::string message;                              // Error::to_string()
};

// Builds the reader for one row. T cannot be deduced from the argument, so each row has to name
// its record type. Nothing is parsed while the table is being built; that happens when the loop
// calls read().
template <class T>
std::function<std::expected<int, Error>()> reading(std::string text) {
  // The text is moved into the closure, which outlives this function's parameter. The result type
  // must be written out, because one branch returns std::unexpected and the other an int, and a
  // lambda cannot deduce a common type from those.
  return [text = std::move(text)]() -> std::expected<int, Error> {
    auto result = from_json<T>(text);
    // Passes the whole Error on, not just its message, so the loop can still ask it for
    // to_string() with the position.
    if (!result) return std::unexpected(result.error());
    return 0;
  };
}

// Columns count the bytes read so far on the current line, so each expected number shows how far
// reading had got. Missing fields are noticed at the closing brace: `{"enabled": true}` is 17
// bytes long and reports column 17. A repeated key is noticed before its value is read: the second
// `bot_token` ends at column 43, and that is the column given. White space after such a key is
// already consumed, so `"enabled" :` ending at 25 reports 26.
TEST(JsonRecord, RefusalsCarryTheQuotedTextsAndPositions) {
  // A refused scalar reports its last byte, as with `null` at 29 to 32, while an array or object
  // is refused before its bracket is consumed, so `[1]` starting at 29 reports 28. In the
  // positional form the length quoted is the index of the first required field without a value,
  // not the count given: four email values report 5, because the fifth field has a default and the
  // sixth has none. An integer too large for 64 bits turns into a float and so fails as a wrong
  // type, not as a wrong value.
  const std::vector<Case> cases = {
      // Missing required keys, reported in declaration order.
      {"empty object", reading<FeishuChannel>("{}"), "missing field `enabled` at line 1 column 2"},
      {"feishu without app_id", reading<FeishuChannel>(R"({"enabled": true})"),
       "missing field `app_id` at line 1 column 17"},
      {"feishu without enabled", reading<FeishuChannel>(R"({"app_id": "x"})"),
       "missing field `enabled` at line 1 column 15"},
      {"wechat without account", reading<WeChatChannel>(R"({"enabled": false})"),
       "missing field `ilink_account` at line 1 column 18"},
      {"email lacking imap_port and smtp_host",
       reading<EmailChannel>(
           R"({"enabled":true,"imap_host":"h","imap_user":"u","smtp_port":25,"smtp_user":"s"})"),
       "missing field `imap_port` at line 1 column 79"},
      {"position after the closing brace on its own line",
       reading<FeishuChannel>("{\n  \"enabled\": true\n}"), "missing field `app_id` at line 3 column 1"},
      {"page without items", reading<WorkspacePage>("{}"), "missing field `items` at line 1 column 2"},
      // Keys given twice.
      {"duplicate key", reading<DiscordChannel>(R"({"enabled":true,"bot_token":"a","bot_token":"b"})"),
       "duplicate field `bot_token` at line 1 column 43"},
      {"duplicate key before white space", reading<DiscordChannel>(R"({"enabled":true,"enabled" : false})"),
       "duplicate field `enabled` at line 1 column 26"},
      // Wrong JSON types.
      {"text for a boolean", reading<FeishuChannel>(R"({"enabled": "yes"})"),
       "invalid type: string \"yes\", expected a boolean at line 1 column 17"},
      {"null for a string", reading<FeishuChannel>(R"({"enabled": true, "app_id": null})"),
       "invalid type: null, expected a string at line 1 column 32"},
      {"null for a list", reading<WeComChannel>(R"({"enabled": true, "bots": null})"),
       "invalid type: null, expected a sequence at line 1 column 30"},
      {"array where a string is expected", reading<FeishuChannel>(R"({"enabled": true, "app_id": [1]})"),
       "invalid type: sequence, expected a string at line 1 column 28"},
      {"object where a boolean is expected", reading<FeishuChannel>(R"({"enabled": {}})"),
       "invalid type: map, expected a boolean at line 1 column 12"},
      {"record of the wrong kind", reading<DiscordChannel>(R"("x")"),
       "invalid type: string \"x\", expected struct DiscordChannel at line 1 column 3"},
      {"number for a record", reading<WeComChannel>("12"),
       "invalid type: integer `12`, expected struct WeComChannel at line 1 column 2"},
      {"boolean for a nested record", reading<WeComChannel>(R"({"enabled":true,"bots":[false]})"),
       "invalid type: boolean `false`, expected struct WeComBot at line 1 column 29"},
      {"fraction for an integer", reading<TeamSkillRow>(R"({"slug":"s","latestVersion":3.0})"),
       "invalid type: floating point `3.0`, expected i64 at line 1 column 31"},
      {"exponent for an integer", reading<TeamSkillRow>(R"({"slug":"s","latestVersion":1e3})"),
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 31"},
      {"null for a defaulted boolean", reading<TeamSkillRow>(R"({"slug":"s","installed":null})"),
       "invalid type: null, expected a boolean at line 1 column 28"},
      {"text for a port", reading<EmailChannel>(R"({"imap_port":"993"})"),
       "invalid type: string \"993\", expected u16 at line 1 column 18"},
      // Integers outside their type.
      {"port beyond u16", reading<EmailChannel>(R"({"enabled":true,"imap_host":"h","imap_port":70000})"),
       "invalid value: integer `70000`, expected u16 at line 1 column 49"},
      {"negative port", reading<EmailChannel>(R"({"imap_port":-1})"),
       "invalid value: integer `-1`, expected u16 at line 1 column 15"},
      {"negative seconds", reading<WeComChannel>(R"({"stream_max_secs":-1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {"retries beyond u32", reading<WeComChannel>(R"({"final_max_retries":4294967296})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {"beyond the signed range", reading<TeamSkillRow>(R"({"latestVersion":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
      {"below the i32 range", reading<SessionBinding>(R"({"agent_type":-3000000000})"),
       "invalid value: integer `-3000000000`, expected i32 at line 1 column 25"},
      {"beyond 64 bits", reading<WeComChannel>(R"({"stream_max_secs":18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 39"},
      // The positional form.
      {"empty discord array", reading<DiscordChannel>("[]"),
       "invalid length 0, expected struct DiscordChannel with 5 elements at line 1 column 2"},
      {"empty kook array", reading<KookChannel>("[ ]"),
       "invalid length 0, expected struct KookChannel with 4 elements at line 1 column 3"},
      {"feishu array of enabled only", reading<FeishuChannel>("[true]"),
       "invalid length 1, expected struct FeishuChannel with 5 elements at line 1 column 6"},
      {"wechat array of enabled only", reading<WeChatChannel>("[true]"),
       "invalid length 1, expected struct WeChatChannel with 5 elements at line 1 column 6"},
      {"email array of four values", reading<EmailChannel>(R"([true, "h", 993, "u"])"),
       "invalid length 5, expected struct EmailChannel with 12 elements at line 1 column 21"},
      {"wecom bot array without bot_id", reading<WeComBot>("[true]"),
       "invalid length 1, expected struct WeComBot with 10 elements at line 1 column 6"},
      {"model config array of one value", reading<ProviderModelConfig>(R"(["m"])"),
       "invalid length 1, expected struct ProviderModelConfig with 2 elements at line 1 column 5"},
      {"provider request array of two values", reading<ProviderAuthRequest>(R"(["k", null])"),
       "invalid length 2, expected struct ProviderAuthRequest with 4 elements at line 1 column 11"},
      {"too many values", reading<GatewaySessionRow>(R"(["s",null,"t",true,1])"),
       "trailing characters at line 1 column 20"},
      {"positional value of the wrong type", reading<GatewaySessionRow>(R"(["s", 1])"),
       "invalid type: integer `1`, expected a string at line 1 column 7"},
      // Enumerations.
      {"unknown variant of two", reading<ResolveRequest>(R"({"teamId":"t","choice":"keep"})"),
       "unknown variant `keep`, expected `keepLocal` or `keepRemote` at line 1 column 29"},
      {"variant of the wrong type", reading<ResolveRequest>(R"({"teamId":"t","choice":5})"),
       "expected value at line 1 column 24"},
      {"unknown number", reading<ResolveRequest>(R"({"teamId":"t","choice":"keepLocal","agent":9})"),
       "invalid value: 9, expected one of: 0, 1, 2, 3, 4, 5 at line 1 column 45"},
      {"unknown variant of three", reading<ApplyOutcome>(R"("applied")"),
       "unknown variant `applied`, expected one of `applied_live`, `reload_required`, `restart_required` at "
       "line "
       "1 column 9"},
      // Only white space may follow.
      {"text after the record", reading<KookChannel>(R"({"enabled":true} x)"),
       "trailing characters at line 1 column 18"},
      {"a second value", reading<WorkspacePage>(R"({"items":[]} {})"),
       "trailing characters at line 1 column 14"},
  };
  // The rows share one loop, so a mismatching message is recorded and the next row still runs.
  for (const Case& c : cases) {
    // Adds the row's name to failures raised in this pass; without it they would all point at the
    // same source lines.
    SCOPED_TRACE(c.name);
    auto result = c.read();
    // A fatal check, because error() may only be called when there is no value. A text that is
    // unexpectedly accepted therefore ends the whole table here.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.message);
  }
}

// Three kinds are told apart: data for well-formed text that does not fit the record, syntax for
// text that is not JSON, and eof for text that stops too early.
TEST(JsonRecord, ErrorKindsTellMalformedTextFromTheWrongShape) {
  EXPECT_EQ(from_json<KookChannel>("{}").error().kind, ErrorKind::data);
  EXPECT_EQ(from_json<KookChannel>(R"({"enabled": "x"})").error().kind, ErrorKind::data);
  EXPECT_EQ(from_json<KookChannel>("[]").error().kind, ErrorKind::data);
  // The word breaks off at `}`, a wrong byte and not the end of the text, hence syntax and not
  // eof.
  EXPECT_EQ(from_json<KookChannel>(R"({"enabled": tru})").error().kind, ErrorKind::syntax);
  // The first object is a complete KookChannel, yet the read as a whole still fails because of
  // what follows it.
  EXPECT_EQ(from_json<KookChannel>(R"({"enabled": true} {})").error().kind, ErrorKind::syntax);
  EXPECT_EQ(from_json<KookChannel>("").error().kind, ErrorKind::eof);
  // The required field is already there; only the closing brace is lacking, so the kind is eof.
  EXPECT_EQ(from_json<KookChannel>(R"({"enabled": true)").error().kind, ErrorKind::eof);
}

// A path leads to the value being read when the error arose. A missing field therefore names the
// record that lacks it, `models[0]`, and not the absent key, while a value of the wrong type is
// named itself, `models[1].model_id`.
TEST(JsonRecord, PathsNameTheFailingValue) {
  // Holds both spellings of one path, with indexes in brackets and with dots throughout, and the
  // full message that puts the first spelling in front.
  struct PathCase {
    std::string text;
    std::string path;
    std::string dotted;
    std::string with_path;
  };
  // An element read from the positional form is named by its index, so the 1 in `["a", 1]` is
  // `models[0][1]` and not `models[0].model_name`. A member the record does not know still gives
  // its key to the path. Errors about the outermost record have an empty path, and then the
  // message has no prefix and no colon.
  const std::vector<PathCase> cases = {
      {R"({"api_key":"k","models":[{"model_name":"x"}]})", "models[0]", "models.0",
       "models[0]: missing field `model_id` at line 1 column 43"},
      {R"({"api_key":"k","models":[{"model_id":"a"},{"model_id":5}]})", "models[1].model_id",
       "models.1.model_id",
       "models[1].model_id: invalid type: integer `5`, expected a string at line 1 column 55"},
      {R"({"api_key":"k","models":[["a", 1]]})", "models[0][1]", "models.0.1",
       "models[0][1]: invalid type: integer `1`, expected a string at line 1 column 32"},
      {R"({"api_key":"k","models":7})", "models", "models",
       "models: invalid type: integer `7`, expected a sequence at line 1 column 25"},
      {R"({"api_key":"k","unknown":[1,}]})", "unknown", "unknown",
       "unknown: expected value at line 1 column 29"},
      {R"({"api_key":"k","api_key":"j"})", "", "", "duplicate field `api_key` at line 1 column 24"},
      {R"({"models":[]})", "", "", "missing field `api_key` at line 1 column 13"},
  };
  // All rows read the same record type, which has a list of nested records and so can produce keys
  // and indexes in one path.
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = from_json<ProviderAuthRequest>(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().path.to_string(), c.path);
    EXPECT_EQ(result.error().path.dotted(), c.dotted);
    EXPECT_EQ(result.error().to_string_with_path(), c.with_path);
  }
}

// Covers the ways a key can be left out or null, for optional, defaulted and raw JSON members.
TEST(JsonRecord, AbsentNullAndDefaultedMembers) {
  // Optional: absent and null both give none; defaulted: absent keeps the
  // default of a fresh record.
  auto kook = from_json<KookChannel>(R"({"enabled": true, "workspace_id": null, "workspace": "w"})");
  ASSERT_TRUE(kook.has_value()) << kook.error().to_string();
  // `workspace` is an unknown key and is ignored: keys are compared whole, so it does not land in
  // workspace_id. That member is none because of the null, and model because its key is absent.
  EXPECT_EQ(*kook, (KookChannel{true, "", std::nullopt, std::nullopt}));

  auto bot = from_json<WeComBot>(R"({"bot_id": "b"})");
  ASSERT_TRUE(bot.has_value());
  // The default comes from the member's initializer in WeComBot, which is true, and not from
  // bool's own zero value.
  EXPECT_TRUE(bot->enabled);

  auto channel = from_json<WeComChannel>(R"({"enabled": false, "final_max_retries": 0})");
  ASSERT_TRUE(channel.has_value());
  // 240 and 10 are the initializers of WeComChannel. Below, the explicit 0 must win over the
  // initializer 3, which shows that zero is not taken for absence.
  EXPECT_EQ(channel->stream_max_secs, 240u);
  EXPECT_EQ(channel->progress_frame_gap_secs, 10u);
  EXPECT_EQ(channel->final_max_retries, 0u);

  // A required JSON value takes null as a value but not absence.
  auto secret = from_json<TeamEnvSecretRow>(R"({"keyId": "k", "envelope": null})");
  ASSERT_TRUE(secret.has_value());
  EXPECT_TRUE(secret->envelope.is_null());
  // Compares `message`, which holds the text without the position that to_string() appends.
  EXPECT_EQ(from_json<TeamEnvSecretRow>(R"({"keyId": "k"})").error().message, "missing field `envelope`");

  // Every defaulted field of a row at once.
  auto row = from_json<TeamSkillRow>(R"({"slug": "s"})");
  ASSERT_TRUE(row.has_value());
  // Compares against a row built in C++ with only the slug set, so a default that differs between
  // the two ways would show up.
  EXPECT_EQ(*row, TeamSkillRow{.slug = "s"});
}

// An array gives values by position in the order of the field() calls, and may end early if the
// fields left over have defaults.
TEST(JsonRecord, PositionalFormFillsFieldsInOrder) {
  auto row = from_json<GatewaySessionRow>(R"(["s"])");
  ASSERT_TRUE(row.has_value());
  // Indexes 1 to 3 are past the end of the array and all three fields are defaulted, so one value
  // is enough.
  EXPECT_EQ(*row, (GatewaySessionRow{"s", std::nullopt, "", false}));

  auto full = from_json<GatewaySessionRow>(R"(["s", "a", "t", true])");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (GatewaySessionRow{"s", "a", "t", true}));

  // Optional values without a default must still be there, null allowed.
  auto request = from_json<ProviderAuthRequest>(R"(["k", null, "n"])");
  ASSERT_TRUE(request.has_value());
  // The null at index 1 is needed to reach display_name at index 2. Without the third value the
  // read would fail with length 2.
  EXPECT_EQ(request->display_name, "n");
  // models, at index 3, is the one field here with a default, so the array may stop before it.
  EXPECT_TRUE(request->models.empty());
}

// An alias is a second key for the same field, for filling it as well as for noticing duplicates.
TEST(JsonRecord, AliasesReadAsTheFieldAndCountAsIt) {
  auto binding = from_json<SessionBinding>(
      R"({"collab_session_id": "c", "workspace_id": "w", "agent_type": 4, "acp_session_id": "a"})");
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ(binding->cloud_session_id, "c");

  // The two keys differ as text but belong to one field. The error names the field's main key, not
  // the alias that came first.
  auto both = from_json<SessionBinding>(R"({"session_id": "c", "cloud_session_id": "d"})");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message, "duplicate field `cloud_session_id`");

  // Aliases are never written.
  EXPECT_EQ(to_json(*binding),
            R"({"cloud_session_id":"c","workspace_id":"w","agent_type":4,"acp_session_id":"a"})");
}

// Members without a field of their own go into `extra`, and writing puts them after the declared
// ones. That is why `type` leads the output although `zeta` came first in the text.
TEST(JsonRecord, UnknownMembersKeptInTheirOrder) {
  auto server =
      from_json<McpServerConfig>(R"({"zeta": 1, "type": "stdio", "alpha": {"b": [1, 2]}, "zeta": 2})");
  ASSERT_TRUE(server.has_value()) << server.error().to_string();
  EXPECT_EQ(server->type, "stdio");
  ASSERT_EQ(server->extra.size(), 2u);
  // The second `zeta` replaces the value but keeps the place of the first, so it still stands
  // before `alpha`.
  EXPECT_EQ(server->extra.begin()->first, "zeta");
  EXPECT_EQ(server->extra.begin()->second, 2);
  EXPECT_EQ(to_json(*server), R"({"type":"stdio","zeta":2,"alpha":{"b":[1,2]}})");

  // Kept members still name their place on failure; there is no
  // positional form.
  EXPECT_EQ(from_json<McpServerConfig>(R"({"type": "x", "extra": [1,]})").error().to_string_with_path(),
            "extra: trailing comma at line 1 column 27");
  // A record that keeps unknown members refuses an array by its type, where other records would
  // count its elements.
  EXPECT_EQ(from_json<McpServerConfig>(R"(["stdio"])").error().message,
            "invalid type: sequence, expected struct McpServerConfig");
}

// Keys of a map are data, so a repeated one is no error, unlike a repeated field of a record.
TEST(JsonRecord, MapsKeepTheLaterOfARepeatedKey) {
  auto file = from_json<ProvidersFile>(R"({"provider": {"a": {"npm": "x"}, "b": {}, "a": {"name": "y"}}})");
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  ASSERT_EQ(file->provider.size(), 2u);
  // `a` keeps its first place, ahead of `b`, even though its value was replaced last.
  EXPECT_EQ(file->provider.begin()->first, "a");
  EXPECT_EQ(file->provider.find("a")->name, "y");
  // The later entry replaces the earlier one whole. Were the two merged, npm would still hold "x".
  EXPECT_EQ(file->provider.find("a")->npm, std::nullopt);

  EXPECT_EQ(from_json<ProvidersFile>(R"({"provider": []})").error().message,
            "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace quorval::records
