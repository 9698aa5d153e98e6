/*
 * Checks the recovery request channel: the names of the reasons, the JSON of the answers, and the
 * path of a request from a handle to the receiver the supervisor reads. A request claims a shared
 * in_flight flag, takes a numbered id, is queued, and then waits for the reply it carries; while
 * the flag is held, further requests end as Busy. The tests drive the io_context by hand: poll()
 * runs a request until it parks, the test then plays the supervisor, and more polling or run()
 * lets the request finish. A context that ran out of work needs restart() before it runs again.
 */
#include "mqtt/supervisor/recovery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "fakes/spawned.hpp"

namespace keshd::mqtt::supervisor {
namespace {

using namespace std::chrono_literals;
using keshd::testing::spawn;
namespace asio = boost::asio;

TEST(MqttRecoveryReason, ParsesExactNamesOnly) {
  const std::pair<std::string_view, MqttRecoveryReason> known[] = {
      {"startup", MqttRecoveryReason::startup},
      {"visibility_resume", MqttRecoveryReason::visibility_resume},
      {"long_visibility_resume", MqttRecoveryReason::long_visibility_resume},
      {"network_online", MqttRecoveryReason::network_online},
      {"user_requested", MqttRecoveryReason::user_requested},
      {"watchdog", MqttRecoveryReason::watchdog},
      {"credential_rejected", MqttRecoveryReason::credential_rejected},
  };
  // Checked in both directions, so that parsing and naming cannot drift apart for a reason.
  for (const auto& [name, reason] : known) {
    EXPECT_EQ(parse_recovery_reason(name), reason) << name;
    EXPECT_EQ(reason_name(reason), name);
  }
  // Case, surrounding blanks and the empty text all count as a mismatch. The snapshot shows
  // daemon_wake_gap as a recovery reason, but a request cannot carry it.
  for (std::string_view text :
       {"Network_online", " network_online", "network_online ", "", "daemon_wake_gap"}) {
    EXPECT_EQ(parse_recovery_reason(text), std::nullopt) << '"' << text << '"';
  }
}

// The keys come out in alphabetical order, and a missing worker generation is written as null
// instead of being left out.
TEST(MqttRecoveryAccepted, SerialisesInKeyOrder) {
  EXPECT_EQ(to_json(MqttRecoveryAccepted{7, "mqtt-recovery-3", true, MqttRecoveryOutcome::recovering}),
            "{\"accepted\":true,\"outcome\":\"recovering\",\"request_id\":\"mqtt-recovery-3\","
            "\"worker_generation\":7}");
  EXPECT_EQ(to_json(MqttRecoveryAccepted{std::nullopt, "mqtt-recovery-1", false,
                                         MqttRecoveryOutcome::already_healthy}),
            "{\"accepted\":false,\"outcome\":\"already_healthy\",\"request_id\":\"mqtt-recovery-1\","
            "\"worker_generation\":null}");
  EXPECT_EQ(to_json(MqttRecoveryOutcome::already_healthy), "\"already_healthy\"");
}

// Answers every request the way the supervisor's rules are given to it.
asio::awaitable<int> answer_all(MqttRecoveryReceiver& receiver, bool accepted, MqttRecoveryOutcome outcome) {
  int answered = 0;
  // receive() yields nothing once the channel has closed, which ends the loop and hands back the
  // count. The receiver is held by reference, so it must outlive this coroutine.
  while (auto request = co_await receiver.receive()) {
    request->reply.send(MqttRecoveryAccepted{4, request->request_id, accepted, outcome});
    ++answered;
  }
  co_return answered;
}

TEST(MqttRecoveryHandle, RoundTripEchoesTheRequestAndItsReason) {
  asio::io_context io;
  auto [handle, receiver] = MqttRecoveryHandle::channel();
  auto asked = spawn(io, handle.request(MqttRecoveryReason::user_requested));
  // poll() and not run(): nobody has answered yet, so run() would sit there until the request gave
  // up.
  io.poll();
  auto request = receiver.try_receive();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->request_id, "mqtt-recovery-1");
  EXPECT_EQ(request->reason, MqttRecoveryReason::user_requested);
  // The flag travels with the request as a shared pointer, because the supervisor has to clear it
  // long after the caller got its answer.
  ASSERT_TRUE(request->in_flight);
  EXPECT_TRUE(request->in_flight->load());
  EXPECT_TRUE(request->reply.send({9, request->request_id, true, MqttRecoveryOutcome::recovering}));
  io.run();
  ASSERT_TRUE(asked->value().has_value());
  EXPECT_EQ(*asked->value(),
            (MqttRecoveryAccepted{9, "mqtt-recovery-1", true, MqttRecoveryOutcome::recovering}));
  // An accepted reconnect stays in flight until the supervisor clears it.
  EXPECT_TRUE(request->in_flight->load());
  auto second = spawn(io, handle.request(MqttRecoveryReason::watchdog));
  io.restart();
  io.run();
  // The flag is still set, so this request is refused without reaching the receiver.
  EXPECT_EQ(second->value().error(), MqttRecoveryError::Busy);
  // Stands in for the supervisor finishing its reconnect; from here on a request can claim the
  // flag again.
  request->in_flight->store(false);
  auto third = spawn(io, handle.request(MqttRecoveryReason::watchdog));
  io.restart();
  io.poll();
  auto next = receiver.try_receive();
  ASSERT_TRUE(next.has_value());
  // The refused request used up number 2.
  EXPECT_EQ(next->request_id, "mqtt-recovery-3");
}

// Only an answer that is both accepted and recovering keeps the flag set. Each pair here changes
// one half of that, and the second request gets through only if the first one released the flag.
TEST(MqttRecoveryHandle, RefusalsAndHealthyAnswersLeaveTheHandleFree) {
  const std::pair<bool, MqttRecoveryOutcome> answers[] = {
      {false, MqttRecoveryOutcome::recovering},
      {true, MqttRecoveryOutcome::already_healthy},
  };
  for (const auto& [accepted, outcome] : answers) {
    asio::io_context io;
    auto [handle, receiver] = MqttRecoveryHandle::channel();
    auto supervisor = spawn(io, answer_all(receiver, accepted, outcome));
    auto first = spawn(io, handle.request(MqttRecoveryReason::network_online));
    // The parked supervisor coroutine keeps the context from running out of work, so the later
    // poll() needs no restart().
    io.poll();
    ASSERT_TRUE(first->done());
    ASSERT_TRUE(first->value().has_value());
    EXPECT_EQ(first->value()->accepted, accepted);
    auto second = spawn(io, handle.request(MqttRecoveryReason::network_online));
    io.poll();
    ASSERT_TRUE(second->done());
    ASSERT_TRUE(second->value().has_value()) << "accepted " << accepted;
    EXPECT_EQ(second->value()->request_id, "mqtt-recovery-2");
  }
}

// Copies of a handle share one flag, so a copy cannot slip a second request past the first.
TEST(MqttRecoveryHandle, ConcurrentRequestsLetOnlyOneThrough) {
  asio::io_context io;
  auto [handle, receiver] = MqttRecoveryHandle::channel();
  MqttRecoveryHandle copy = handle;
  auto first = spawn(io, handle.request(MqttRecoveryReason::startup));
  auto second = spawn(io, copy.request(MqttRecoveryReason::watchdog));
  io.poll();
  EXPECT_FALSE(first->done());
  ASSERT_TRUE(second->done());
  EXPECT_EQ(second->value().error(), MqttRecoveryError::Busy);
  auto request = receiver.try_receive();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->request_id, "mqtt-recovery-1");
  // Empty and not Closed: the handles are alive, and the refused request was never queued.
  EXPECT_EQ(receiver.try_receive().error(), RecoveryReceiveError::Empty);
  request->reply.send({1, request->request_id, true, MqttRecoveryOutcome::already_healthy});
  io.poll();
  EXPECT_TRUE(first->value().has_value());
}

TEST(MqttRecoveryHandle, AClosedReceiverAnswersBusyAndFreesTheHandle) {
  asio::io_context io;
  auto [handle, receiver] = MqttRecoveryHandle::channel();
  { auto gone = std::move(receiver); }
  for (int i = 0; i < 2; ++i) {
    auto asked = spawn(io, handle.request(MqttRecoveryReason::user_requested));
    io.restart();
    io.run();
    // The failed hand-over ends the request as Busy; waiting out the limit would have given
    // NotAcknowledged.
    ASSERT_TRUE(asked->done());
    EXPECT_EQ(asked->value().error(), MqttRecoveryError::Busy) << "attempt " << i;
  }
}

// The request is already queued when the receiver goes. Its reply is destroyed with the queue,
// which wakes the waiting caller with Busy.
TEST(MqttRecoveryHandle, AReceiverClosingOnAQueuedRequestDropsItsAnswer) {
  asio::io_context io;
  auto [handle, receiver] = MqttRecoveryHandle::channel();
  auto asked = spawn(io, handle.request(MqttRecoveryReason::watchdog));
  io.poll();
  EXPECT_FALSE(asked->done());
  { auto gone = std::move(receiver); }
  io.run();
  ASSERT_TRUE(asked->done());
  EXPECT_EQ(asked->value().error(), MqttRecoveryError::Busy);
}

TEST(MqttRecoveryHandle, ADroppedReplyIsBusyAndFreesTheHandle) {
  asio::io_context io;
  auto [handle, receiver] = MqttRecoveryHandle::channel();
  auto asked = spawn(io, handle.request(MqttRecoveryReason::watchdog));
  io.poll();
  {
    // Taken and then dropped at the end of the block, so the reply closes without an answer.
    auto request = receiver.try_receive();
    ASSERT_TRUE(request.has_value());
  }
  io.run();
  EXPECT_EQ(asked->value().error(), MqttRecoveryError::Busy);
  auto again = spawn(io, handle.request(MqttRecoveryReason::watchdog));
  io.restart();
  io.poll();
  // A refused request would leave the queue empty, so finding one here proves that the flag was
  // released.
  EXPECT_TRUE(receiver.try_receive().has_value());
}

TEST(MqttRecoveryHandle, AnUnansweredRequestIsNotAcknowledgedAndFreesTheHandle) {
  asio::io_context io;
  // The receiver keeps the request and never answers; the limit is short so
  // the test does not sit out the two seconds.
  auto [handle, receiver] = MqttRecoveryHandle::channel(20ms);
  auto asked = spawn(io, handle.request(MqttRecoveryReason::watchdog));
  io.poll();
  auto request = receiver.try_receive();
  ASSERT_TRUE(request.has_value());
  // Returns once the 20 ms limit has passed, since the waiting request is the only work left.
  io.run();
  EXPECT_EQ(asked->value().error(), MqttRecoveryError::NotAcknowledged);
  // The caller's side gave up and cleared the flag itself; the supervisor never touched it.
  EXPECT_FALSE(request->in_flight->load());
  // A late answer goes nowhere.
  EXPECT_FALSE(request->reply.send({1, request->request_id, true, MqttRecoveryOutcome::recovering}));
}

// The channel stays open while one handle is left, copies included. Losing the copy changes
// nothing; moving the original into a local that dies at once closes the channel, and answer_all
// returns its count of 1.
TEST(MqttRecoveryReceiver, EndsOnceEveryHandleIsGone) {
  asio::io_context io;
  auto [handle, receiver] = MqttRecoveryHandle::channel();
  auto supervisor = spawn(io, answer_all(receiver, true, MqttRecoveryOutcome::already_healthy));
  {
    MqttRecoveryHandle copy = handle;
    auto asked = spawn(io, copy.request(MqttRecoveryReason::startup));
    io.poll();
    ASSERT_TRUE(asked->value().has_value());
  }
  io.poll();
  EXPECT_FALSE(supervisor->done());  // the original handle is still there
  { auto gone = std::move(handle); }
  io.run();
  ASSERT_TRUE(supervisor->done());
  EXPECT_EQ(supervisor->value(), 1);
  // Closed tells an ended channel apart from one that is merely Empty.
  EXPECT_EQ(receiver.try_receive().error(), RecoveryReceiveError::Closed);
}

// Eight requests race for the flag on four threads: one is queued and parks, the other seven must
// end as Busy.
TEST(MqttRecoveryHandle, RequestsFromManyThreadsAreExclusive) {
  asio::io_context io;
  auto [handle, receiver] = MqttRecoveryHandle::channel();
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<keshd::testing::Spawned<std::expected<MqttRecoveryAccepted, MqttRecoveryError>>>>
      asked;
  for (int i = 0; i < 8; ++i)
    asked.push_back(spawn(io, handle.request(MqttRecoveryReason::watchdog)));
  // poll() returns when no handler is ready, so the threads can be joined although one request is
  // still waiting for its reply.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&io] { io.poll(); });
  for (auto& t : threads)
    t.join();
  auto request = receiver.try_receive();
  ASSERT_TRUE(request.has_value());
  request->reply.send({1, request->request_id, true, MqttRecoveryOutcome::recovering});
  io.restart();
  io.run();
  int answered = 0;
  for (auto& a : asked) {
    ASSERT_TRUE(a->done());
    if (a->value().has_value()) {
      ++answered;
    } else {
      EXPECT_EQ(a->value().error(), MqttRecoveryError::Busy);
    }
  }
  EXPECT_EQ(answered, 1);
}

}  // namespace
}  // namespace keshd::mqtt::supervisor
