// The approval desk's hand-over of chat answers over a real decision queue,
// with the test playing the daemon's loop.

#include "channels/approvals/desk.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "fakes/spawned.hpp"

namespace keshd::channels::approvals {
namespace {

using keshd::testing::spawn;

class ApprovalDeskTest : public ::testing::Test {
 protected:
  // Runs every ready handler until none is; nothing here waits for a clock.
  void settle() {
    for (;;) {
      // `poll()` does nothing on a stopped context, and a context stops when it runs out of work,
      // so it is restarted before each round.
      if (io_.stopped()) io_.restart();
      if (io_.poll() == 0) return;
    }
  }

  boost::asio::io_context io_;
};

// The outcome is whatever the loop replies and is not worked out from the answer: a denial may
// come back as no longer pending, and a skipped question as applied. The pairs in the table are
// mixed to show that.
TEST_F(ApprovalDeskTest, TheDecisionReachesTheLoopAndItsReplyIsTheOutcome) {
  struct Case {
    std::string name;
    ChatAnswer answer;
    Settled reply;
  };
  const std::vector<Case> cases = {
      {"allowed always", PermissionAnswer{.granted = true, .option = "always"}, Settled::Applied},
      {"denied", PermissionAnswer{.granted = false}, Settled::NoLongerPending},
      {"answered", QuestionAnswer{.reject = false, .answers = R"([["a"],["b","c"]])"}, Settled::NotApplied},
      {"skipped", QuestionAnswer{.reject = true}, Settled::Applied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = core::sync::channel<ChatDecision>(16);
    const ApprovalDesk desk(std::move(tx));
    auto decided = spawn(io_, desk.decide("agent-a", "r1", c.answer, "Ann"));
    // The decision is queued only when the spawned coroutine runs, so this must come before the
    // receive.
    settle();
    auto decision = rx.try_receive();
    ASSERT_TRUE(decision.has_value());
    EXPECT_EQ(decision->agent_id, "agent-a");
    EXPECT_EQ(decision->request_id, "r1");
    EXPECT_EQ(decision->answer, c.answer);
    EXPECT_EQ(decision->approver, "Ann");
    EXPECT_FALSE(decided->done());  // waits for the reply

    // True means that the desk was still waiting for this reply.
    EXPECT_TRUE(decision->reply.send(c.reply));
    settle();
    ASSERT_TRUE(decided->done());
    EXPECT_EQ(decided->value(), c.reply);
  }
}

// A desk that gets no reply must not claim success, so each of the three ways to lose the loop
// ends in `NotApplied`. This differs from `NoLongerPending`, which is something the loop itself
// has to say.
TEST_F(ApprovalDeskTest, AnAnswerTheLoopNeverSettlesIsNotApplied) {
  using Loop = void (*)(core::sync::Receiver<ChatDecision>&);
  const Loop nothing = [](core::sync::Receiver<ChatDecision>&) {};
  const Loop close = [](core::sync::Receiver<ChatDecision>& rx) { rx.close(); };
  const Loop take_and_drop = [](core::sync::Receiver<ChatDecision>& rx) {
    // The decision goes out of scope when the lambda returns and takes its reply sender along,
    // which wakes the waiting desk.
    auto taken = rx.try_receive();
    ASSERT_TRUE(taken.has_value());
  };
  struct Case {
    std::string name;
    Loop before_send;  // what the loop has done before the desk sends
    Loop after_send;   // and what it does once the decision is on its way
  };
  const std::vector<Case> cases = {
      {"queue closed before the send", close, nothing},
      {"decision taken, reply dropped", nothing, take_and_drop},
      {"queue closed with the decision still queued", nothing, close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = core::sync::channel<ChatDecision>(16);
    c.before_send(rx);
    const ApprovalDesk desk(std::move(tx));
    auto decided = spawn(io_, desk.decide("agent-a", "r1", PermissionAnswer{.granted = true}, "Ann"));
    settle();
    c.after_send(rx);
    settle();
    ASSERT_TRUE(decided->done());
    EXPECT_EQ(decided->value(), Settled::NotApplied);
  }
}

// With room for one decision, r1 fills the queue and r2 is held back in its send. Taking r1 frees
// the place, but r2 moves in only when its coroutine runs again, which is why the second receive
// finds the queue empty until `settle()` has been called.
TEST_F(ApprovalDeskTest, TheSendWaitsForRoomInAFullQueue) {
  auto [tx, rx] = core::sync::channel<ChatDecision>(1);
  const ApprovalDesk desk(std::move(tx));
  auto first = spawn(io_, desk.decide("agent-a", "r1", PermissionAnswer{.granted = true}, "Ann"));
  auto second = spawn(io_, desk.decide("agent-a", "r2", PermissionAnswer{.granted = false}, "Bob"));
  settle();
  auto one = rx.try_receive();
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->request_id, "r1");
  EXPECT_EQ(rx.try_receive().error(), core::sync::TryReceiveError::Empty);  // r2 waited for room
  settle();
  auto two = rx.try_receive();
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->request_id, "r2");

  // The replies go out in reverse order and with different values, so a mix-up between the two
  // decisions would show in the checks below.
  two->reply.send(Settled::NotApplied);
  one->reply.send(Settled::Applied);
  settle();
  ASSERT_TRUE(first->done() && second->done());
  EXPECT_EQ(first->value(), Settled::Applied);
  EXPECT_EQ(second->value(), Settled::NotApplied);
}

// Several chats answer at once: each gets its own reply back.
TEST_F(ApprovalDeskTest, ConcurrentDecisionsGetTheirOwnReplies) {
  // There is room for both decisions here, so they are in the queue together and both desks wait
  // for a reply at the same time.
  auto [tx, rx] = core::sync::channel<ChatDecision>(16);
  const ApprovalDesk desk(std::move(tx));
  auto allowed = spawn(io_, desk.decide("agent-a", "r1", PermissionAnswer{.granted = true}, "Ann"));
  auto refused = spawn(io_, desk.decide("agent-b", "r2", PermissionAnswer{.granted = false}, "Bob"));
  settle();
  auto one = rx.try_receive();
  auto two = rx.try_receive();
  ASSERT_TRUE(one.has_value() && two.has_value());
  // The order matters for the rest of the test, because `one` and `two` are answered by position.
  ASSERT_EQ(one->request_id, "r1");
  ASSERT_EQ(two->request_id, "r2");
  // Answered in the other order.
  two->reply.send(Settled::NoLongerPending);
  settle();
  // The reply to r2 must not wake the call for r1, even though both went through the same desk and
  // queue.
  EXPECT_FALSE(allowed->done());
  one->reply.send(Settled::Applied);
  settle();
  ASSERT_TRUE(allowed->done() && refused->done());
  EXPECT_EQ(allowed->value(), Settled::Applied);
  EXPECT_EQ(refused->value(), Settled::NoLongerPending);
}

}  // namespace
}  // namespace keshd::channels::approvals
