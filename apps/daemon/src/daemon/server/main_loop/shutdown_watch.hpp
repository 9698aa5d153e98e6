#pragma once

// The process's shutdown signal as the start-up's waits see it: a queue that
// the signal task feeds once (or closes). Each wait of the start-up is a race
// between this signal and one other thing (a pause, the next supervisor
// event); a signal seen once stays seen. The main loop takes the queue over
// as its source 0.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "core/sync/channel.hpp"
#include "core/sync/wakeup.hpp"

namespace keshd::daemon::server::main_loop {

using ShutdownReceiver = core::sync::Receiver<std::monostate>;
using ShutdownSender = core::sync::Sender<std::monostate>;

class ShutdownWatch {
 public:
  explicit ShutdownWatch(ShutdownReceiver signal) : signal_(std::move(signal)) {}

  // Whether the signal has come (a closed queue counts as come).
  bool fired() {
    if (fired_) return true;
    auto taken = signal_.try_receive();
    fired_ = taken.has_value() || taken.error() == core::sync::TryReceiveError::Closed;
    return fired_;
  }

  // Waits `limit`; true when the signal came first.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) {
    if (fired()) co_return true;
    std::shared_ptr<core::sync::Wakeup> bell = co_await core::sync::Wakeup::create();
    signal_.watch(bell);
    co_await bell->wait_for(limit);
    signal_.unwatch();
    co_return fired();
  }

  // The next item of `other`, or none when the signal came first or `other`
  // closed (closed() tells which).
  template <typename T>
  boost::asio::awaitable<std::optional<T>> next_of(core::sync::Receiver<T>& other) {
    std::shared_ptr<core::sync::Wakeup> bell = co_await core::sync::Wakeup::create();
    for (;;) {
      if (fired()) co_return std::nullopt;
      auto item = other.try_receive();
      if (item) co_return std::move(*item);
      if (item.error() == core::sync::TryReceiveError::Closed) co_return std::nullopt;
      signal_.watch(bell);
      other.watch(bell);
      co_await bell->wait();
      signal_.unwatch();
      other.unwatch();
    }
  }

  // The queue, for the main loop; a signal already seen is put back so the
  // loop sees it in its first round.
  ShutdownReceiver take() {
    if (!fired_) return std::move(signal_);
    auto [sender, receiver] = core::sync::channel<std::monostate>(1);
    (void)sender.try_send(std::monostate{});
    return std::move(receiver);
  }

 private:
  ShutdownReceiver signal_;
  bool fired_ = false;
};

}  // namespace keshd::daemon::server::main_loop
