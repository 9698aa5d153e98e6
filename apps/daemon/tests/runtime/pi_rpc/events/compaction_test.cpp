/*
 * Checks how a compaction event becomes the payload sent on the wire, and how a token count is
 * read from a JSON value. Both tests feed parsed JSON literals to the code and compare with fixed
 * results. The payload is compared as dumped text, so the order of its keys counts as well as
 * their values.
 */
#include "runtime/pi_rpc/events/compaction.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace keshd::runtime::pi_rpc::events {
namespace {

using Json = nlohmann::ordered_json;

TEST(CompactionWirePayload, Table) {
  struct Case {
    const char* name;
    const char* event;
    bool completed;
    const char* payload;
  };
  // The reason "manual" turns auto off; a missing or non-string reason falls back to "threshold".
  // The completed flag follows the argument, not the event's type. An unusable count leaves its
  // key out: -5 and "12" give no token keys, while 1.9 gives 1 and 1e30 gives the largest unsigned
  // 64-bit value.
  const Case cases[] = {
      {"manual", R"({"type":"compaction_start","reason":"manual"})", false,
       R"({"reason":"manual","auto":false,"overflow":false,"completed":false})"},
      {"no reason", R"({"type":"compaction_end"})", true,
       R"({"reason":"threshold","auto":true,"overflow":false,"completed":true})"},
      {"reason not a string", R"({"type":"compaction_end","reason":3})", true,
       R"({"reason":"threshold","auto":true,"overflow":false,"completed":true})"},
      {"overflow with counts",
       R"({"reason":"overflow","result":{"tokensBefore":120000,"estimatedTokensAfter":30000}})", true,
       R"({"reason":"overflow","auto":true,"overflow":true,"completed":true,"tokensBefore":120000,"tokensAfter":30000})"},
      {"counts that are not usable",
       R"({"reason":"threshold","result":{"tokensBefore":-5,"estimatedTokensAfter":"12"}})", true,
       R"({"reason":"threshold","auto":true,"overflow":false,"completed":true})"},
      {"fractions are cut, huge values saturate",
       R"({"reason":"threshold","result":{"tokensBefore":1.9,"estimatedTokensAfter":1e30}})", true,
       R"({"reason":"threshold","auto":true,"overflow":false,"completed":true,"tokensBefore":1,"tokensAfter":18446744073709551615})"},
      {"negative zero is zero", R"({"result":{"tokensBefore":-0.0}})", false,
       R"({"reason":"threshold","auto":true,"overflow":false,"completed":false,"tokensBefore":0})"},
      {"result not an object", R"({"result":[1,2]})", false,
       R"({"reason":"threshold","auto":true,"overflow":false,"completed":false})"},
      {"event not an object", R"("compaction_start")", false,
       R"({"reason":"threshold","auto":true,"overflow":false,"completed":false})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compaction_wire_payload(Json::parse(c.event), c.completed).dump(), c.payload) << c.name;
}

TEST(TokenCount, Table) {
  EXPECT_EQ(token_count(Json::parse("18446744073709551615")), 18446744073709551615u);
  // One above the unsigned 64-bit maximum is parsed as a floating-point number, so this takes a
  // different path from the line before and has to saturate to the same value.
  EXPECT_EQ(token_count(Json::parse("18446744073709551616")), 18446744073709551615u);
  EXPECT_EQ(token_count(Json::parse("0")), 0u);
  EXPECT_EQ(token_count(Json::parse("-1")), std::nullopt);
  EXPECT_EQ(token_count(Json::parse("true")), std::nullopt);
  EXPECT_EQ(token_count(Json::parse("null")), std::nullopt);
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::events
