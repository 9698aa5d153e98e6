/*
 * Checks how a tool call's own timeout limits the wait for the next agent event. The limit is read
 * from the call's JSON input or, failing that, from its parameters, then turned into a deadline
 * with some grace, and wait_remaining_at weighs that deadline against the idle limit. The deadline
 * is an optional owned by the caller and updated event by event. It exists in two forms, Unix
 * seconds and the monotonic Instant, and both are held to the same rules.
 */
#include "runtime/turn_reply/tool_deadline.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>

namespace keshd::runtime::turn_reply {
namespace {

using Params = std::map<std::string, std::string>;

TEST(ToolDeadline, DeclaredTimeoutTable) {
  struct Case {
    const char* name;
    const char* input;
    Params params;
    std::optional<std::uint64_t> declared;
  };
  // A limit must lie in 1 to 86400 seconds. Where a case says "decides none", the input held a
  // number outside that range, and the parameter "30" is ignored. Where it says "gives way", the
  // input held no usable number, and the parameter is used. A fraction is cut first and checked
  // afterwards: 2.9 becomes 2, but 0.5 becomes 0 and so decides none. A negative JSON number gives
  // way instead of deciding.
  const Case cases[] = {
      {"whole seconds", R"({"timeout": 120})", {}, 120},
      {"digit text", R"({"timeout": "90"})", {}, 90},
      {"digit text with plus and blanks", R"({"timeout": " +45 "})", {}, 45},
      {"the smallest limit", R"({"timeout": 1})", {}, 1},
      {"the largest limit", R"({"timeout": 86400})", {}, 86400},
      {"zero decides none without the parameter", R"({"timeout": 0})", {{"timeout", "30"}}, std::nullopt},
      {"beyond a day decides none", R"({"timeout": 86401})", {{"timeout", "30"}}, std::nullopt},
      {"a fraction is cut toward zero", R"({"timeout": 2.9})", {}, 2},
      {"a fraction below one decides none", R"({"timeout": 0.5})", {{"timeout", "30"}}, std::nullopt},
      {"a huge number decides none", R"({"timeout": 1e30})", {{"timeout", "30"}}, std::nullopt},
      {"a negative number gives way", R"({"timeout": -5})", {{"timeout", "30"}}, 30},
      {"a non-numeric text gives way", R"({"timeout": "soon"})", {{"timeout", "30"}}, 30},
      {"a numeric text out of range decides none", R"({"timeout": "0"})", {{"timeout", "30"}}, std::nullopt},
      {"another shape gives way", R"({"timeout": {"s": 5}})", {{"timeout", "30"}}, 30},
      {"no member", R"({"command": "ls"})", {{"timeout", "30"}}, 30},
      {"not JSON", "timeout=5", {{"timeout", "30"}}, 30},
      {"not an object", "[5]", {}, std::nullopt},
      {"parameter out of range", "", {{"timeout", "90000"}}, std::nullopt},
      {"parameter with a sign", "", {{"timeout", "-30"}}, std::nullopt},
      {"parameter overflowing 64 bits", "", {{"timeout", "99999999999999999999"}}, std::nullopt},
      {"nothing declared", "{}", {}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(declared_tool_timeout_secs(c.input, c.params), c.declared) << c.name;
}

TEST(ToolDeadline, ParseTimeoutText) {
  // The largest 64-bit value parses and one more is refused instead of wrapping round. The limit
  // of one day is not applied here, only in declared_tool_timeout_secs.
  EXPECT_EQ(parse_timeout_str("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_timeout_str("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_timeout_str("+"), std::nullopt);
  EXPECT_EQ(parse_timeout_str(""), std::nullopt);
  // Blanks are skipped at the ends only; one between digits makes the text invalid.
  EXPECT_EQ(parse_timeout_str("1 2"), std::nullopt);
  EXPECT_EQ(parse_timeout_str("\t7\n"), 7u);
}

// The input is passed on unchecked, so a test can hand in whatever JSON it needs. The parameters
// stay empty, which leaves the JSON as the only source of a limit.
kesh::AcpEvent tool_use(const std::string& input) {
  kesh::AcpToolUse use;
  use.tool_id = "t1";
  use.tool_name = "bash";
  use.raw_input_json = input;
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::ToolUse{use};
  return event;
}

TEST(ToolDeadline, AToolCallSetsTheDeadlineAndItsResultClearsIt) {
  std::optional<std::int64_t> deadline;
  // 1000 + 60 + 15 = 1075. The later calls pass other times, so a deadline wrongly computed anew
  // would show.
  apply_tool_deadline_unix(tool_use(R"({"timeout": 60})"), deadline, 1000);
  EXPECT_EQ(deadline, 1075) << "the limit plus 15 s of grace";

  kesh::AcpEvent output;
  output.event = kesh::AcpEvent::Output{kesh::AcpOutput{"working", false}};
  apply_tool_deadline_unix(output, deadline, 1010);
  EXPECT_EQ(deadline, 1075) << "other events leave it";
  apply_tool_deadline_unix(kesh::AcpEvent{}, deadline, 1010);
  EXPECT_EQ(deadline, 1075) << "an event without payload leaves it";

  kesh::AcpEvent result;
  result.event = kesh::AcpEvent::ToolResult{kesh::AcpToolResult{}};
  apply_tool_deadline_unix(result, deadline, 1020);
  EXPECT_EQ(deadline, std::nullopt);

  // This sets 2045, and the next call removes it. Without that, the second tool would be held to
  // the first one's limit.
  apply_tool_deadline_unix(tool_use(R"({"timeout": 30})"), deadline, 2000);
  apply_tool_deadline_unix(tool_use(R"({"command": "ls"})"), deadline, 2001);
  EXPECT_EQ(deadline, std::nullopt) << "a tool call without a limit clears the earlier one";
}

using std::chrono::seconds;

// Repeats the rules of the Unix version for Instant, where the grace is again 15 s: 60 gives t0 +
// 75.
TEST(ToolDeadline, OnTheMonotonicClockACallSetsItAndItsResultClearsIt) {
  const Instant t0{seconds(5000)};
  std::optional<Instant> deadline;
  apply_tool_deadline_from_event(tool_use(R"({"timeout": 60})"), deadline, t0);
  EXPECT_EQ(deadline, t0 + seconds(75));

  kesh::AcpEvent thinking;
  thinking.event = kesh::AcpEvent::Thinking{kesh::AcpThinking{"hm"}};
  apply_tool_deadline_from_event(thinking, deadline, t0 + seconds(10));
  EXPECT_EQ(deadline, t0 + seconds(75));

  kesh::AcpEvent result;
  result.event = kesh::AcpEvent::ToolResult{kesh::AcpToolResult{}};
  apply_tool_deadline_from_event(result, deadline, t0 + seconds(20));
  EXPECT_EQ(deadline, std::nullopt);

  // The largest limit given as text: the grace is added after the range check, so 86415 is allowed
  // as a deadline offset.
  apply_tool_deadline_from_event(tool_use(R"({"timeout": "86400"})"), deadline, t0);
  EXPECT_EQ(deadline, t0 + seconds(86415));
  // A limit of zero is out of range and therefore clears the deadline; it does not mean a deadline
  // that is due at once.
  apply_tool_deadline_from_event(tool_use(R"({"timeout": 0})"), deadline, t0);
  EXPECT_EQ(deadline, std::nullopt);
}

TEST(ToolDeadline, WaitRemainingTable) {
  const Instant t0{seconds(1000)};
  struct Case {
    const char* name;
    Instant last_event;
    std::optional<Instant> tool_deadline;
    Instant now;
    Duration expected;
  };
  // The wait ends at the earlier of last_event + 180 s and the tool deadline, and what is left is
  // kept between zero and 180 s. At t0 + 30 a deadline of t0 + 600 changes nothing, leaving 180 -
  // 30 = 150. A clock 5 s behind the last event gives 180, not 185.
  const Case cases[] = {
      {"a fresh wait", t0, std::nullopt, t0, seconds(180)},
      {"part of the idle wait spent", t0, std::nullopt, t0 + seconds(100), seconds(80)},
      {"the idle wait spent", t0, std::nullopt, t0 + seconds(500), Duration::zero()},
      {"a clock behind the last event", t0, std::nullopt, t0 - seconds(5), seconds(180)},
      {"a tool deadline nearer than the idle end", t0, t0 + seconds(20), t0, seconds(20)},
      {"a tool deadline beyond the idle end", t0, t0 + seconds(600), t0 + seconds(30), seconds(150)},
      {"a tool deadline passed", t0, t0 + seconds(20), t0 + seconds(21), Duration::zero()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wait_remaining_at(c.last_event, seconds(180), c.tool_deadline, c.now), c.expected) << c.name;
}

}  // namespace
}  // namespace keshd::runtime::turn_reply
