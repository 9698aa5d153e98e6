#pragma once

// The daemon's main loop: one coroutine that serves its sources one item at
// a time. Each round it starts at a randomly drawn source and takes the
// first one that is ready, so no busy source can starve another (the
// shutdown signal included); the item is handled to its end before the next
// round, and what the other sources hold stays queued for later rounds.
// When nothing is ready the loop parks on one doorbell that every queue
// rings, and on the tick's due time.
//
// A source is a queue with its handler (QueueSource) or the tick. A handler
// answers Continue, or Stop with the reason the loop ends for; the loop then
// returns that reason at once and takes nothing more from any source.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/sync/channel.hpp"
#include "core/sync/wakeup.hpp"

namespace keshd::daemon::server::main_loop {

// Why the loop ended; each reason has its own stop path.
enum class StopReason {
  ShutdownSignal,   // SIGTERM or SIGINT
  ShutdownCommand,  // the control word "shutdown"
  SupervisorEnded,  // the MQTT supervisor stopped, or its event queue closed
};

// What a handled item asks of the loop.
struct Next {
  std::optional<StopReason> stop;
  static Next proceed() { return {}; }
  static Next end(StopReason reason) { return {reason}; }
};

// The handling of one taken item, run in the loop's task.
using Work = std::function<boost::asio::awaitable<Next>()>;

class LoopSource {
 public:
  virtual ~LoopSource() = default;
  // The work for one ready item; none when nothing is ready now.
  virtual std::optional<Work> take() = 0;
  // Rings `bell` when an item may have become ready.
  virtual void watch(const std::shared_ptr<core::sync::Wakeup>& bell) = 0;
  virtual void unwatch() = 0;
  // When the source becomes ready without a ring (the tick); none otherwise.
  virtual std::optional<std::chrono::steady_clock::time_point> due() const { return std::nullopt; }
};

// What a queue source does once its queue reports closed and empty.
enum class OnClosed {
  Skip,  // left out of the round; polled again in the next
  Stop,  // ends the loop with the source's stop reason
};

template <typename T>
class QueueSource final : public LoopSource {
 public:
  using Handler = std::function<boost::asio::awaitable<Next>(T)>;

  QueueSource(core::sync::Receiver<T> queue, Handler handler, OnClosed on_closed = OnClosed::Skip,
              StopReason closed_reason = StopReason::SupervisorEnded)
      : queue_(std::move(queue)),
        handler_(std::make_shared<Handler>(std::move(handler))),
        on_closed_(on_closed),
        closed_reason_(closed_reason) {}

  std::optional<Work> take() override {
    if (closed_) return std::nullopt;
    auto item = queue_.try_receive();
    if (item) {
      auto value = std::make_shared<T>(std::move(*item));
      return Work([handler = handler_, value]() { return (*handler)(std::move(*value)); });
    }
    if (item.error() == core::sync::TryReceiveError::Empty) return std::nullopt;
    if (on_closed_ == OnClosed::Skip) {
      // A closed queue stays closed; watching it would ring at once forever.
      closed_ = true;
      return std::nullopt;
    }
    const StopReason reason = closed_reason_;
    return Work([reason]() -> boost::asio::awaitable<Next> { co_return Next::end(reason); });
  }
  void watch(const std::shared_ptr<core::sync::Wakeup>& bell) override {
    if (!closed_) queue_.watch(bell);
  }
  void unwatch() override { queue_.unwatch(); }

 private:
  core::sync::Receiver<T> queue_;
  std::shared_ptr<Handler> handler_;
  OnClosed on_closed_;
  StopReason closed_reason_;
  bool closed_ = false;
};

// The monotonic clock, injectable for tests.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// An interval whose first tick is due at once. A late tick is taken as soon
// as the loop polls it and the next one is due one period after that, so
// missed ticks are delayed, never fired in a burst.
class TickSource final : public LoopSource {
 public:
  TickSource(std::chrono::steady_clock::duration period, std::function<boost::asio::awaitable<void>()> tick,
             Clock clock = std::chrono::steady_clock::now);

  std::optional<Work> take() override;
  void watch(const std::shared_ptr<core::sync::Wakeup>&) override {}
  void unwatch() override {}
  std::optional<std::chrono::steady_clock::time_point> due() const override { return next_; }

 private:
  std::chrono::steady_clock::duration period_;
  std::shared_ptr<std::function<boost::asio::awaitable<void>()>> tick_;
  Clock clock_;
  std::chrono::steady_clock::time_point next_;
};

// Serves `sources` until a handler asks to stop; returns that reason.
// `pick` draws the round's start position in [0, n); a uniform random draw
// unless a test fixes it.
boost::asio::awaitable<StopReason> run_main_loop(std::vector<std::unique_ptr<LoopSource>> sources,
                                                 std::function<std::size_t(std::size_t n)> pick = {});

}  // namespace keshd::daemon::server::main_loop
