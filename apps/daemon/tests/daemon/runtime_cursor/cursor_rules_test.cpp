// The cursor rules over a session's messages, and who a message mentions.

#include "daemon/runtime_cursor/cursor_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/runtime_cursor/mentions.hpp"

namespace keshd::daemon::runtime_cursor {
namespace {

constexpr std::string_view kAgent = "agent-1";

// "id:sender" or "id:sender@mentioned,..." -> a message.
StoredMessage msg(const std::string& id, const std::string& sender, std::vector<std::string> mentions = {}) {
  StoredMessage message;
  message.message_id = id;
  message.sender_actor_id = sender;
  if (mentions.empty()) {
    // Without mentions the metadata is the JSON value null, so these messages also exercise the
    // parser on something that is not an object.
    message.metadata_json = "null";
  } else {
    // Builds the inside of a JSON array: ids a and b become "a","b". Nothing is escaped, so the
    // ids used in tests must not contain quotes or backslashes.
    std::string list;
    for (const auto& m : mentions)
      list += (list.empty() ? "\"" : ",\"") + m + "\"";
    message.metadata_json = "{\"mention_actor_ids\":[" + list + "]}";
  }
  return message;
}

std::vector<std::string> ids(const std::vector<StoredMessage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list)
    out.push_back(m.message_id);
  return out;
}

TEST(Mentions, ParseAndMatchExactly) {
  struct Case {
    const char* name;
    std::string metadata;
    std::vector<std::string> parsed;
  };
  // One element of the wrong type voids the whole list: ["agent-1",7] parses to nothing, not to
  // agent-1 alone. Malformed metadata likewise means no mentions and is not an error.
  const std::vector<Case> cases = {
      {"array of ids", R"({"mention_actor_ids":["agent-1","u2"]})", {"agent-1", "u2"}},
      {"a number among the ids", R"({"mention_actor_ids":["agent-1",7]})", {}},
      {"a null among the ids", R"({"mention_actor_ids":[null,"agent-1"]})", {}},
      {"no key", R"({"other":["agent-1"]})", {}},
      {"not an array", R"({"mention_actor_ids":"agent-1"})", {}},
      {"not an object", R"(["agent-1"])", {}},
      {"null", "null", {}},
      {"not JSON", "{mention_actor_ids", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_mention_actor_ids(c.metadata), c.parsed) << c.name;
    // The expected match is derived from the parsed list. That works only while each row with a
    // non-empty list names the agent; a row listing other actors alone would need its own
    // expectation.
    EXPECT_EQ(is_mentioned_to(c.metadata, kAgent), !c.parsed.empty()) << c.name;
  }
  EXPECT_FALSE(is_mentioned_to(R"({"mention_actor_ids":["AGENT-1"]})", kAgent)) << "actor ids are exact";
}

TEST(CursorRules, MessageIndexIgnoresAsciiCaseOnly) {
  // The first two ids differ only in ASCII case, so a lookup cannot reach the second one: even
  // "M-A1" returns index 0. The third has a letter outside ASCII, which is compared as it is.
  const std::vector<StoredMessage> list = {msg("m-A1", "u"), msg("M-a1", "u"), msg("m-Ä", "u")};
  EXPECT_EQ(message_index(list, "M-A1"), 0u) << "the first match wins";
  EXPECT_EQ(message_index(list, "m-a1"), 0u);
  EXPECT_EQ(message_index(list, "m-Ä"), 2u);
  EXPECT_EQ(message_index(list, "m-ä"), std::nullopt) << "non-ASCII letters keep their case";
  // A prefix is not a match; the whole id has to agree.
  EXPECT_EQ(message_index(list, "m-a"), std::nullopt);
  EXPECT_EQ(message_index({}, "m-a1"), std::nullopt);
  // Persisting lowers by the same ASCII rule, so a stored cursor can still be found in the list it
  // came from.
  EXPECT_EQ(persisted_cursor("Msg-ÄB-9"), "msg-Äb-9");
}

// The only agent message is at index 1, so just position 0 has a reply after it. Position 9 in a
// list of three must give false and not read past the end.
TEST(CursorRules, AgentReplyAfterAPosition) {
  const std::vector<StoredMessage> list = {msg("1", "u"), msg("2", std::string(kAgent)), msg("3", "u")};
  EXPECT_TRUE(has_agent_reply_after(list, 0, kAgent));
  EXPECT_FALSE(has_agent_reply_after(list, 1, kAgent)) << "its own message is not after it";
  EXPECT_FALSE(has_agent_reply_after(list, 2, kAgent)) << "last position";
  EXPECT_FALSE(has_agent_reply_after(list, 9, kAgent)) << "beyond the list";
}

TEST(CursorRules, ActionableInbound) {
  const std::string a(kAgent);
  struct Case {
    const char* name;
    std::vector<StoredMessage> list;
    bool actionable;
  };
  // A reply settles only a mention of the agent. A message that mentions nobody, or someone else,
  // stays actionable even when the agent wrote after it, as in the row where "other" is mentioned.
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"all from the agent", {msg("1", a), msg("2", a, {a})}, false},
      {"inbound without mention", {msg("1", a), msg("2", "u")}, true},
      {"mention of someone else", {msg("1", "u", {"other"}), msg("2", a)}, true},
      {"answered mention", {msg("1", "u", {a}), msg("2", a)}, false},
      {"unanswered mention", {msg("1", a), msg("2", "u", {a})}, true},
      {"answered then unanswered", {msg("1", "u", {a}), msg("2", a), msg("3", "u", {a})}, true},
      // The lookup by id finds the first copy, which has a reply after it.
      {"mention id repeated in other case", {msg("x", "u", {a}), msg("2", a), msg("X", "u", {a})}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(slice_has_actionable_inbound(c.list, kAgent), c.actionable) << c.name;
}

TEST(CursorRules, MessagesStrictlyAfterCursor) {
  const std::vector<StoredMessage> list = {msg("m1", "u"), msg("m2", "u"), msg("m3", "u")};
  struct Case {
    const char* name;
    std::optional<std::string> cursor;
    std::vector<std::string> expected;
  };
  // A cursor that is empty or not in the list selects everything, so an unknown position leads to
  // repeated messages and not to lost ones.
  const std::vector<Case> cases = {
      {"no cursor", std::nullopt, {"m1", "m2", "m3"}},
      {"empty cursor", "", {"m1", "m2", "m3"}},
      {"first", "m1", {"m2", "m3"}},
      {"other case", "M2", {"m3"}},
      {"last", "m3", {}},
      {"not listed", "other-session-msg", {"m1", "m2", "m3"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(messages_strictly_after_cursor(list, c.cursor)), c.expected) << c.name;
}

TEST(CursorRules, EffectiveCursor) {
  const std::string a(kAgent);
  // m2 is an answered mention (m3 answers it); m4 mentions the agent unanswered.
  const std::vector<StoredMessage> list = {msg("m1", "u"), msg("M2", "u", {a}), msg("m3", a),
                                           msg("m4", "u", {a}), msg("m5", "u")};
  struct Case {
    const char* name;
    std::vector<StoredMessage> list;
    std::optional<std::string> current;
    std::optional<std::string> expected;
  };
  // The result is whichever lies further on, the last answered mention or the current cursor. With
  // the mention at index 1, "m1" at index 0 yields to "M2", while "M5" at index 4 wins and comes
  // back as the listed "m5". A current cursor that is not listed has no position and is dropped,
  // which leaves nothing when no mention was answered either.
  const std::vector<Case> cases = {
      {"empty list", {}, "m1", std::nullopt},
      {"answered mention, no cursor", list, std::nullopt, "M2"},
      {"cursor behind the mention", list, "m1", "M2"},
      {"cursor at the mention", list, "m2", "M2"},
      {"cursor further on, listed form", list, "M5", "m5"},
      {"cursor not listed", list, "elsewhere", "M2"},
      {"no answered mention, cursor listed", {msg("m1", "u"), msg("m2", "u", {a})}, "M1", "m1"},
      {"no answered mention, cursor not listed", {msg("m1", "u")}, "zz", std::nullopt},
      {"no answered mention, no cursor", {msg("m1", "u")}, std::nullopt, std::nullopt},
      {"the last answered mention counts",
       {msg("m1", "u", {a}), msg("m2", a), msg("m3", "u", {a}), msg("m4", a)},
       std::nullopt,
       "m3"},
      {"the agent mentioning itself is not a mention",
       {msg("m1", a, {a}), msg("m2", a)},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compute_effective_cursor_from_messages(c.list, kAgent, c.current), c.expected) << c.name;
}

TEST(CursorRules, LastUnansweredMentionScansFromTheEnd) {
  const std::string a(kAgent);
  // The vector type is spelled out because an empty list gives the compiler nothing to deduce the
  // element type from.
  EXPECT_EQ(last_unanswered_mention(std::vector<StoredMessage>{}, kAgent), std::nullopt);
  EXPECT_EQ(last_unanswered_mention(std::vector{msg("1", "u", {a}), msg("2", a)}, kAgent), std::nullopt);
  // Messages 1 and 2 both mention the agent without a reply. The later one, at index 1, is
  // returned, and message 3 without a mention does not hide it.
  EXPECT_EQ(
      last_unanswered_mention(std::vector{msg("1", "u", {a}), msg("2", "u", {a}), msg("3", "u")}, kAgent),
      1u);
  // The agent's message that mentions itself is no mention to answer, but it does count as the
  // reply to message 1.
  EXPECT_EQ(last_unanswered_mention(std::vector{msg("1", "u", {a}), msg("2", a, {a})}, kAgent), std::nullopt);
}

}  // namespace
}  // namespace keshd::daemon::runtime_cursor
