/*
 * Checks the bounded channel that carries commands to the loop, and the one-shot slots through
 * which some commands are answered. The sender can be copied, and the channel holds 64 commands; a
 * further send waits until the loop takes one. A command that cannot be delivered comes back to
 * its sender whole, reply slot included, while one dropped from the queue closes its slot, so that
 * the asker stops waiting. Most tests start an operation with spawn, let io.poll() run whatever is
 * ready, and then read done(), which shows a waiting operation without any sleeping.
 */
#include "runtime/backend/command.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <variant>
#include <vector>

#include "fakes/spawned.hpp"

namespace keshd::runtime::backend {
namespace {

namespace asio = boost::asio;
using testing::spawn;

// Gives a text to recognise a command by: the session id where the alternative has one, else its
// request id. An alternative with neither member does not compile here, so a new kind of command
// cannot slip through unnoticed.
std::string session_of(const AcpCommand& command) {
  return std::visit(
      [](const auto& variant) -> std::string {
        // The test is made at compile time for each alternative and the other branch is discarded,
        // so naming a member that the alternative lacks is no error.
        if constexpr (requires { variant.acp_session_id; })
          return variant.acp_session_id;
        else
          return variant.request_id;
      },
      command);
}

// Commands 0 to 63 fill the channel, so number 64 is the first that has to wait.
TEST(CommandChannel, The65thSendWaitsUntilTheLoopTakesOne) {
  asio::io_context io;
  auto [sender, loop] = command_channel();
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(sender.try_send(Cancel{"pi:/s/" + std::to_string(i)}));

  auto last = spawn(io, sender.send(Cancel{"pi:/s/64"}));
  // poll() runs what is ready and returns without blocking, so a send that is not done afterwards
  // is really waiting for a slot.
  io.poll();
  EXPECT_FALSE(last->done()) << "a 65th command went into a full channel";

  auto first = loop.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(session_of(*first), "pi:/s/0");
  // Taking a command frees the slot, but the waiting send resumes only when the context runs
  // again.
  io.poll();
  ASSERT_TRUE(last->done());
  EXPECT_TRUE(last->value());

  // Sends complete in order: the one that waited is last.
  std::vector<std::string> rest;
  while (auto command = loop.try_receive())
    rest.push_back(session_of(*command));
  // Command 0 was taken above, which leaves 1 to 63 and the late 64: again 64 in all.
  ASSERT_EQ(rest.size(), 64u);
  EXPECT_EQ(rest.front(), "pi:/s/1");
  EXPECT_EQ(rest.back(), "pi:/s/64");
}

TEST(CommandChannel, WaitingSendersCompleteInTheOrderTheyCame) {
  asio::io_context io;
  auto [sender, loop] = command_channel();
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(sender.try_send(Cancel{"queued"}));
  auto a = spawn(io, sender.send(Cancel{"a"}));
  // Polling here makes a wait in the channel before b is even started, which fixes the order the
  // test relies on.
  io.poll();
  auto b = spawn(io, sender.send(Cancel{"b"}));
  io.poll();

  ASSERT_TRUE(loop.try_receive());
  // The free slot is a's: a sender that does not wait must not take it.
  auto late = sender.try_send(Cancel{"late"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().reason, core::sync::TrySendError::Full);
  io.poll();
  EXPECT_TRUE(a->done());
  EXPECT_FALSE(b->done());
  // The command of a has filled the first freed slot, so b needs a second one.
  ASSERT_TRUE(loop.try_receive());
  io.poll();
  EXPECT_TRUE(b->done());
}

// A failed send has the command itself as its error. That matters for commands with a reply
// sender: the caller can still answer, or drop the command and so close the slot.
TEST(CommandChannel, SendAfterTheLoopEndedGivesTheCommandBack) {
  asio::io_context io;
  auto [sender, loop] = command_channel();
  auto [done, acknowledged] = core::sync::oneshot<std::monostate>();
  { CommandReceiver ended = std::move(loop); }

  // The reply sender moves into the command, which is its only owner from here on; wherever the
  // command goes, the slot stays open with it.
  auto sent = spawn(io, sender.send(Detach{"pi:/s/1", std::move(done)}));
  auto ack = spawn(io, acknowledged.receive());
  io.poll();
  ASSERT_TRUE(sent->done());
  ASSERT_FALSE(sent->value());
  // The pointer refers into the stored result, so it must not be used after the reset further
  // down.
  auto* returned = std::get_if<Detach>(&sent->value().error());
  ASSERT_NE(returned, nullptr);
  EXPECT_EQ(returned->acp_session_id, "pi:/s/1");
  ASSERT_TRUE(returned->done.has_value()) << "the reply sender went missing with the command";
  EXPECT_FALSE(ack->done()) << "the reply slot closed while the command was still held";

  // The sender drops the returned command; its asker sees a closed slot.
  sent->result.reset();
  io.poll();
  ASSERT_TRUE(ack->done());
  ASSERT_FALSE(ack->value());
  EXPECT_EQ(ack->value().error(), core::sync::OneshotError::Closed);
}

TEST(CommandChannel, ASenderWaitingWhenTheLoopEndsGetsItsCommandBack) {
  asio::io_context io;
  auto [sender, loop] = command_channel();
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(sender.try_send(Cancel{"queued"}));
  auto waiting = spawn(io, sender.send(SetModel{"pi:/s/1", "openai/gpt-5"}));
  io.poll();
  ASSERT_FALSE(waiting->done());

  // The receiver object still exists here; closing it is enough to wake the waiting sender, which
  // gets its command back as an error.
  loop.close();
  io.poll();
  ASSERT_TRUE(waiting->done());
  ASSERT_FALSE(waiting->value());
  EXPECT_EQ(std::get<SetModel>(waiting->value().error()).model_id, "openai/gpt-5");
  EXPECT_TRUE(sender.is_closed());
}

// A command already in the queue has left its sender, so it cannot be handed back. Destroying it
// destroys the reply sender inside, and the asker gets Closed instead of waiting without end.
TEST(CommandChannel, QueuedCommandsDroppedWithTheLoopCloseTheirReplySlots) {
  asio::io_context io;
  auto [sender, loop] = command_channel();
  auto [done, approved] = core::sync::oneshot<std::vector<std::string>>();
  ASSERT_TRUE(sender.try_send(SetPermissionPolicy{"pi:/s/1", true, std::move(done)}));
  auto reply = spawn(io, approved.receive());
  io.poll();
  EXPECT_FALSE(reply->done());

  loop.close();
  io.poll();
  ASSERT_TRUE(reply->done());
  EXPECT_EQ(reply->value().error(), core::sync::OneshotError::Closed);
}

// The end is reported only after the last copy of the sender is gone. A receive that is already
// waiting must survive the loss of one copy and still deliver what another copy sends.
TEST(CommandChannel, TheLoopSeesTheEndOnceEverySenderIsGone) {
  asio::io_context io;
  // Keeps poll() from stopping the context between the receives.
  auto work = asio::make_work_guard(io);
  auto [sender, loop] = command_channel();
  CommandSender copy = sender;
  ASSERT_TRUE(copy.try_send(Cancel{"pi:/s/1"}));
  auto next = spawn(io, loop.receive());
  io.poll();
  ASSERT_TRUE(next->done());
  ASSERT_TRUE(next->value().has_value());

  auto end = spawn(io, loop.receive());
  io.poll();
  EXPECT_FALSE(end->done());
  { CommandSender gone = std::move(sender); }
  io.poll();
  EXPECT_FALSE(end->done()) << "the loop ended while a copy of the sender was alive";
  ASSERT_TRUE(copy.try_send(Cancel{"pi:/s/2"}));
  io.poll();
  ASSERT_TRUE(end->done());
  // This is the receive that was waiting while the first sender went away; it ends with a command
  // and not with the end of the channel.
  EXPECT_EQ(session_of(*end->value()), "pi:/s/2");

  auto last = spawn(io, loop.receive());
  { CommandSender gone = std::move(copy); }
  io.poll();
  ASSERT_TRUE(last->done());
  EXPECT_FALSE(last->value().has_value());
}

// The answering side can ask is_closed() before doing any work for the reply, and a send with
// nobody left to take it returns false instead of failing hard.
TEST(OneshotReply, AReplyWhoseRequesterIsGoneIsDropped) {
  auto [done, approved] = core::sync::oneshot<std::vector<std::string>>();
  EXPECT_FALSE(done.is_closed());
  { auto gone = std::move(approved); }
  EXPECT_TRUE(done.is_closed());
  EXPECT_FALSE(done.send({"req-1"}));
}

TEST(OneshotReply, TheRequesterGetsTheReply) {
  asio::io_context io;
  auto [done, approved] = core::sync::oneshot<std::vector<std::string>>();
  auto reply = spawn(io, approved.receive());
  io.poll();
  EXPECT_FALSE(reply->done());
  EXPECT_TRUE(done.send({"req-1", "req-2"}));
  io.poll();
  ASSERT_TRUE(reply->done());
  EXPECT_EQ(reply->value(), (std::vector<std::string>{"req-1", "req-2"}));
  EXPECT_FALSE(done.send({"again"})) << "a one-shot sender delivered twice";
}

// The value is stored in the slot, so it does not matter whether the answer or the wait comes
// first.
TEST(OneshotReply, AReplySentBeforeTheWaitIsKept) {
  asio::io_context io;
  auto [done, acknowledged] = core::sync::oneshot<std::monostate>();
  EXPECT_TRUE(done.send({}));
  auto ack = spawn(io, acknowledged.receive_for(std::chrono::hours(1)));
  // run() returns only when no work is left, so a timer still pending for the hour would hold the
  // test here.
  io.run();
  ASSERT_TRUE(ack->done());
  EXPECT_TRUE(ack->value());
}

// The limit ends this one wait, not the slot: the reply sender is still open afterwards, and
// TimedOut stays distinct from Closed, which means that no answer can come.
TEST(OneshotReply, NoReplyWithinTheLimitIsATimeOut) {
  asio::io_context io;
  auto [done, acknowledged] = core::sync::oneshot<std::monostate>();
  auto ack = spawn(io, acknowledged.receive_for(std::chrono::milliseconds(1)));
  io.run();
  ASSERT_TRUE(ack->done());
  EXPECT_EQ(ack->value().error(), core::sync::OneshotError::TimedOut);
  EXPECT_FALSE(done.is_closed());
}

}  // namespace
}  // namespace keshd::runtime::backend
