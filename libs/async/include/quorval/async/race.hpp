#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

// Races and groups of waits on a thread pool.
//
// A race of Asio's awaitable operators (`a || b`) or a parallel group cancels
// the waits that lost from inside the completion of the one that won. On an
// io_context run by several threads, a losing wait may be completing on
// another thread at that very moment, and Asio's cancellation slots are not
// safe against that: the winner then signals a handler the loser has already
// freed, which cancels whatever operation reuses that memory, or crashes.
// Run on one strand, the branches' completions take turns.
namespace quorval::async {

// Whether `executor` is a strand already: the completions of work started
// there take turns, and a second strand over it would only add a hop.
template <typename Executor>
bool is_strand(const Executor& executor) {
  return executor.template target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr ||
         executor.template target<boost::asio::strand<boost::asio::io_context::executor_type>>() != nullptr;
}

// Runs `work` on a strand, on the executor of the calling coroutine, and
// waits for it: on the caller's own when it runs on one, else on a strand
// of its own. A cancellation of the caller reaches `work` through the strand.
template <typename T, typename Executor>
boost::asio::awaitable<T, Executor> on_strand(boost::asio::awaitable<T, Executor> work) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  if (is_strand(executor)) co_return co_await std::move(work);
  co_return co_await boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(work),
                                           boost::asio::use_awaitable_t<Executor>());
}

namespace detail {
using boost::asio::experimental::awaitable_operators::operator||;
// What `a || b` gives: a variant of the two results, std::monostate for void.
template <typename A, typename B, typename Executor>
using RaceOf = decltype(std::declval<boost::asio::awaitable<A, Executor>>() ||
                        std::declval<boost::asio::awaitable<B, Executor>>());
}  // namespace detail

// `a || b` run on a strand, as on_strand does: the result of the wait that
// ended first, the other cancelled.
template <typename A, typename B, typename Executor>
detail::RaceOf<A, B, Executor> race(boost::asio::awaitable<A, Executor> a,
                                    boost::asio::awaitable<B, Executor> b) {
  using detail::operator||;
  co_return co_await on_strand(std::move(a) || std::move(b));
}

}  // namespace quorval::async
