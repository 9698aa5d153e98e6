/*
 * Checks the store that keeps one running trace for each runtime. Events go in through record()
 * with a runtime id and a turn id, and take() hands the trace out once, provided the turn matches.
 * The ticking clock is shared by all traces of a recorder, so the times in the output also show
 * which events read it.
 */
#include "runtime/turn_trace/recorder.hpp"

#include <gtest/gtest.h>

#include "runtime/turn_trace/events.hpp"

namespace keshd::runtime::turn_trace {
namespace {

using namespace test_events;

TEST(TurnTraceRecorder, KeepsOneTracePerRuntimeAndGivesItOnlyForItsTurn) {
  TurnTraceRecorder recorder(ticking_clock());
  recorder.record("rt-a", "turn-1", 1, "", error("one", ""));
  recorder.record("rt-b", "turn-9", 1, "", error("other runtime", ""));
  recorder.record("rt-a", "turn-1", 2, "", error("two", ""));
  EXPECT_EQ(recorder.size(), 2u);

  // A refused take must leave the trace in place, which the unchanged size below confirms.
  EXPECT_FALSE(recorder.take("rt-a", "turn-2")) << "another turn's trace is not handed out";
  EXPECT_FALSE(recorder.take("rt-none", "turn-1"));
  EXPECT_EQ(recorder.size(), 2u);

  std::optional<TurnTrace> taken = recorder.take("rt-a", "turn-1");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->turn_id(), "turn-1");
  // The lines are numbered within their own trace, 1 and 2, while the time jumps from 1000 to 1002
  // because the event of rt-b read the clock in between.
  EXPECT_EQ(std::move(*taken).finish(),
            R"({"turn_seq":1,"type":"error","ts_ms":1000,"sequence":1,"message":"one"})"
            "\n"
            R"({"turn_seq":2,"type":"error","ts_ms":1002,"sequence":2,"message":"two"})"
            "\n");
  EXPECT_FALSE(recorder.take("rt-a", "turn-1")) << "taken once";
  EXPECT_EQ(recorder.size(), 1u);
}

TEST(TurnTraceRecorder, AnEventOfAnotherTurnStartsAFreshTrace) {
  TurnTraceRecorder recorder(ticking_clock());
  recorder.record("rt-a", "turn-1", 1, "", error("old", ""));
  // The new turn replaces the unfinished trace of the old one. Numbering starts again at 1, and
  // the time 1001 shows that the old event had read 1000.
  recorder.record("rt-a", "turn-2", 5, "", error("new", ""));
  EXPECT_FALSE(recorder.take("rt-a", "turn-1"));
  std::optional<TurnTrace> taken = recorder.take("rt-a", "turn-2");
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::move(*taken).finish(),
            R"({"turn_seq":1,"type":"error","ts_ms":1001,"sequence":5,"message":"new"})"
            "\n");
}

TEST(TurnTraceRecorder, NoTurnIdOrAnUntracedEventRecordsNothing) {
  TurnTraceRecorder recorder(ticking_clock());
  recorder.record("rt-a", "", 1, "", error("no turn", ""));
  // The event is judged before a trace is made for it, so the recorder stays empty.
  recorder.record("rt-a", "turn-1", 1, "", plan_update());
  EXPECT_EQ(recorder.size(), 0u);
  // An untraced event of a new turn leaves the old turn's trace alone.
  recorder.record("rt-a", "turn-1", 1, "", error("kept", ""));
  recorder.record("rt-a", "turn-2", 2, "", plan_update());
  EXPECT_TRUE(recorder.take("rt-a", "turn-1"));
}

TEST(TurnTraceRecorder, DiscardDropsTheTraceWhateverItsTurn) {
  TurnTraceRecorder recorder(ticking_clock());
  recorder.record("rt-a", "turn-1", 1, "", output("partial"));
  recorder.record("rt-b", "turn-1", 1, "", output("kept"));
  recorder.discard("rt-a");
  // Discarding a runtime without a trace does nothing.
  recorder.discard("rt-unknown");
  EXPECT_FALSE(recorder.take("rt-a", "turn-1"));
  EXPECT_TRUE(recorder.take("rt-b", "turn-1"));
}

}  // namespace
}  // namespace keshd::runtime::turn_trace
