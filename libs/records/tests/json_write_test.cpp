// Writing records and values as JSON, compact and pretty, and reading back
// what was written.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sample_records.hpp"

namespace quorval::records {
namespace {

using namespace samples;

// Fields without a skip rule are written even when they hold nothing: an empty optional becomes
// null and an empty string "". or_default() only concerns reading.
TEST(JsonWrite, CompactRecordInDeclarationOrder) {
  TeamSkillRow row{.slug = "s"};
  EXPECT_EQ(to_json(row),
            R"({"slug":"s","summary":"","category":"","whenToUse":"","whenNotToUse":"","requires":null,)"
            R"("ownerActorId":null,"latestVersion":0,"installed":false,"installedVersion":null})");

  // `z` before `a` shows that raw JSON inside a record is not sorted when written.
  row.requires_ = JsonValue::parse(R"(["git", 3, {"z": 1, "a": 2}])");
  row.installed_version = -7;
  EXPECT_EQ(to_json(row),
            R"({"slug":"s","summary":"","category":"","whenToUse":"","whenNotToUse":"",)"
            R"("requires":["git",3,{"z":1,"a":2}],"ownerActorId":null,"latestVersion":0,"installed":false,)"
            R"("installedVersion":-7})");
}

// Skip rules leave a key out of the output altogether instead of writing null or an empty
// container.
TEST(JsonWrite, SkipRulesLeaveMembersOut) {
  ProviderEntry entry;
  // Each of the four fields has a skip rule, so a fresh entry leaves just the braces.
  EXPECT_EQ(to_json(entry), "{}");
  entry.npm = "@ai-sdk/openai-compatible";
  entry.options.insert_or_assign("apiKey", "k");
  entry.options.insert_or_assign("baseURL", "https://x");
  EXPECT_EQ(to_json(entry),
            R"({"npm":"@ai-sdk/openai-compatible","options":{"apiKey":"k","baseURL":"https://x"}})");

  // `id` is declared read_only(), so it is accepted on reading but not written, although it is set
  // here.
  ActorConfig actor{"id-1", "n"};
  EXPECT_EQ(to_json(actor), R"({"name":"n"})");
}

TEST(JsonWrite, PrettyUsesTwoSpacesAndKeepsEmptyContainersShort) {
  // The two models differ in model_name: none is written as null, since that field has no skip
  // rule.
  ProviderAuthRequest request{"k", std::nullopt, "n", {{"m1", std::nullopt}, {"m2", "Model 2"}}};
  EXPECT_EQ(to_json(request, JsonStyle::pretty), R"({
  "api_key": "k",
  "base_url": null,
  "display_name": "n",
  "models": [
    {
      "model_id": "m1",
      "model_name": null
    },
    {
      "model_id": "m2",
      "model_name": "Model 2"
    }
  ]
})");

  // An empty list stays on one line as `[]` even in pretty style.
  WorkspacePage page;
  EXPECT_EQ(to_json(page, JsonStyle::pretty), "{\n  \"items\": [],\n  \"nextCursor\": null\n}");
  EXPECT_EQ(to_json(JsonValue::object(), JsonStyle::pretty), "{}");
}

TEST(JsonWrite, StringsEscapeOnlyWhatJsonRequires) {
  // The spaces after \x1f and \x7f end the hex escapes, which in C++ would otherwise take in any
  // hex digits that follow. The slash, byte 0x7f and the non-ASCII letters are expected to come
  // out unescaped.
  std::string text = "q\" b\\ / \b\f\n\r\t \x01\x1f \x7f é 中";
  EXPECT_EQ(to_json(text), "\"q\\\" b\\\\ / \\b\\f\\n\\r\\t \\u0001\\u001f \x7f é 中\"");
  auto back = from_json<std::string>(to_json(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, text);
}

// Whole floats keep a ".0", so that they read back as floats and not as integers. The exponent
// form begins at 1e16 for large values and at 1e-6 for small ones.
TEST(JsonWrite, NumbersInTheirShortestForm) {
  const std::vector<std::pair<double, std::string>> floats = {
      {1.0, "1.0"},         {-2.5, "-2.5"},       {0.1, "0.1"},         {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1.5e300, "1.5e300"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
      {1.25e-7, "1.25e-7"}, {0.0, "0.0"},         {-0.0, "-0.0"},
  };
  for (const auto& [value, text] : floats) {
    EXPECT_EQ(to_json(value), text);
    // -0.0 equals 0.0 under ==, so the sign of that row is checked by the text comparison above
    // alone.
    EXPECT_EQ(from_json<double>(text).value(), value);
  }
  // JSON has no notation for NaN or infinity; both become null and so do not read back as numbers.
  EXPECT_EQ(to_json(std::nan("")), "null");
  EXPECT_EQ(to_json(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(to_json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(to_json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(JsonWrite, WrittenRecordsReadBackUnchanged) {
  // The last member, model, holds an empty string, which is not the same as none. It must be
  // written as "" to survive, whereas workspace_id is none and is left out.
  EmailChannel email{true, "imap.x", 993, "u", "p", "smtp.x", 465, "s", "", {"a@x", "b@x"}, std::nullopt, ""};
  for (JsonStyle style : {JsonStyle::compact, JsonStyle::pretty}) {
    auto back = from_json<EmailChannel>(to_json(email, style));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, email);
  }

  WeComChannel wecom;
  wecom.enabled = true;
  // The first bot relies on the default enabled = true and the second sets false, so the round
  // trip covers both.
  wecom.bots = {WeComBot{.bot_id = "b1"}, WeComBot{.enabled = false, .bot_id = "b2", .bot_name = "Two"}};
  // A double cannot hold this value exactly, so it comes back unchanged only if integers stay
  // integers.
  wecom.stream_max_secs = std::numeric_limits<std::uint64_t>::max();
  auto back = from_json<WeComChannel>(to_json(wecom, JsonStyle::pretty));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, wecom);

  // One enumeration is written by its text and the other by its number, which is 4 for
  // AgentType::pi.
  ResolveRequest request{"t", ConflictChoice::keep_remote, AgentType::pi};
  EXPECT_EQ(to_json(request), R"({"teamId":"t","choice":"keepRemote","agent":4})");
  EXPECT_EQ(from_json<ResolveRequest>(to_json(request)).value(), request);
}

}  // namespace
}  // namespace quorval::records
