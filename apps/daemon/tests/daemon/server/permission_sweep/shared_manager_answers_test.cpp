/*
 * Runs SharedManagerAnswers against a real shared runtime manager to show that an answer waits for
 * the manager's lock, reaches the runtime with the given id and gives the lock back. Each
 * registered runtime has its own command channel, and the tests read the receiving end to see what
 * was delivered. An unknown agent comes back as an error value.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <variant>

#include "daemon/server/permission_sweep/neighbours.hpp"
#include "fakes/fake_agent_backend.hpp"
#include "fakes/spawned.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/launch_config.hpp"
#include "runtime/shared_manager.hpp"

namespace keshd::daemon::server::permission_sweep {
namespace {

using keshd::testing::drive;
using keshd::testing::receive_next;
using keshd::testing::spawn;

class SharedManagerAnswersTest : public ::testing::Test {
 protected:
  SharedManagerAnswersTest()
      : layout_(home_.keshd_home()),
        shared_(std::make_unique<runtime::RuntimeManager>(
            layout_, runtime::default_launch_configs(), nullptr,
            std::make_unique<keshd::testing::FakeAgentBackend>())) {}

  // Registers runtime `id` with a command channel of its own.
  runtime::backend::CommandReceiver add_runtime(const std::string& id) {
    auto [commands, received] = runtime::backend::command_channel();
    runtime::RuntimeHandle handle(id, kesh::AgentType::AGENT_TYPE_PI, "/w/" + id, "ws-" + id);
    handle.commands = std::move(commands);
    // The lock is held until the function returns, so the runtime is registered by the time a test
    // asks for the lock itself.
    auto locked = shared_.try_lock();
    EXPECT_TRUE(locked && (*locked)->register_runtime(std::move(handle)));
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(received);
  }

  quorval::testing::TempHome home_;
  Layout layout_;
  boost::asio::io_context io_;
  runtime::SharedRuntimeManager shared_;
  // Refers to shared_, so it must stay declared after it.
  SharedManagerAnswers answers_{shared_};
};

TEST_F(SharedManagerAnswersTest, DenialWaitsForTheLockAndReachesTheRuntime) {
  runtime::backend::CommandReceiver received = add_runtime("agent-a");
  // A second runtime makes the agent id matter, since a command sent to the wrong one would not
  // show up in received.
  add_runtime("agent-b");
  std::optional<runtime::SharedRuntimeManager::Locked> held = shared_.try_lock();
  auto task = spawn(io_, answers_.resolve_permission_for_topic("agent-a", "r1", false, std::nullopt));
  // Runs the task up to its wait for the lock, so an unfinished task here means it did not go
  // round the held lock.
  io_.poll();
  EXPECT_FALSE(task->done());
  held.reset();
  EXPECT_TRUE(drive(io_, task).has_value());
  EXPECT_FALSE(shared_.is_locked());

  runtime::backend::AcpCommand command = receive_next(io_, received);
  const auto* resolve = std::get_if<runtime::backend::ResolvePermission>(&command);
  ASSERT_NE(resolve, nullptr);
  EXPECT_EQ(resolve->request_id, "r1");
  EXPECT_FALSE(resolve->allow);
  EXPECT_EQ(resolve->option, std::nullopt);
}

TEST_F(SharedManagerAnswersTest, QuestionAnswerReachesTheRuntime) {
  runtime::backend::CommandReceiver received = add_runtime("agent-a");
  add_runtime("agent-b");
  EXPECT_TRUE(
      drive(io_, spawn(io_, answers_.answer_question_for_topic("agent-a", "q1", "[]", "keshd:timeout", true)))
          .has_value());
  runtime::backend::AcpCommand command = receive_next(io_, received);
  const auto* answer = std::get_if<runtime::backend::AnswerQuestion>(&command);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->request_id, "q1");
  EXPECT_EQ(answer->answers, "[]");
}

TEST_F(SharedManagerAnswersTest, UnknownAgentGivesTheManagersErrorAndReleasesTheLock) {
  auto outcome =
      drive(io_, spawn(io_, answers_.resolve_permission_for_topic("ghost", "r1", true, std::nullopt)));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "agent error: agent ghost not found");
  EXPECT_FALSE(shared_.is_locked());
  // Also proves the release, as this call could not finish if the first had kept the lock.
  auto question = drive(io_, spawn(io_, answers_.answer_question_for_topic("ghost", "q1", "[]", "x", true)));
  ASSERT_FALSE(question);
  EXPECT_EQ(question.error().message(), "agent error: agent ghost not found");
}

}  // namespace
}  // namespace keshd::daemon::server::permission_sweep
