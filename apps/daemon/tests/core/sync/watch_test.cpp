/*
 * Shows how one Wakeup can wait on several sources at once. Channel receivers and a oneshot
 * receiver are given the bell with watch(), a coroutine waits for it to ring, and the test then
 * asks the sources themselves what arrived. The ring carries no value and does not say which
 * source caused it.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "core/sync/channel.hpp"
#include "core/sync/oneshot.hpp"
#include "fakes/spawned.hpp"

namespace keshd::core::sync {
namespace {

namespace asio = boost::asio;
using testing::spawn;

asio::awaitable<std::shared_ptr<Wakeup>> make_bell() {
  co_return co_await Wakeup::create();
}

// Creating the bell is itself awaited, so the context is run to the end once and then restarted
// for the test's own coroutines.
std::shared_ptr<Wakeup> bell_on(asio::io_context& io) {
  auto made = spawn(io, make_bell());
  io.run();
  io.restart();
  return made->value();
}

asio::awaitable<bool> ring_within(std::shared_ptr<Wakeup> bell) {
  // The limit turns a ring that never comes into false instead of a hang.
  co_return co_await bell->wait_for(std::chrono::seconds(5));
}

TEST(Watch, OneDoorbellWakesForWhicheverSourceIsReady) {
  asio::io_context io;
  auto [numbers_tx, numbers] = channel<int>(4);
  auto [texts_tx, texts] = channel<std::string>(4);
  auto bell = bell_on(io);

  numbers.watch(bell);
  texts.watch(bell);
  auto waiting = spawn(io, ring_within(bell));
  io.poll();
  EXPECT_FALSE(waiting->done()) << "nothing is queued yet";
  ASSERT_TRUE(texts_tx.try_send("x"));
  io.run();
  ASSERT_TRUE(waiting->value());
  // Both sources are detached before they are polled; only the texts channel turns out to hold
  // something.
  numbers.unwatch();
  texts.unwatch();
  EXPECT_EQ(numbers.try_receive().error(), TryReceiveError::Empty);
  EXPECT_EQ(texts.try_receive().value(), "x");
}

TEST(Watch, ASourceReadyBeforeTheWatchRingsAtOnce) {
  struct Case {
    const char* name;
    bool queue_value;
    bool drop_sender;
  };
  // Here the value is queued or the sender gone before watch() is called, so no later event could
  // ring the bell.
  for (const Case c : {Case{"queued", true, false}, Case{"closed", false, true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = channel<int>(1);
    if (c.queue_value) {
      ASSERT_TRUE(tx.try_send(1));
    }
    if (c.drop_sender) {
      auto gone = std::move(tx);
    }
    auto bell = bell_on(io);
    rx.watch(bell);
    auto waiting = spawn(io, ring_within(bell));
    io.run();
    EXPECT_TRUE(waiting->value());
  }
}

TEST(Watch, AOneshotRingsWhenSentOrDropped) {
  for (const bool send : {true, false}) {
    SCOPED_TRACE(send ? "sent" : "dropped");
    asio::io_context io;
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(rx.try_receive().has_value());
    auto bell = bell_on(io);
    rx.watch(bell);
    auto waiting = spawn(io, ring_within(bell));
    io.poll();
    EXPECT_FALSE(waiting->done());
    if (send) {
      tx.send(3);
    } else {
      auto gone = std::move(tx);
    }
    io.run();
    EXPECT_TRUE(waiting->value());
    rx.unwatch();
    // An outer empty result means still pending; once there is an outcome, it holds either the
    // value or Closed.
    auto outcome = rx.try_receive();
    ASSERT_TRUE(outcome.has_value());
    if (send) {
      EXPECT_EQ(outcome->value(), 3);
    } else {
      EXPECT_EQ(outcome->error(), OneshotError::Closed);
    }
  }
}

}  // namespace
}  // namespace keshd::core::sync
