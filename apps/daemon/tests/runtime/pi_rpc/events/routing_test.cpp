/*
 * Checks where a host's record ends up: as a frame in the channel of one session, or dropped with
 * or without a log line. Each test attaches routes to a backend, dispatches parsed records under a
 * pool key and then collects the frames the runtime's end received. The session comes from the
 * record's sessionId or, when that is unusable, from the session recorded on the pooled
 * single-session host. The route found that way supplies the reply-to and keeps the translation
 * state between records.
 */
#include "runtime/pi_rpc/events/routing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "pi_rpc/acp_print.hpp"
#include "pi_rpc/events/harness.hpp"
#include "runtime/pi_rpc/translate/builders.hpp"

namespace keshd::runtime::pi_rpc::events {
namespace {

using testing::Backend;
using testing::json;
using testing::test_key;

constexpr const char* kA = "pi:/sessions/a.jsonl";
constexpr const char* kB = "pi:/sessions/b.jsonl";

// The event expected for a text delta: a piece of output that is not yet complete.
kesh::AcpEvent output(std::string text) {
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::Output{kesh::AcpOutput{.text = std::move(text), .is_complete = false}};
  return event;
}

TEST(HostRecordRouting, EventsGoToTheSessionTheyNameWithItsTurnsReplyTo) {
  Backend backend;
  // Only this route gets a reply-to, so the checks below also show that one session's value does
  // not leak into the other's frames.
  auto a = backend.attach(kA, test_key(), [](Route& route) { route.reply_to = "kesh-3"; });
  auto b = backend.attach(kB, test_key());
  backend.dispatch(json(R"({"type":"message_update","sessionId":"pi:/sessions/a.jsonl",
      "assistantMessageEvent":{"type":"text_delta","delta":"hi","contentIndex":0}})"));
  backend.dispatch(json(R"({"type":"tool_execution_start","sessionId":"pi:/sessions/b.jsonl",
      "toolCallId":"c1","toolName":"read","args":{"path":"x"}})"));

  // Frames pass through a forwarding task on the io_context. frames() polls it first, so reading
  // the channel directly could miss some.
  const auto to_a = backend.frames(a);
  ASSERT_EQ(to_a.size(), 1u);
  EXPECT_EQ(to_a[0].acp_session_id, kA);
  EXPECT_EQ(to_a[0].event, output("hi"));
  EXPECT_EQ(to_a[0].reply_to, "kesh-3");
  const auto to_b = backend.frames(b);
  ASSERT_EQ(to_b.size(), 1u);
  EXPECT_EQ(to_b[0].acp_session_id, kB);
  EXPECT_TRUE(std::holds_alternative<kesh::AcpEvent::ToolUse>(*to_b[0].event.event));
  EXPECT_EQ(to_b[0].reply_to, std::nullopt);
  // The start record stored the tool's name under its call id: toolCallId "c1" maps to "read" in
  // the route of kB, where later records of that session can find it.
  EXPECT_EQ(backend.route(kB).translation.tools.at("c1"), "read") << "translation state lives in the route";
}

// The fallback applies when sessionId is absent, empty or not a string. The three deltas below
// take one case each, and all reach kA through the host's current_session.
TEST(HostRecordRouting, ASingleSessionHostsEventsGoToTheSessionItRecords) {
  keshd::testing::LogCapture log;
  Backend backend;
  auto legacy = backend.attach(kA, test_key());
  auto pipe = testing::pipe_host(backend.io.get_executor());
  auto host = testing::idle_process(pipe.client, process::PiSessionMode::LegacyRpc);
  {
    // current_session is guarded by the host's own mutex, so it is set under that lock even though
    // the test has no other thread here.
    std::lock_guard lock(host->current_session_mutex);
    host->current_session = kA;
  }
  backend.shared->pool.insert(test_key(), host);

  // No client is passed: the host is looked up in the pool by key, which is why it had to be
  // inserted first.
  backend.dispatch(json(R"({"type":"message_update",
      "assistantMessageEvent":{"type":"text_delta","delta":"one"}})"));
  backend.dispatch(json(R"({"type":"message_update","sessionId":"",
      "assistantMessageEvent":{"type":"text_delta","delta":"two"}})"));
  backend.dispatch(json(R"({"type":"message_update","sessionId":7,
      "assistantMessageEvent":{"type":"text_delta","delta":"three"}})"));
  const auto frames = backend.frames(legacy);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].event, output("one"));
  EXPECT_EQ(frames[1].event, output("two"));
  EXPECT_EQ(frames[2].event, output("three"));
  EXPECT_EQ(frames[0].acp_session_id, kA);

  // Under another key there is no host to ask.
  backend.dispatch(
      json(R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"x"}})"), nullptr,
      test_key("/elsewhere"));
  EXPECT_EQ(log.count("pi event with no session dropped worktree=/elsewhere event_type=message_update"), 1)
      << log.text();
  EXPECT_TRUE(backend.frames(legacy).empty());
}

// None of these records may produce a frame, including those that name kA, which has a route. What
// differs is whether the drop is logged, and with which text and level.
TEST(HostRecordRouting, DroppedRecordsTable) {
  struct Case {
    const char* name;
    const char* record;
    const char* log_line;  // nullptr: nothing logged by the routing
  };
  // A type that cannot be read as a string is logged as empty: both {"type":5} and the array [1,2]
  // give event_type="". A host_error is logged whole at warning level, and is not forwarded
  // although its session is routed.
  const Case cases[] = {
      {"no session", R"({"type":"message_update"})",
       "debug pi event with no session dropped worktree=/work/tree event_type=message_update"},
      {"type not a string", R"({"type":5})",
       "debug pi event with no session dropped worktree=/work/tree event_type=\"\""},
      {"not an object", R"([1,2])",
       "debug pi event with no session dropped worktree=/work/tree event_type=\"\""},
      {"unrouted session", R"({"type":"message_end","sessionId":"pi:/gone"})",
       "debug pi event for unrouted session dropped session_id=pi:/gone event_type=message_end"},
      {"host_error",
       R"({"type":"host_error","error":"extension missing","sessionId":"pi:/sessions/a.jsonl"})",
       R"(warning pi host reported a startup error worktree=/work/tree event="{\"type\":\"host_error\",\"error\":\"extension missing\",\"sessionId\":\"pi:/sessions/a.jsonl\"}")"},
      {"host_ready names a session", R"({"type":"host_ready","sessionId":"pi:/sessions/a.jsonl"})", nullptr},
      {"agent_end", R"({"type":"agent_end","sessionId":"pi:/sessions/a.jsonl","leafId":"e1"})", nullptr},
      {"an unknown type", R"({"type":"mystery_event","sessionId":"pi:/sessions/a.jsonl"})", nullptr},
      {"compaction of an unrouted session", R"({"type":"compaction_end","sessionId":"pi:/gone"})", nullptr},
  };
  for (const Case& c : cases) {
    // A new capture and backend for each case keep lines()[0] tied to the record just dispatched.
    // The capture comes first so that it outlives the backend.
    keshd::testing::LogCapture log;
    Backend backend;
    auto a = backend.attach(kA, test_key());
    backend.dispatch(json(c.record));
    EXPECT_TRUE(backend.frames(a).empty()) << c.name;
    if (c.log_line) {
      // Exactly one line is required, so a record that was logged twice would fail as well.
      ASSERT_EQ(log.lines().size(), 1u) << c.name << "\n" << log.text();
      EXPECT_EQ(log.lines()[0], c.log_line) << c.name;
    } else {
      EXPECT_EQ(log.text(), "") << c.name;
    }
  }
}

// The payload is rebuilt, not copied. The start has no result and says completed false; the end
// has one, so completed is true, tokensBefore stays 900 and estimatedTokensAfter 100 becomes
// tokensAfter.
TEST(HostRecordRouting, CompactionEventsCarryTheirPayload) {
  Backend backend;
  auto a = backend.attach(kA, test_key(), [](Route& route) { route.reply_to = "kesh-9"; });
  backend.dispatch(
      json(R"({"type":"compaction_start","sessionId":"pi:/sessions/a.jsonl","reason":"manual"})"));
  backend.dispatch(json(R"({"type":"compaction_end","sessionId":"pi:/sessions/a.jsonl","reason":"manual",
      "result":{"tokensBefore":900,"estimatedTokensAfter":100}})"));
  const auto frames = backend.frames(a);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].event, translate::raw_json_event(
                                 "compaction_start",
                                 R"({"reason":"manual","auto":false,"overflow":false,"completed":false})"));
  EXPECT_EQ(
      frames[1].event,
      translate::raw_json_event(
          "compaction_end",
          R"({"reason":"manual","auto":false,"overflow":false,"completed":true,"tokensBefore":900,"tokensAfter":100})"));
  EXPECT_EQ(frames[1].reply_to, "kesh-9");
}

// The receiver is destroyed at the end of the inner block while the route for kA stays in the
// table, so records for kA still find a route but its channel has no reader.
TEST(HostRecordRouting, FramesForAGoneRuntimeAreDroppedAndTheReaderGoesOn) {
  Backend backend;
  { auto gone = backend.attach(kA, test_key()); }
  auto b = backend.attach(kB, test_key());
  for (int i = 0; i < 3; ++i)
    backend.dispatch(json(R"({"type":"extension_error","sessionId":"pi:/sessions/a.jsonl","error":"x"})"));
  // Backend::run rethrows whatever a dispatch throws, so getting here shows that the three records
  // for kA raised nothing. The frame for kB then shows that other sessions are still served.
  backend.dispatch(json(R"({"type":"extension_error","sessionId":"pi:/sessions/b.jsonl","error":"y"})"));
  const auto frames = backend.frames(b);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].event, translate::error_event(translate::kExtensionError, "y"));
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::events
