// Stopping runtimes, detaching backend sessions, the idle-detach checks and
// the capacity evictions.

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "ops_fixture.hpp"
#include "quorval/runtime_env/active_session.hpp"

namespace keshd::runtime::testing_ops {
namespace {

namespace fs = std::filesystem;

using StopRuntime = RuntimeOps;

// Answers the detach by hand, so the state between the stop's two halves can be seen. stop_runtime
// first takes the runtime out of the table and queues the Detach, then waits for the reply on the
// command's done sender before it returns the stopped handle.
TEST_F(StopRuntime, AStopRemovesEverythingOfTheRuntimeAndWaitsForTheDetach) {
  testing::LogCapture log;
  auto service = with_context_service();
  const fs::path worktree = home_.home() / "work";
  fs::create_directories(worktree);
  fake_->attach_answers.push_back(attached_as("s1"));
  cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);
  ASSERT_TRUE(finish(manager().start_runtime_with_model(start_of("s1", "", worktree.string()))));
  test_files::write_file(quorval::runtime_env::active_session::active_session_id_write_path(worktree),
                         "s1\n");
  manager().mark_http_owned("s1");
  manager().agent_state().models["s1"] = "openai/gpt-5";
  manager().set_available_commands("s1", {kesh::AcpAvailableCommand{"compact", "", ""}});
  (void)manager().take_table_changed();

  // The changed flag was taken just above, so the one read at the end can come only from this
  // stop.
  auto stopped = drive(manager().stop_runtime("s1"));
  ASSERT_FALSE(stopped->done()) << "the stop did not wait for the detach acknowledgement";
  EXPECT_EQ(manager().get_handle("s1"), nullptr) << "gone from the table before the wait";
  auto commands = queued_commands();
  ASSERT_EQ(commands.size(), 1u);
  auto& detach = std::get<backend::Detach>(commands[0]);
  EXPECT_EQ(detach.acp_session_id, "pi:/sessions/s1.jsonl");
  ASSERT_TRUE(detach.done);
  // This reply is what the stop is waiting for; settle() then lets it resume and run to its end.
  detach.done->send(std::monostate{});
  settle();
  ASSERT_TRUE(stopped->done());

  ASSERT_TRUE(stopped->value());
  EXPECT_EQ(stopped->value()->agent_id, "s1");
  EXPECT_EQ(manager().aggregator("s1"), nullptr);
  EXPECT_EQ(manager().agent_state().model("s1"), std::nullopt);
  EXPECT_FALSE(manager().agent_state().available_commands.contains("s1"));
  EXPECT_FALSE(manager().is_http_owned("s1"));
  EXPECT_TRUE(manager().take_table_changed());
  EXPECT_EQ(manager().take_stopped_sessions(),
            (std::vector<std::pair<std::string, std::string>>{{"s1", "s1"}}));
  // The session context is looked up by host generation and backend session id, not by runtime id,
  // so it has to be withdrawn separately from the table entry.
  EXPECT_FALSE(context_resolves(*service, "pi-gen-1", "pi:/sessions/s1.jsonl"));
  EXPECT_EQ(quorval::runtime_env::active_session::read_active_session_id(worktree), std::nullopt)
      << "the workspace still names the stopped session";
  EXPECT_EQ(log.count("info agent stopped agent_id=s1"), 1) << log.text();
  EXPECT_EQ(log.count("timed out"), 0) << log.text();
}

// The workspace's record is cleared only when it names the session being stopped. Here the file
// says s2 while s1 stops, so a stop that cleared it blindly would lose the record of another
// session.
TEST_F(StopRuntime, AnActiveSessionRecordOfAnotherSessionIsKept) {
  const fs::path worktree = home_.home() / "work";
  fs::create_directories(worktree);
  fake_->attach_answers.push_back(attached_as("s1"));
  cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);
  ASSERT_TRUE(finish(manager().start_runtime_with_model(start_of("s1", "", worktree.string()))));
  test_files::write_file(quorval::runtime_env::active_session::active_session_id_write_path(worktree),
                         "s2\n");
  // With the loop closed there is no acknowledgement to wait for, so the stop can finish without
  // one.
  close_loop();
  ASSERT_TRUE(finish(manager().stop_runtime("s1")));
  EXPECT_EQ(quorval::runtime_env::active_session::read_active_session_id(worktree), "s2");
}

// An id that is not in the table gives an empty result and leaves no trace: the changed flag stays
// down, no stopped session is noted and no Detach is queued. s1 is there to show that other
// runtimes are left alone.
TEST_F(StopRuntime, AnUnknownRuntimeStopsNothing) {
  started("s1");
  (void)manager().take_table_changed();
  EXPECT_FALSE(finish(manager().stop_runtime("s9")));
  EXPECT_NE(manager().get_handle("s1"), nullptr);
  EXPECT_FALSE(manager().take_table_changed());
  EXPECT_TRUE(manager().take_stopped_sessions().empty());
  EXPECT_TRUE(queued_commands().empty());
}

TEST_F(StopRuntime, AnAcknowledgementThatNeverComesIsLoggedAndTheStopCompletes) {
  testing::LogCapture log;
  started("s1");
  // The loop keeps the command and never answers; the wait is cut to nothing
  // rather than waited out.
  manager().set_detach_ack_wait(std::chrono::seconds(0));
  auto stopped = drive(manager().stop_runtime("s1"));
  // Keeping this vector alive keeps the reply sender inside the Detach alive. Were it dropped, the
  // wait would end as a lost acknowledgement, which logs nothing, and the warning count below
  // would be 0 instead of 1.
  auto commands = queued_commands();  // held, unanswered
  settle();
  ASSERT_TRUE(stopped->done());
  EXPECT_TRUE(stopped->value());
  EXPECT_EQ(manager().get_handle("s1"), nullptr);
  EXPECT_EQ(log.count("warning timed out waiting for runtime detach acknowledgement "
                      "acp_session_id=pi:/sessions/s1.jsonl"),
            1)
      << log.text();
}

// The counterpart of the timeout: the vector returned by queued_commands() is a temporary, so the
// Detach and its reply sender are destroyed at the end of that statement. The wait then ends
// because no reply can come any more, not because time ran out, and no warning is logged.
TEST_F(StopRuntime, ALostAcknowledgementEndsTheWaitSilently) {
  testing::LogCapture log;
  started("s1");
  auto stopped = drive(manager().stop_runtime("s1"));
  ASSERT_FALSE(stopped->done());
  queued_commands();  // the loop drops the command with its reply sender
  settle();
  ASSERT_TRUE(stopped->done());
  EXPECT_EQ(log.count("timed out"), 0) << log.text();
}

TEST_F(StopRuntime, AClosedCommandChannelSkipsTheWait) {
  started("s1");
  close_loop();
  // The detach wait is its full 5 s here: a stop that waited would not be
  // done after running what is ready.
  auto stopped = drive(manager().stop_runtime("s1"));
  ASSERT_TRUE(stopped->done());
  EXPECT_TRUE(stopped->value());
}

// The session id decides whether a stopped session is noted, not the runtime id. The removal
// itself still counts as a table change.
TEST_F(StopRuntime, ARuntimeWithoutASessionAddsNoStoppedSession) {
  RuntimeHandle& handle = started("s1");
  // The reference points at the handle in the table, so the stop sees this edit.
  handle.session_id.clear();
  close_loop();
  ASSERT_TRUE(finish(manager().stop_runtime("s1")));
  EXPECT_TRUE(manager().take_stopped_sessions().empty());
  EXPECT_TRUE(manager().take_table_changed());
}

// detach_backend_session takes a command sender and a backend session id instead of a runtime id,
// so it can detach a session that no runtime in the table holds. It waits and warns the way
// stop_runtime does.
TEST_F(StopRuntime, DetachingABackendSessionTouchesNoTable) {
  testing::LogCapture log;
  started("s1");
  (void)manager().take_table_changed();
  backend::CommandSender commands = *manager().get_handle("s1")->commands;
  manager().set_detach_ack_wait(std::chrono::seconds(0));
  auto detached = drive(manager().detach_backend_session(commands, "pi:/sessions/other.jsonl"));
  // Held until the end of the test, so the zero wait runs out instead of ending early on a dropped
  // reply sender.
  auto queued = queued_commands();
  settle();
  ASSERT_TRUE(detached->done());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(std::get<backend::Detach>(queued[0]).acp_session_id, "pi:/sessions/other.jsonl");
  EXPECT_NE(manager().get_handle("s1"), nullptr);
  EXPECT_FALSE(manager().take_table_changed());
  EXPECT_EQ(
      log.count(
          "timed out waiting for runtime detach acknowledgement acp_session_id=pi:/sessions/other.jsonl"),
      1);
}

// --- idle detach

TEST_F(StopRuntime, IdleDetachSnapshotAndCheckout) {
  started("s1");
  EXPECT_EQ(manager().idle_detach_snapshot("s1"),
            (std::pair<std::string, std::string>{"s1", "pi:/sessions/s1.jsonl"}));
  EXPECT_EQ(manager().idle_detach_snapshot("s9"), std::nullopt);
  EXPECT_TRUE(manager().can_graceful_idle_detach("s1"));
  EXPECT_FALSE(manager().can_graceful_idle_detach("s9"));
  // A checkout takes the event receiver out of the runtime. Until it is checked in again, a
  // graceful detach is refused, as it would pull the session away from the caller reading the
  // turn.
  auto turn = manager().checkout_turn_for_acp("pi:/sessions/s1.jsonl");
  ASSERT_TRUE(turn);
  EXPECT_FALSE(manager().can_graceful_idle_detach("s1")) << "an awaiting caller holds the turn";
  manager().checkin_turn("s1", std::move(turn->event_rx));
  EXPECT_TRUE(manager().can_graceful_idle_detach("s1"));
}

// Builds the event that opens a turn (idle to active) or closes one (active to idle) in the cases
// below.
kesh::AcpEvent status_change(AgentStatus from, AgentStatus to) {
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::StatusChange{kesh::AcpStatusChange{from, to}};
  return event;
}

// Builds a text output event. Without a status change before it, it already makes an open turn
// with activity, which is what the third case relies on.
kesh::AcpEvent output(const std::string& text) {
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::Output{kesh::AcpOutput{text, false}};
  return event;
}

// An active status is not enough by itself: the three cases with AGENT_STATUS_ACTIVE need no
// synthetic end, while the idle one does, because its turn has output and was never closed. An
// unknown id needs none either.
TEST_F(StopRuntime, ASyntheticEndIsNeededForAStartedTurnThatIsOpenOrActive) {
  using enum AgentStatus;
  struct Case {
    const char* name;
    std::vector<kesh::AcpEvent> events;
    AgentStatus status;
    bool needed;
  };
  const Case cases[] = {
      {"no turn", {}, AGENT_STATUS_ACTIVE, false},
      {"a turn opened by its start, nothing done yet",
       {status_change(AGENT_STATUS_IDLE, AGENT_STATUS_ACTIVE)},
       AGENT_STATUS_ACTIVE,
       false},
      {"output in an open turn", {output("working")}, AGENT_STATUS_IDLE, true},
      {"a turn that has closed",
       {output("done"), status_change(AGENT_STATUS_ACTIVE, AGENT_STATUS_IDLE)},
       AGENT_STATUS_ACTIVE,
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a runtime of its own, s1 to s4, so no turn state carries over from the case
    // before.
    const std::string id = "s" + std::to_string(++n);
    started(id).status = c.status;
    // Events go straight into the aggregator and the status is set by hand, so the two can
    // disagree as a case requires.
    turn_aggregator::TurnAggregator* turn = manager().aggregator(id);
    for (const kesh::AcpEvent& event : c.events)
      (void)turn->ingest(event);
    EXPECT_EQ(manager().needs_synthetic_idle_detach(id), c.needed) << c.name;
  }
  EXPECT_FALSE(manager().needs_synthetic_idle_detach("unknown"));
}

// Preparing the detach opens a turn where there is none and marks it as active and ended by the
// idle timeout. The second argument adds the approval timeout mark, set for s2 only. An unknown id
// is ignored.
TEST_F(StopRuntime, PreparingAnIdleTimeoutDetachMarksTheTurn) {
  started("s1");
  started("s2");
  manager().prepare_idle_timeout_detach("s1", false);
  manager().prepare_idle_timeout_detach("s2", true);
  manager().prepare_idle_timeout_detach("unknown", true);
  const turn_aggregator::TurnAggregator* plain = manager().aggregator("s1");
  EXPECT_TRUE(plain->has_open_turn());
  EXPECT_TRUE(plain->had_activity());
  EXPECT_TRUE(plain->idle_timeout());
  EXPECT_FALSE(plain->approval_timeout());
  EXPECT_TRUE(manager().aggregator("s2")->approval_timeout());

  // An open turn keeps its id.
  const std::string turn_id = *plain->turn_id();
  // The id was copied by value above, so a new turn started by this call would show as a
  // difference.
  manager().prepare_idle_timeout_detach("s1", false);
  EXPECT_EQ(manager().aggregator("s1")->turn_id(), turn_id);
}

// --- capacity

TEST_F(StopRuntime, EvictingForCapacityStopsTheLeastRecentlyActiveIdleRuntime) {
  // Six runtimes, three of them out of the running: x is excluded by the caller, b is checked out
  // and c has its turn lock held. Of the rest, a was active at 300 and d and e at 200, so the tie
  // goes to d.
  testing::LogCapture log;
  started("a").last_activity_at = 300;
  started("b").last_activity_at = 100;  // checked out below
  started("c").last_activity_at = 100;  // a turn in flight below
  started("d").last_activity_at = 200;
  started("e").last_activity_at = 200;
  started("x").last_activity_at = 50;  // the session being started
  auto turn = manager().checkout_turn_for_acp("pi:/sessions/b.jsonl");
  ASSERT_TRUE(turn);
  // The lock lasts as long as held does, so c stays busy through both evictions.
  auto held = manager().get_handle("c")->turn_lock.try_lock();
  ASSERT_TRUE(held);
  // An eviction is a full stop with its detach wait, so the replies must be arranged before
  // finish() runs it.
  acknowledge_commands();

  auto evicted = finish(manager().evict_one_idle_attachment_for_capacity("x"));
  EXPECT_EQ(evicted, "d") << "oldest idle one, the smaller id on a tie";
  EXPECT_EQ(manager().get_handle("d"), nullptr);
  // An evicted runtime is also noted in the swept list, which the caller collects separately from
  // the returned id.
  EXPECT_EQ(manager().take_swept_runtime_ids(), std::vector<std::string>{"d"});
  EXPECT_EQ(log.count("info capacity: evicted idle attachment to free a host slot agent_id=d"), 1)
      << log.text();

  // The excluded session is spared by its session id as well.
  RuntimeHandle& e = *manager().get_handle("e");
  e.session_id = "x2";
  e.last_activity_at = 10;
  // e is now the oldest at 10 but carries the excluded session id x2. b and c are still busy, so
  // x, at 50, is next in line.
  EXPECT_EQ(finish(manager().evict_one_idle_attachment_for_capacity("x2")), "x");
}

// The only runtime is checked out, so there is no candidate. The empty exclusion matches nothing,
// which leaves the checkout as the sole reason that a is spared.
TEST_F(StopRuntime, EvictingForCapacityWithNothingIdleStopsNothing) {
  started("a");
  auto turn = manager().checkout_turn_for_acp("pi:/sessions/a.jsonl");
  ASSERT_TRUE(turn);
  EXPECT_EQ(finish(manager().evict_one_idle_attachment_for_capacity("")), std::nullopt);
  EXPECT_NE(manager().get_handle("a"), nullptr);
  EXPECT_TRUE(manager().take_swept_runtime_ids().empty());
}

}  // namespace
}  // namespace keshd::runtime::testing_ops
