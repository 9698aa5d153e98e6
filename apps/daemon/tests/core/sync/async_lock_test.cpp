/*
 * Exercises an asynchronous lock whose permits are held through guard objects: destroying or
 * resetting a guard gives its permit back. Waiting coroutines are spawned on an io_context that
 * the test advances by hand, so it can look at the lock between a release and the moment the
 * waiter resumes. The later tests cover waiters that leave early, by timeout or by destruction.
 */
#include "core/sync/async_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fakes/spawned.hpp"

namespace keshd::core::sync {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using testing::spawn;

TEST(AsyncLock, CopiesShareOneLock) {
  AsyncLock lock;
  AsyncLock copy = lock;
  EXPECT_TRUE(copy.same_lock(lock));
  {
    auto held = lock.try_lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE(copy.is_locked());
    // A successful try_lock here would return a temporary guard, gone again at the end of the
    // statement.
    EXPECT_FALSE(copy.try_lock());
  }
  EXPECT_FALSE(lock.is_locked());
  EXPECT_TRUE(copy.try_lock());
}

// With two permits, two hold it at once; a third waits for one of them
// and a permit that comes back goes to it, not to whoever asks next.
TEST(AsyncLock, PermitsAreHeldAtOnceAndTheNextWaits) {
  asio::io_context io;
  AsyncLock lock(2);
  auto first = lock.try_lock();
  ASSERT_TRUE(first);
  // One of two permits is still free; is_locked turns true only once both are out.
  EXPECT_FALSE(lock.is_locked());
  auto second = lock.try_lock();
  ASSERT_TRUE(second);
  EXPECT_TRUE(lock.is_locked());
  auto third = spawn(io, lock.lock());
  io.poll();
  EXPECT_FALSE(third->done());

  // The permit is assigned to the waiter during the release, before poll() has resumed it, so
  // try_lock already fails.
  first.reset();
  EXPECT_FALSE(lock.try_lock()) << "a returned permit skipped the waiter";
  io.poll();
  ASSERT_TRUE(third->done());
  EXPECT_TRUE(third->value().has_value());

  second.reset();
  EXPECT_FALSE(lock.is_locked());
  // The spawned result owns the third guard; clearing it frees the second permit, and both can be
  // taken again.
  third->result.reset();
  auto again = lock.try_lock();
  EXPECT_TRUE(again);
  EXPECT_TRUE(lock.try_lock());
}

TEST(AsyncLock, WaitersGetTheLockInTheOrderTheyCame) {
  asio::io_context io;
  AsyncLock lock;
  auto held = lock.try_lock();
  auto first = spawn(io, lock.lock());
  // Polling between the two spawns puts the first coroutine in the queue before the second one
  // starts.
  io.poll();
  auto second = spawn(io, lock.lock());
  io.poll();
  EXPECT_FALSE(first->done());
  EXPECT_FALSE(second->done());

  held.reset();
  io.poll();
  ASSERT_TRUE(first->done());
  EXPECT_TRUE(first->value().has_value());
  EXPECT_FALSE(second->done());
  EXPECT_FALSE(lock.try_lock()) << "the lock was free while a waiter had been granted it";

  first->result.reset();
  io.poll();
  ASSERT_TRUE(second->done());
  EXPECT_TRUE(second->value().has_value());
}

asio::awaitable<bool> lock_or_give_up(AsyncLock lock) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  // The operator finishes with whichever side completes first and cancels the other; index 0 is
  // the lock. as_tuple makes the timer report an error as a value instead of throwing.
  auto outcome = co_await (lock.lock() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return outcome.index() == 0 && std::get<0>(outcome).has_value();
}

TEST(AsyncLock, AWaiterThatGaveUpDoesNotKeepTheLock) {
  asio::io_context io;
  AsyncLock lock;
  auto held = lock.try_lock();
  auto gave_up = spawn(io, lock_or_give_up(lock));
  // The guard is held throughout, so only the timer can end the race.
  io.run();
  EXPECT_FALSE(gave_up->value());

  held.reset();
  EXPECT_TRUE(lock.try_lock()) << "a waiter that gave up still holds a place or a grant";
}

TEST(AsyncLock, AGrantToAWaiterThatNeverResumesPassesOn) {
  AsyncLock lock;
  auto held = lock.try_lock();
  {
    // Declared inside the block so that the context, and the suspended coroutine with it, dies
    // before the lock does.
    asio::io_context gone;
    auto waiter = spawn(gone, lock.lock());
    gone.poll();
    held.reset();  // granted to the parked waiter...
  }                // ...whose coroutine is destroyed without resuming
  EXPECT_TRUE(lock.try_lock()) << "a grant nobody took keeps the lock forever";
}

}  // namespace
}  // namespace keshd::core::sync
