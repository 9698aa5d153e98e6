#include "runtime/turn_reply/frame_wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "quorval/async/race.hpp"

namespace keshd::runtime::turn_reply {
namespace {

namespace asio = boost::asio;

// What the receiver holds right now: a frame, Closed, or nothing (Empty).
std::optional<std::expected<events::AcpEventFrame, FrameWaitEnd>> look(events::EventReceiver& receiver) {
  auto ready = receiver.try_receive();
  if (ready) return std::move(*ready);
  if (ready.error() == core::sync::TryReceiveError::Closed) return std::unexpected(FrameWaitEnd::Closed);
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<events::AcpEventFrame, FrameWaitEnd>> receive_frame_until(
    events::EventReceiver& receiver, TurnClock& clock, Instant deadline) {
  if (auto seen = look(receiver)) co_return std::move(*seen);
  if (clock.now() >= deadline) co_return std::unexpected(FrameWaitEnd::TimedOut);

  // Both waits run until the first ends, and the other is then cancelled.
  // The group reports both results, so a frame that the receive took just as
  // the deadline came is still in hand here. Both run on one strand: the
  // winner cancels the loser from its completion, which must not meet the
  // loser completing on another thread.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (!quorval::async::is_strand(executor)) executor = asio::make_strand(executor);
  auto outcome = co_await asio::experimental::make_parallel_group(
                     asio::co_spawn(executor, receiver.receive(), asio::deferred),
                     asio::co_spawn(executor, clock.sleep_until(deadline), asio::deferred))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::optional<events::AcpEventFrame>& received = std::get<2>(outcome);
  if (received) co_return std::move(*received);
  // The deadline came, the senders went, or a cancelled wait ended.
  if (auto seen = look(receiver)) co_return std::move(*seen);
  co_return std::unexpected(FrameWaitEnd::TimedOut);
}

}  // namespace keshd::runtime::turn_reply
