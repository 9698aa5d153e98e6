/*
 * Drives prepared cron turns against a started runtime, with the test acting as the agent. A drive
 * finds the runtime by its agent session id, checks out its event frames, sends the prompt and
 * collects output until the agent goes idle or reports an error. The frames must go back to the
 * runtime however the turn ends, or the next turn could not check them out. The starter runs the
 * same drive as a background task and queues its outcome with the caller's reply.
 */
#include "daemon/server/command_executor/prompt_await_drive.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "runtime/ops_fixture.hpp"

namespace keshd::daemon::server::command_executor {
namespace {

using runtime::testing_ops::became_idle;
using runtime::testing_ops::output_event;
constexpr const char* kAcp = "pi:/sessions/s1.jsonl";

// A started runtime "s1" (agent session kAcp) behind the manager's lock; the
// test plays the backend's command loop and the agent's event frames.
class PromptAwaitDrive : public runtime::testing_ops::RuntimeOps {
 protected:
  PromptAwaitDrive() {
    // Has to happen before manager_ is moved behind the lock below. The sender is copied out of
    // the handle, so later tests can send frames without locking the manager.
    runtime::RuntimeHandle& handle = started("s1");
    frames_ = handle.event_tx;
    runtimes_ = std::make_unique<runtime::SharedRuntimeManager>(std::move(manager_));
  }

  // The cloud session id and the agent session id differ on purpose: the runtime is looked up by
  // the second, and the first is only carried through to the finished turn.
  PreparedCronTurn turn(std::string acp = kAcp) {
    return PreparedCronTurn{.session_id = "cloud-1",
                            .acp_session_id = std::move(acp),
                            .prompt = "[SYSTEM] token\n\nsay hi",
                            .timeout_secs = 3600,
                            .idle_timeout_secs = 300};
  }

  std::shared_ptr<keshd::testing::Spawned<std::expected<cron::FinishedCronTurn, std::string>>> drive_turn(
      PreparedCronTurn prepared) {
    // Kept in the fixture because the drive is still running when this function returns and may go
    // on using the turn.
    prepared_ = std::move(prepared);
    return drive(drive_cron_turn(*runtimes_, event_channel_.first, prepared_,
                                 runtime::turn_reply::steady_turn_clock()));
  }

  runtime::events::EventSender frames_;
  std::pair<runtime::events::CheckedOutTurnSender, runtime::events::CheckedOutTurnReceiver> event_channel_ =
      runtime::events::checked_out_turn_channel();
  PreparedCronTurn prepared_;
  std::unique_ptr<runtime::SharedRuntimeManager> runtimes_;
};

TEST_F(PromptAwaitDrive, SendsThePromptAsPreparedAndAnswersTheTurnsReply) {
  auto task = drive_turn(turn());
  auto commands = queued_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::get<runtime::backend::Prompt>(commands[0]).text, "[SYSTEM] token\n\nsay hi");
  // The prompt is out but the turn stays open: sending it is not enough, only the agent's frames
  // can end it.
  EXPECT_FALSE(task->done());

  ASSERT_TRUE(frames_.try_send(runtime::events::AcpEventFrame(kAcp, output_event("hello"))));
  ASSERT_TRUE(frames_.try_send(runtime::events::AcpEventFrame(kAcp, became_idle())));
  settle();
  ASSERT_TRUE(task->done());
  auto outcome = task->value();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->text, "hello");
  EXPECT_FALSE(outcome->timed_out);

  // Both frames went to the loop's awaited-turn queue, and the frames are
  // back with the runtime for the next turn.
  EXPECT_TRUE(event_channel_.second.try_receive());
  EXPECT_TRUE(event_channel_.second.try_receive());
  auto locked = runtimes_->try_lock();
  ASSERT_TRUE(locked);
  // A checkout works only when the frames are back, so this is the test that the drive returned
  // them.
  EXPECT_TRUE((*locked)->checkout_turn_for_acp(kAcp));
}

TEST_F(PromptAwaitDrive, AnUnknownAgentSessionFailsWithoutAPrompt) {
  auto task = drive_turn(turn("pi:/sessions/none.jsonl"));
  ASSERT_TRUE(task->done());
  EXPECT_EQ(task->value(),
            std::unexpected(std::string("no agent for acp_session_id pi:/sessions/none.jsonl")));
  EXPECT_TRUE(queued_commands().empty());
}

// The loop is closed before the drive starts, so the failure comes after the checkout but before
// any frame arrives. This early way out has to return the frames too.
TEST_F(PromptAwaitDrive, AFailedSendGivesTheFramesBack) {
  close_loop();
  auto task = drive_turn(turn());
  ASSERT_TRUE(task->done());
  EXPECT_EQ(task->value(),
            std::unexpected(std::string("send_prompt_raw: agent error: ACP command channel closed")));
  auto locked = runtimes_->try_lock();
  ASSERT_TRUE(locked);
  EXPECT_TRUE((*locked)->checkout_turn_for_acp(kAcp));
}

TEST_F(PromptAwaitDrive, AnAgentErrorFailsTheTurn) {
  auto task = drive_turn(turn());
  kesh::AcpEvent error;
  kesh::AcpError body;
  body.message = "model refused";
  error.event = kesh::AcpEvent::Error{body};
  // No idle frame follows, so the error alone must end the turn.
  ASSERT_TRUE(frames_.try_send(runtime::events::AcpEventFrame(kAcp, error)));
  settle();
  ASSERT_TRUE(task->done());
  auto outcome = task->value();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("agent turn failed: ")) << outcome.error();
}

TEST_F(PromptAwaitDrive, TheStarterHandsTheOutcomeAndReplyToTheFinishedQueue) {
  auto [finished_tx, finished_rx] = cron::cron_turn_done_channel();
  // The fixture's unique_ptr owns the manager, so this shared_ptr gets a deleter that does
  // nothing; a normal one would delete it twice.
  auto start = prompt_await_starter(
      io_.get_executor(), PromptAwaitQueues{.runtimes = std::shared_ptr<runtime::SharedRuntimeManager>(
                                                runtimes_.get(), [](auto*) {}),
                                            .events = event_channel_.first,
                                            .finished = finished_tx});
  auto [reply, answer] = core::sync::oneshot<std::string>();
  start(turn(), std::move(reply));
  // Lets the spawned task run up to its wait for the agent before the frames are sent.
  settle();
  ASSERT_TRUE(frames_.try_send(runtime::events::AcpEventFrame(kAcp, output_event("done"))));
  ASSERT_TRUE(frames_.try_send(runtime::events::AcpEventFrame(kAcp, became_idle())));
  settle();
  auto done = finished_rx.try_receive();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->session_id, "cloud-1");
  EXPECT_EQ(done->acp_session_id, kAcp);
  ASSERT_TRUE(done->outcome.has_value());
  EXPECT_EQ(done->outcome->text, "done");
  // The reply sender travelled through the queue unanswered: the drive leaves answering to whoever
  // takes the finished turn, and the caller's receiver is still connected to it.
  done->reply.send("answered");
  EXPECT_EQ(answer.try_receive(),
            std::optional(std::expected<std::string, core::sync::OneshotError>("answered")));
}

}  // namespace
}  // namespace keshd::daemon::server::command_executor
