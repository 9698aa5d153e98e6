/*
 * Checks how answers to an agent's questions and permission requests, and switches of a session's
 * permission policy, get from the manager into a runtime's command channel. An answer is done once
 * its command is queued, while a policy switch also waits for a reply sent back through the
 * command. The tests play the backend by taking commands with next_command(). For a switch they
 * must first spawn the coroutine and poll the io_context, then take the command and reply, and
 * then run the context again.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "attached_runtimes.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "runtime/manager.hpp"
#include "fakes/spawned.hpp"

namespace keshd::runtime {
namespace {

namespace asio = boost::asio;
using testing::run_awaitable;

// The error's text as a caller shows it, or "ok".
template <class T>
std::string outcome_text(const std::expected<T, KeshError>& outcome) {
  return outcome ? "ok" : outcome.error().message();
}

// The fixed ids q-1 and p-1 let a test tell the two kinds of command apart when it takes them from
// the channel.
class PermissionAnswers : public testing_support::AttachedRuntimes {
 protected:
  std::expected<void, KeshError> answer_question(const std::string& requested) {
    return run_awaitable(manager().answer_question_for_topic(requested, "q-1", R"(["yes"])", "ann", false));
  }
  std::expected<void, KeshError> resolve_permission(const std::string& requested) {
    return run_awaitable(manager().resolve_permission_for_topic(requested, "p-1", "always", true));
  }
};

// An exact match wins. Failing that, a single live runtime takes the answer whatever id was asked
// for; with none, or with several, it is refused. Ids are not trimmed, so " r1" matches neither r1
// nor r2 and its blank shows up in the error as a double space.
TEST_F(PermissionAnswers, AnswersFindTheirRuntime) {
  struct Case {
    const char* name;
    std::vector<std::string> live;
    const char* requested;
    std::optional<std::string> key;
    const char* error;  // when no key
  };
  const Case cases[] = {
      {"the named runtime, among several", {"r1", "r2"}, "r1", "r1", ""},
      {"the only runtime, when the named one is gone", {"r2"}, "r1", "r2", ""},
      {"no runtime at all", {}, "r1", std::nullopt, "agent error: agent r1 not found"},
      {"two runtimes, neither named", {"r2", "r3"}, "r1", std::nullopt, "agent error: agent r1 not found"},
      {"ids are compared exactly", {"r1", "r2"}, " r1", std::nullopt, "agent error: agent  r1 not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (const auto& id : c.live)
      add(id);
    // The lookup is checked by itself and then through both operations, which must agree with it.
    EXPECT_EQ(manager().resolve_permission_runtime_key(c.requested), c.key);
    const std::string expected = c.key ? "ok" : c.error;
    EXPECT_EQ(outcome_text(answer_question(c.requested)), expected);
    EXPECT_EQ(outcome_text(resolve_permission(c.requested)), expected);
    if (!c.key) continue;
    // Neither command names a session: the backend finds the request by id.
    auto question = next_command();
    ASSERT_TRUE(question);
    const auto& answer = std::get<backend::AnswerQuestion>(*question);
    EXPECT_EQ(answer.request_id, "q-1");
    EXPECT_EQ(answer.answers, R"(["yes"])");
    EXPECT_EQ(answer.answered_by, "ann");
    EXPECT_FALSE(answer.rejected);
    auto permission = next_command();
    ASSERT_TRUE(permission);
    const auto& resolve = std::get<backend::ResolvePermission>(*permission);
    EXPECT_EQ(resolve.request_id, "p-1");
    EXPECT_EQ(resolve.option, "always");
    EXPECT_TRUE(resolve.allow);
    // One command per operation: nothing further may be left in the channel.
    EXPECT_FALSE(next_command());
  }
}

// The request for r1 goes to r2, the only live runtime, and is logged. The request for r2 itself
// is not, so two answers leave one warning.
TEST_F(PermissionAnswers, ARetargetedPermissionAnswerIsLoggedWithBothIds) {
  testing::LogCapture log;
  add("r2");
  ASSERT_TRUE(resolve_permission("r1"));
  ASSERT_TRUE(resolve_permission("r2"));
  EXPECT_EQ(log.count("permission response retargeted"), 1) << log.text();
  EXPECT_EQ(log.count("warning permission response retargeted to active runtime requested_runtime_id=r1 "
                      "resolved_runtime_id=r2"),
            1)
      << log.text();
}

TEST_F(PermissionAnswers, AnAnswerForAnExistingRuntimeIsNotLoggedAsRetargeted) {
  testing::LogCapture log;
  add("r1");
  ASSERT_TRUE(answer_question("r1"));
  ASSERT_TRUE(resolve_permission("r1"));
  EXPECT_EQ(log.count("retargeted"), 0) << log.text();
}

// The manager does not interpret what it passes on: text that is not JSON goes through, and a
// missing option stays missing instead of becoming a default.
TEST_F(PermissionAnswers, ARejectedQuestionAndADeniedPermissionWithoutOption) {
  add("r1");
  ASSERT_TRUE(run_awaitable(manager().answer_question_for_topic("r1", "q-2", "not json", "", true)));
  ASSERT_TRUE(run_awaitable(manager().resolve_permission_for_topic("r1", "p-2", std::nullopt, false)));
  auto question = next_command();
  ASSERT_TRUE(question);
  EXPECT_EQ(std::get<backend::AnswerQuestion>(*question).answers, "not json") << "the text passes unparsed";
  EXPECT_TRUE(std::get<backend::AnswerQuestion>(*question).rejected);
  auto permission = next_command();
  ASSERT_TRUE(permission);
  EXPECT_EQ(std::get<backend::ResolvePermission>(*permission).option, std::nullopt);
  EXPECT_FALSE(std::get<backend::ResolvePermission>(*permission).allow);
}

// The three operations word the missing channel differently, so the texts cannot be shared. A
// runtime added this way has no agent session id either, and the policy switch stops at that check
// first.
TEST_F(PermissionAnswers, ARuntimeWithoutCommandChannelGetsTheTextOfEachOperation) {
  add_unattached("r1");
  EXPECT_EQ(outcome_text(answer_question("r1")), "agent error: agent has no ACP command channel");
  EXPECT_EQ(outcome_text(resolve_permission("r1")), "agent error: no ACP command channel");
  EXPECT_EQ(outcome_text(run_awaitable(manager().set_session_permission_policy("r1", true))),
            "agent error: session has no acp_session_id yet")
      << "checked before the channel";
  // With the session id filled in, the same call gets one check further and fails on the missing
  // channel.
  manager().get_handle("r1")->acp_session_id = "pi:/sessions/r1.jsonl";
  EXPECT_EQ(outcome_text(run_awaitable(manager().set_session_permission_policy("r1", true))),
            "agent error: no ACP command channel");
}

// The channel exists but nobody reads it any more. Here, unlike with a missing channel, all three
// operations give the same text.
TEST_F(PermissionAnswers, AClosedCommandChannelFailsEveryOperation) {
  add("r1");
  end_loop();
  EXPECT_EQ(outcome_text(answer_question("r1")), "agent error: ACP command channel closed");
  EXPECT_EQ(outcome_text(resolve_permission("r1")), "agent error: ACP command channel closed");
  EXPECT_EQ(outcome_text(run_awaitable(manager().set_session_permission_policy("r1", true))),
            "agent error: ACP command channel closed");
}

TEST_F(PermissionAnswers, AnAnswerWaitsForRoomInAFullCommandChannel) {
  add("r1");
  // A copy of the runtime's own sender, so the filler commands take up room in the same channel
  // the answer needs.
  backend::CommandSender filler = *manager().get_handle("r1")->commands;
  // try_send does not wait, and each send must succeed, so after the loop the channel is exactly
  // full.
  for (std::size_t i = 0; i < backend::kCommandCapacity; ++i)
    ASSERT_TRUE(filler.try_send(backend::Cancel{"pi:/sessions/r1.jsonl"}));

  asio::io_context io;
  auto answered = testing::spawn(io, manager().resolve_permission_for_topic("r1", "p-1", std::nullopt, true));
  // poll() runs what is ready without blocking. An answer still unfinished after it is waiting for
  // room.
  io.poll();
  EXPECT_FALSE(answered->done()) << "the answer was dropped or sent past the capacity";

  ASSERT_TRUE(next_command());  // the loop takes one command
  // poll() may have left the context stopped, and run() would then return without resuming the
  // waiting send.
  io.restart();
  io.run();
  ASSERT_TRUE(answered->done());
  EXPECT_TRUE(answered->value());
  // Starts at 1 because one cancel was already taken above. The channel keeps its order, so the
  // waiting answer comes out after all the cancels.
  for (std::size_t i = 1; i < backend::kCommandCapacity; ++i)
    ASSERT_TRUE(std::holds_alternative<backend::Cancel>(*next_command()));
  auto last = next_command();
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<backend::ResolvePermission>(*last).request_id, "p-1");
}

class PermissionPolicySwitch : public testing_support::AttachedRuntimes {};

// The reply is handed to the caller as it came: two approved ids when switching on, an empty list
// when switching off. An empty list is a success, not a failure.
TEST_F(PermissionPolicySwitch, TheBackendsReplyIsTheListOfApprovedRequests) {
  struct Case {
    const char* name;
    bool full_access;
    std::vector<std::string> approved;
  };
  const Case cases[] = {
      {"switching on approves the pending requests", true, {"p-1", "p-2"}},
      {"switching off approves none", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    testing::LogCapture log;
    add("r1");
    asio::io_context io;
    // Spawned, not run to its end, because the reply it waits for has to come from this same
    // thread.
    auto switched = testing::spawn(io, manager().set_session_permission_policy("r1", c.full_access));
    io.poll();
    ASSERT_FALSE(switched->done()) << "did not wait for the acknowledgement";

    auto command = next_command();
    ASSERT_TRUE(command);
    auto& policy = std::get<backend::SetPermissionPolicy>(*command);
    EXPECT_EQ(policy.acp_session_id, "pi:/sessions/r1.jsonl");
    EXPECT_EQ(policy.full_access, c.full_access);
    ASSERT_TRUE(policy.done);
    // Replying through the slot carried by the command is what ends the manager's wait.
    policy.done->send(c.approved);

    io.restart();
    io.run();
    ASSERT_TRUE(switched->done());
    ASSERT_TRUE(switched->value()) << switched->value().error().message();
    EXPECT_EQ(*switched->value(), c.approved);
    EXPECT_EQ(log.count("timed out"), 0);
  }
}

// Blanks matter only when the manager checks whether there is an id at all; the id that is sent
// keeps them.
TEST_F(PermissionPolicySwitch, TheAgentSessionIdGoesOutAsTheHandleHasIt) {
  RuntimeHandle& handle = add("r1");
  handle.acp_session_id = " pi:/sessions/r1.jsonl ";
  asio::io_context io;
  auto switched = testing::spawn(io, manager().set_session_permission_policy("r1", true));
  io.poll();
  auto command = next_command();
  ASSERT_TRUE(command);
  auto& policy = std::get<backend::SetPermissionPolicy>(*command);
  EXPECT_EQ(policy.acp_session_id, " pi:/sessions/r1.jsonl ") << "the id was trimmed on its way";
  // An empty reply is enough to complete the switch; without it the run below would last until the
  // time limit.
  policy.done->send({});
  io.restart();
  io.run();
  EXPECT_TRUE(switched->value());
}

// The limit is an hour, so a quick end can only come from the reply slot being destroyed. This is
// reported with its own text and is not logged as a time-out.
TEST_F(PermissionPolicySwitch, ABackendThatDropsTheReplySlotClosesTheWait) {
  testing::LogCapture log;
  add("r1");
  asio::io_context io;
  auto switched =
      testing::spawn(io, manager().set_session_permission_policy("r1", true, std::chrono::hours(1)));
  io.poll();
  {
    auto command = next_command();
    ASSERT_TRUE(command);
  }  // the loop lost the command, and with it the reply sender
  io.restart();
  io.run();
  ASSERT_TRUE(switched->done());
  EXPECT_EQ(outcome_text(switched->value()),
            "agent error: session permission policy ack channel closed before reply");
  EXPECT_EQ(log.count("timed out"), 0);
}

TEST_F(PermissionPolicySwitch, AnAcknowledgementThatNeverComesTimesOutWithOneWarning) {
  testing::LogCapture log;
  add("r1");
  asio::io_context io;
  // The command stays queued, its reply sender alive, and nobody answers.
  auto switched =
      testing::spawn(io, manager().set_session_permission_policy("r1", true, std::chrono::milliseconds(1)));
  // Blocks until the limit of one millisecond has passed, since nothing else can complete the
  // switch.
  io.run();
  ASSERT_TRUE(switched->done());
  EXPECT_EQ(outcome_text(switched->value()),
            "agent error: timed out waiting for session permission policy ack");
  EXPECT_EQ(log.count("warning timed out waiting for session permission policy ack quorval_session_id=r1"), 1)
      << log.text();
  // The count above matches the full text; this one makes sure the time-out was not logged a
  // second time in another form.
  EXPECT_EQ(log.count("timed out"), 1) << log.text();
  // A time-out does not undo the command: it is still there for the backend.
  auto command = next_command();
  ASSERT_TRUE(command);
  EXPECT_TRUE(std::get<backend::SetPermissionPolicy>(*command).full_access);
}

// These checks run before the command is queued, so the channel stays empty. An id of blanks, here
// a tab between spaces, counts as no id.
TEST_F(PermissionPolicySwitch, RefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    const char* runtime;
    const char* acp_session_id;
    const char* error;
  };
  const Case cases[] = {
      {"unknown runtime", "r9", "pi:/sessions/r1.jsonl", "agent error: agent r9 not found"},
      {"no agent session yet", "r1", "", "agent error: session has no acp_session_id yet"},
      {"an agent session id of blanks", "r1", " \t ", "agent error: session has no acp_session_id yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // r1 is added in each row; the first row asks for r9 and so fails although r1 has a valid
    // session id.
    add("r1").acp_session_id = c.acp_session_id;
    // The short limit keeps the test quick: were a command sent after all, the wait for its reply
    // would end after a millisecond.
    EXPECT_EQ(outcome_text(run_awaitable(
                  manager().set_session_permission_policy(c.runtime, true, std::chrono::milliseconds(1)))),
              c.error);
    EXPECT_FALSE(next_command()) << "a command was sent";
  }
}

}  // namespace
}  // namespace keshd::runtime
