/*
 * Exercises one runtime's in-memory handle: its starting state, two queues of text that are
 * flushed into a prompt prefix, the owner stamped from an environment snapshot, and the cancel and
 * shutdown commands. Each test builds its own handle, so no state passes between tests. The
 * command tests put the sending end of a command channel into the handle and keep the receiving
 * end, so the test itself plays the agent loop. Coroutines are started with spawn, and their
 * results are read only after io.run() has returned.
 */
#include "runtime/handle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <variant>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"

namespace keshd::runtime {
namespace {

namespace asio = boost::asio;
using testing::spawn;

// The flush test compares the whole prefix, so a change to this wording, or to the line break at
// its end, has to be made in the handle's code as well.
constexpr std::string_view kSilentHeader =
    "[Context — messages received in this session while you were not mentioned. Read for context but do not "
    "reply to them. Reply only to the user prompt that follows.]\n";
// Adjacent literals join into one string, so the only line break is the last one and the first
// queued item starts on the line after the header.
constexpr std::string_view kInjectedHeader =
    "[Quorval Instructions — follow for all replies in this session. Do not acknowledge separately. Reply "
    "only "
    "to the user prompt that follows.]\n";

// Returned as a temporary, which C++17 builds directly in the caller's variable, so the handle
// needs neither a copy nor a move here.
RuntimeHandle make_handle() {
  return RuntimeHandle("sess-1", kesh::AgentType::AGENT_TYPE_PI, "/work/project", "ws-1");
}

TEST(RuntimeHandle, NewIsStartingWithAnOpenEventChannelAndAFreeTurnLock) {
  RuntimeHandle handle = make_handle();
  EXPECT_EQ(handle.agent_id, "sess-1");
  EXPECT_EQ(handle.worktree, "/work/project");
  EXPECT_EQ(handle.workspace_id, "ws-1");
  EXPECT_EQ(handle.status, kesh::AgentStatus::AGENT_STATUS_STARTING);
  EXPECT_EQ(handle.created_at, handle.last_activity_at);
  EXPECT_GT(handle.created_at, 1'600'000'000);
  // A new handle already carries the fingerprint computed over no bindings, not a blank
  // placeholder.
  EXPECT_EQ(handle.env_fingerprint, quorval::runtime_env::resolved_env::fingerprint_bindings({}));
  EXPECT_TRUE(handle.session_id.empty());
  EXPECT_TRUE(handle.acp_session_id.empty());
  EXPECT_FALSE(handle.commands.has_value());
  EXPECT_FALSE(handle.turn_lock.is_locked());
  // ASSERT rather than EXPECT, because the receiver is dereferenced below and reading through an
  // empty optional is undefined behaviour.
  ASSERT_TRUE(handle.event_rx.has_value());

  // The sending end delivers to the handle's own receiver.
  ASSERT_TRUE(handle.event_tx.try_send(events::AcpEventFrame("pi:/s", kesh::AcpEvent{})));
  EXPECT_TRUE(handle.event_rx->try_receive().has_value());
}

// The queue is filled out of time order and two entries share time 20. Ordering by time gives m1,
// then the pair, then m3; m2a must stay ahead of m2b, so equal times may not be swapped.
TEST(RuntimeHandle, SilentMessagesFlushOldestFirstAndTiesKeepArrivalOrder) {
  RuntimeHandle handle = make_handle();
  // Each entry holds the message id, the sender's name, the text and the time. The id comes back
  // in the list of flushed ids; only name and text reach the prefix.
  handle.pending_silent = {
      {"m3", "Cleo", "third", 30},
      {"m1", "Ann", "first", 10},
      {"m2a", "Bob", "same time, came first", 20},
      {"m2b", "Dan", "same time, came second", 20},
  };
  auto [prefix, ids] = handle.flush_pending_silent();
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2a", "m2b", "m3"}));
  // Each message becomes one "name: text" line. The end marker and the blank line after it keep
  // the context apart from whatever prompt follows.
  EXPECT_EQ(prefix, std::string(kSilentHeader) +
                        "Ann: first\nBob: same time, came first\nDan: same time, came second\nCleo: third\n"
                        "[End context]\n\n");
  EXPECT_TRUE(handle.pending_silent.empty());

  // With nothing queued the result is an empty string, not a header with no messages under it, so
  // it can be put before a prompt without a check.
  auto [again, none] = handle.flush_pending_silent();
  EXPECT_EQ(again, "");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(silent_context_prefix({}), "");
}

// Each case pushes its items in order and compares the whole queue, so an item's position counts
// as much as its text.
TEST(RuntimeHandle, InjectedContextTable) {
  struct Push {
    std::string key;
    std::string text;
  };
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    std::vector<InjectedContextItem> queued;
  };
  // In the fifth case k1=a and k2=b are queued, then k1=c drops the old k1 and appends, leaving
  // k2=b, k1=c. Keys are trimmed before they are compared, so " rules " and "rules" share one
  // slot, while a key of spaces becomes empty and replaces nothing.
  const Case cases[] = {
      {"a keyed push replaces the slot", {{"rules", "a"}, {"rules", "b"}}, {{"rules", "b"}}},
      {"empty keys accumulate", {{"", "a"}, {"", "b"}}, {{"", "a"}, {"", "b"}}},
      {"blank text changes nothing", {{"rules", "a"}, {"rules", "   "}}, {{"rules", "a"}}},
      {"key and text are trimmed", {{" rules ", "  a \n"}, {"rules", "b"}}, {{"rules", "b"}}},
      {"replacing moves the slot to the end",
       {{"k1", "a"}, {"k2", "b"}, {"k1", "c"}},
       {{"k2", "b"}, {"k1", "c"}}},
      {"a blank key is an empty key", {{"  ", "a"}, {"", "b"}}, {{"", "a"}, {"", "b"}}},
  };
  for (const Case& c : cases) {
    RuntimeHandle handle = make_handle();
    for (const Push& push : c.pushes)
      handle.push_injected_context(push.key, push.text);
    EXPECT_EQ(handle.injected_context, c.queued) << c.name;
  }
}

// An item with an empty key is printed as bare text; a keyed one gets its key in brackets before
// it. Items keep their queue order, each ends its own line, and one more line break closes the
// block.
TEST(RuntimeHandle, InjectedContextFlushesWithKeyLabelsOnlyForKeyedItems) {
  RuntimeHandle handle = make_handle();
  handle.push_injected_context("", "Be brief.");
  handle.push_injected_context("tone", "Be kind.");
  auto [block, taken] = handle.flush_injected_context();
  EXPECT_EQ(block, std::string(kInjectedHeader) + "Be brief.\n[tone] Be kind.\n\n");
  EXPECT_EQ(taken, (std::vector<InjectedContextItem>{{"", "Be brief."}, {"tone", "Be kind."}}));
  EXPECT_TRUE(handle.injected_context.empty());
  EXPECT_EQ(handle.flush_injected_context().first, "");
}

// The stamp fills only an empty owner, with the trimmed actor_id of the environment snapshot. An
// owner already set wins, and a snapshot that is absent, has no such variable or holds only spaces
// leaves the owner empty.
TEST(RuntimeHandle, StampOwnerActorFromEnvTable) {
  struct Case {
    const char* name;
    std::string owner;
    // nullopt leaves the handle without a snapshot, which is a different path from a snapshot that
    // has no actor_id in it.
    std::optional<std::map<std::string, std::string>> bindings;
    std::string stamped;
  };
  const Case cases[] = {
      {"taken trimmed", "", std::map<std::string, std::string>{{"actor_id", "  actor-9 "}}, "actor-9"},
      {"spaces leave it empty", "", std::map<std::string, std::string>{{"actor_id", "   "}}, ""},
      {"an owner is never changed", "actor-1", std::map<std::string, std::string>{{"actor_id", "actor-9"}},
       "actor-1"},
      {"no snapshot", "", std::nullopt, ""},
      {"no actor variable", "", std::map<std::string, std::string>{{"HOME", "/h"}}, ""},
  };
  for (const Case& c : cases) {
    RuntimeHandle handle = make_handle();
    handle.owner_actor_id = c.owner;
    if (c.bindings) {
      // Creates the snapshot first; writing bindings through an empty optional would be undefined
      // behaviour.
      handle.env_snapshot.emplace();
      for (const auto& [name, value] : *c.bindings)
        handle.env_snapshot->bindings.emplace(name, value);
    }
    handle.stamp_owner_actor_from_env();
    EXPECT_EQ(handle.owner_actor_id, c.stamped) << c.name;
  }
}

// make_handle leaves commands empty, so there is no channel to send on and cancel has to report
// that as an error result.
TEST(RuntimeHandle, CancelBeforeAttachFails) {
  asio::io_context io;
  RuntimeHandle handle = make_handle();
  auto cancelled = spawn(io, handle.cancel());
  io.run();
  // The outer value() is the finished coroutine's result, which is itself a success-or-error
  // object; false means that cancel reported a failure.
  ASSERT_FALSE(cancelled->value());
  EXPECT_EQ(cancelled->value().error().message(), "agent error: no ACP command channel");
}

// Nothing reads the channel until io.run() has returned, so cancel must finish once the command is
// queued, without waiting for an answer from the loop.
TEST(RuntimeHandle, CancelSendsTheSessionsCancelCommand) {
  asio::io_context io;
  RuntimeHandle handle = make_handle();
  auto [sender, loop] = backend::command_channel();
  handle.commands = sender;
  handle.acp_session_id = "pi:/sessions/a.jsonl";
  auto cancelled = spawn(io, handle.cancel());
  io.run();
  EXPECT_TRUE(cancelled->value());
  auto command = loop.try_receive();
  ASSERT_TRUE(command);
  ASSERT_TRUE(std::holds_alternative<backend::Cancel>(*command));
  EXPECT_EQ(std::get<backend::Cancel>(*command).acp_session_id, "pi:/sessions/a.jsonl");
}

// Here the handle does have a sender, but the receiving end is closed. The failure comes from the
// send, and its message differs from the one for a handle that has no channel.
TEST(RuntimeHandle, CancelAfterTheLoopEndedFails) {
  asio::io_context io;
  RuntimeHandle handle = make_handle();
  auto [sender, loop] = backend::command_channel();
  handle.commands = sender;
  loop.close();
  auto cancelled = spawn(io, handle.cancel());
  io.run();
  ASSERT_FALSE(cancelled->value());
  EXPECT_EQ(cancelled->value().error().message(), "agent error: ACP command channel closed");
}

TEST(RuntimeHandle, ShutdownOfARuntimeThatNeverAttachedSendsNothing) {
  asio::io_context io;
  RuntimeHandle handle = make_handle();
  auto [sender, loop] = backend::command_channel();
  handle.commands = sender;  // a sender, but no agent session yet
  auto done = spawn(io, handle.shutdown());
  io.run();
  EXPECT_TRUE(done->done());
  // Empty, as opposed to a closed channel, shows that the channel was still usable and that
  // shutdown chose to send nothing, because acp_session_id is empty.
  EXPECT_EQ(loop.try_receive().error(), core::sync::TryReceiveError::Empty);
}

TEST(RuntimeHandle, ShutdownWithAClosedChannelReturnsWithoutWaiting) {
  testing::LogCapture log;
  asio::io_context io;
  RuntimeHandle handle = make_handle();
  auto [sender, loop] = backend::command_channel();
  handle.commands = sender;
  handle.acp_session_id = "pi:/sessions/a.jsonl";
  // Closed before shutdown starts, so the Detach cannot be delivered and no reply can ever come;
  // shutdown has to notice the failed send instead of starting its wait.
  loop.close();
  // A wait for the acknowledgement would time out and warn.
  auto done = spawn(io, handle.shutdown(std::chrono::milliseconds(1)));
  io.run();
  EXPECT_TRUE(done->done());
  EXPECT_EQ(log.count("timed out waiting for runtime detach acknowledgement"), 0) << log.text();
}

// Plays the command loop for one Detach: acknowledges it, or drops its reply
// sender without acknowledging.
asio::awaitable<std::string> detach_loop(backend::CommandReceiver& loop, bool acknowledge) {
  // The receiver is held by reference across this suspension, so the caller's channel must outlive
  // the coroutine. The tests keep it as a local until io.run() has returned.
  auto command = co_await loop.receive();
  if (!command) co_return "<closed>";
  // std::get throws for any other alternative, so this also checks that Detach is the first
  // command shutdown sends.
  auto& detach = std::get<backend::Detach>(*command);
  if (acknowledge && detach.done) detach.done->send({});
  // The id is copied into the result before command is destroyed. Destroying command also drops
  // the reply sender, and that is how acknowledge = false ends the wait.
  co_return detach.acp_session_id;
}

TEST(RuntimeHandle, ShutdownDetachesAndWaitsForTheAcknowledgement) {
  testing::LogCapture log;
  asio::io_context io;
  RuntimeHandle handle = make_handle();
  auto [sender, loop] = backend::command_channel();
  handle.commands = sender;
  handle.acp_session_id = "pi:/sessions/a.jsonl";
  // A limit of one hour cannot run out during a test, so it must be the acknowledgement that ends
  // the wait. A timer left pending would also keep io.run() from returning.
  auto done = spawn(io, handle.shutdown(std::chrono::hours(1)));
  auto detached = spawn(io, detach_loop(loop, true));
  io.run();
  EXPECT_TRUE(done->done());
  EXPECT_EQ(detached->value(), "pi:/sessions/a.jsonl");
  EXPECT_EQ(log.count("timed out"), 0);
}

// A dropped reply sender ends the wait just as an acknowledgement does. With a limit of one hour,
// a shutdown that ignored the drop would hang here rather than fail.
TEST(RuntimeHandle, ShutdownEndsQuietlyWhenTheReplySenderIsDropped) {
  testing::LogCapture log;
  asio::io_context io;
  RuntimeHandle handle = make_handle();
  auto [sender, loop] = backend::command_channel();
  handle.commands = sender;
  handle.acp_session_id = "pi:/sessions/a.jsonl";
  auto done = spawn(io, handle.shutdown(std::chrono::hours(1)));
  auto detached = spawn(io, detach_loop(loop, false));
  io.run();
  EXPECT_TRUE(done->done());
  EXPECT_EQ(log.count("timed out"), 0);
}

TEST(RuntimeHandle, ShutdownWarnsWhenNoAcknowledgementComes) {
  testing::LogCapture log;
  asio::io_context io;
  RuntimeHandle handle = make_handle();
  auto [sender, loop] = backend::command_channel();
  handle.commands = sender;
  handle.acp_session_id = "pi:/sessions/a.jsonl";
  // The loop holds the command (and its reply sender) and never answers.
  auto done = spawn(io, handle.shutdown(std::chrono::milliseconds(1)));
  io.run();
  EXPECT_TRUE(done->done());
  // Taken out only after the wait is over, which shows that the command and its reply sender
  // stayed alive throughout. So the time limit ended the wait and not a dropped sender, and that
  // is the case that must warn.
  auto held = loop.try_receive();
  ASSERT_TRUE(held);
  EXPECT_EQ(
      log.count(
          "warning timed out waiting for runtime detach acknowledgement acp_session_id=pi:/sessions/a.jsonl"),
      1)
      << log.text();
}

}  // namespace
}  // namespace keshd::runtime
