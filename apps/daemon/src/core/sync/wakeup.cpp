/*
 * Each ring travels as an empty error code through a one-slot concurrent channel. ring() posts
 * without suspending, while wait() and wait_for() suspend in a receive on that same channel and
 * turn its error code into a bool. create() takes the executor from the calling coroutine, so it
 * has to be awaited there before the bell can be shared.
 */
#include "core/sync/wakeup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "quorval/async/race.hpp"

namespace keshd::core::sync {
namespace {

namespace asio = boost::asio;
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Errors arrive as a tuple element instead of an exception, so a cancelled wait can be answered
// with false.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct Wakeup::Impl {
  explicit Impl(const asio::any_io_executor& executor) : bell(executor, 1) {}
  // One slot: a ring is kept until the wait takes it; a full slot means the
  // waiter is already due to wake.
  Bell bell;
};

Wakeup::Wakeup(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Wakeup::~Wakeup() = default;

asio::awaitable<std::shared_ptr<Wakeup>> Wakeup::create() {
  auto executor = co_await asio::this_coro::executor;
  co_return std::make_shared<Wakeup>(Key{}, std::make_unique<Impl>(executor));
}

void Wakeup::ring() {
  impl_->bell.try_send(boost::system::error_code{});
}

asio::awaitable<bool> Wakeup::wait() {
  auto [error] = co_await impl_->bell.async_receive(kUseTuple);
  co_return !error;
}

asio::awaitable<bool> Wakeup::wait_for(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome =
      co_await quorval::async::race(impl_->bell.async_receive(kUseTuple), timer.async_wait(kUseTuple));
  // Index 0 is the bell; any other index means the timer finished first.
  if (outcome.index() != 0) co_return false;
  co_return !std::get<0>(std::get<0>(outcome));
}

}  // namespace keshd::core::sync
