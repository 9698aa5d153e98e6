/*
 * Drives a bounded channel through its sender and receiver ends: immediate and waiting calls,
 * deadlines, closing, and contention between threads. Most tests spawn a coroutine on an
 * io_context and step it by hand to see whether it is still waiting. A sender is dropped by moving
 * it into a local of a one-line block, which closes the channel once no other sender is left.
 * Values queued before that are still delivered.
 */
#include "core/sync/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fakes/spawned.hpp"

namespace keshd::core::sync {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using testing::spawn;

TEST(Channel, TryReceiveTellsEmptyFromClosed) {
  auto [sender, receiver] = channel<int>(2);
  EXPECT_EQ(receiver.try_receive().error(), TryReceiveError::Empty);
  ASSERT_TRUE(sender.try_send(7));
  { auto gone = std::move(sender); }
  // What was queued before the last sender went still comes through.
  EXPECT_EQ(receiver.try_receive().value(), 7);
  // Closed is reported only now that the queue is drained; the same empty queue gave Empty while a
  // sender lived.
  EXPECT_EQ(receiver.try_receive().error(), TryReceiveError::Closed);
}

TEST(Channel, ReceiveUntilDeliversWhatIsQueuedBeforeLookingAtTheDeadline) {
  asio::io_context io;
  auto [sender, receiver] = channel<int>(4);
  ASSERT_TRUE(sender.try_send(1));
  // The deadline passed an hour ago, yet the first call returns the queued 1. Only the second,
  // finding the queue empty, times out.
  const auto past = std::chrono::steady_clock::now() - std::chrono::hours(1);
  auto first = spawn(io, receiver.receive_until(past));
  io.run();
  EXPECT_EQ(first->value().value(), 1);

  // run() leaves the context stopped when it runs out of work; without restart() the next run()
  // would return at once.
  io.restart();
  auto nothing = spawn(io, receiver.receive_until(past));
  io.run();
  EXPECT_EQ(nothing->value().error(), ReceiveUntilError::TimedOut);

  // A short wait that nobody answers ends as timed out, not closed.
  io.restart();
  auto waited =
      spawn(io, receiver.receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  io.run();
  EXPECT_EQ(waited->value().error(), ReceiveUntilError::TimedOut);
}

TEST(Channel, ReceiveUntilWakesForAValueOrTheLastSendersEnd) {
  asio::io_context io;
  auto [sender, receiver] = channel<std::string>(4);
  // Far enough away that the deadline cannot be what ends either wait.
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  auto next = spawn(io, receiver.receive_until(later));
  io.poll();
  EXPECT_FALSE(next->done());
  ASSERT_TRUE(sender.try_send("x"));
  io.poll();
  ASSERT_TRUE(next->done());
  EXPECT_EQ(next->value().value(), "x");

  io.restart();  // it ran out of work
  auto closed = spawn(io, receiver.receive_until(later));
  io.poll();
  EXPECT_FALSE(closed->done());
  { auto gone = std::move(sender); }
  io.poll();
  ASSERT_TRUE(closed->done());
  EXPECT_EQ(closed->value().error(), ReceiveUntilError::Closed);
}

// Default-constructed ends belong to no channel. Sending and receiving on them finish instead of
// waiting, and a refused send hands the value back as its error, here the 2.
TEST(Channel, ADetachedEndBehavesAsClosed) {
  asio::io_context io;
  Sender<int> sender;
  Receiver<int> receiver;
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(sender.try_send(1).error().reason, TrySendError::Closed);
  auto sent = spawn(io, sender.send(2));
  auto received = spawn(io, receiver.receive());
  io.run();
  EXPECT_EQ(sent->value().error(), 2);
  EXPECT_FALSE(received->value().has_value());
  EXPECT_EQ(receiver.try_receive().error(), TryReceiveError::Closed);
}

TEST(Channel, AReceiverWaitsForTheNextValue) {
  asio::io_context io;
  auto [sender, receiver] = channel<std::string>(4);
  auto next = spawn(io, receiver.receive());
  io.poll();
  EXPECT_FALSE(next->done());
  ASSERT_TRUE(sender.try_send("x"));
  io.poll();
  ASSERT_TRUE(next->done());
  EXPECT_EQ(next->value(), "x");
}

// A send that gives up waiting (here: raced against a timer) leaves the
// queue of waiting senders, so the next one is not stuck behind it.
asio::awaitable<bool> send_or_give_up(const Sender<int>& sender, int value) {
  // The sender is taken by reference, so the caller has to keep it alive until this coroutine
  // ends. A result of true means the send finished first and was accepted.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  auto outcome = co_await (sender.send(value) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return outcome.index() == 0 && std::get<0>(outcome).has_value();
}

TEST(Channel, ASendThatGaveUpDoesNotBlockTheNextSender) {
  asio::io_context io;
  auto [sender, receiver] = channel<int>(1);
  // Fills the only slot, so the send of 1 must wait until its timer wins.
  ASSERT_TRUE(sender.try_send(0));
  auto gave_up = spawn(io, send_or_give_up(sender, 1));
  io.run();
  ASSERT_TRUE(gave_up->done());
  EXPECT_FALSE(gave_up->value());

  auto next = spawn(io, sender.send(2));
  io.restart();
  io.poll();
  EXPECT_FALSE(next->done());
  // Taking the 0 frees the slot, and the waiting send of 2 can complete on the next poll.
  EXPECT_EQ(receiver.try_receive().value(), 0);
  io.poll();
  ASSERT_TRUE(next->done()) << "the sender that gave up still holds the head of the queue";
  EXPECT_EQ(receiver.try_receive().value(), 2);
  // An empty queue after the 2 shows that the abandoned 1 was not delivered late.
  EXPECT_EQ(receiver.try_receive().error(), TryReceiveError::Empty);
}

// Senders on four threads, one receiver: nothing is lost or duplicated, and
// each sender's values arrive in the order it sent them.
TEST(Channel, ManySendersOnManyThreadsLoseNothing) {
  // 8 senders with 2000 values each make 16000 items for a queue of 16, so senders can often find
  // it full and have to wait.
  constexpr int kSenders = 8;
  constexpr int kEach = 2000;
  asio::thread_pool pool(4);
  auto [sender, receiver] = channel<std::pair<int, int>>(16);
  std::vector<std::shared_ptr<testing::Spawned<void>>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(
        spawn(pool.get_executor(), [](Sender<std::pair<int, int>> out, int s) -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            std::pair<int, int> item{s, i};
            auto sent = co_await out.send(std::move(item));
            if (!sent) throw std::runtime_error("send refused");
          }
        }(sender, s)));
  }
  { auto gone = std::move(sender); }

  // The test's own sender is dropped just above. If it stayed alive, the channel would not close
  // after the last sending coroutine, this loop would wait on, and join() would not return.
  auto received = spawn(pool.get_executor(), [](Receiver<std::pair<int, int>>& in) -> asio::awaitable<int> {
    std::map<int, int> next;
    int count = 0;
    while (auto item = co_await in.receive()) {
      // A missing map entry starts at 0, so sender 3 must deliver (3, 0), then (3, 1). A gap, a
      // repeat or a swap breaks the count and throws.
      if (item->second != next[item->first]++) throw std::runtime_error("out of order");
      ++count;
    }
    co_return count;
  }(receiver));
  // Waits for the pool's work to end, so the results below are read with no pool thread still
  // running.
  pool.join();
  for (const auto& one : senders)
    one->value();
  EXPECT_EQ(received->value(), kSenders * kEach);
}

}  // namespace
}  // namespace keshd::core::sync
