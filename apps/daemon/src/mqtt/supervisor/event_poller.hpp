#pragma once

// The MQTT client's event poll, run one poll at a time on a coroutine of its
// own, so that the worker can wait on it beside its channels and its tick
// without ever abandoning a poll midway (an abandoned poll drops the
// connection). A poll starts only when the worker asks for it, so nothing
// touches the client between a result and the worker's next request: that
// is when the worker may change the client's options.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>

#include "core/sync/wakeup.hpp"
#include "quorval/mqtt/client.hpp"

namespace keshd::mqtt::supervisor {

class EventPoller {
 public:
  using Result = std::expected<quorval::mqtt::Event, quorval::mqtt::ConnectionError>;

  EventPoller(boost::asio::any_io_executor executor, std::shared_ptr<quorval::mqtt::EventLoop> loop);
  EventPoller(const EventPoller&) = delete;
  EventPoller& operator=(const EventPoller&) = delete;
  // Without stop(), a poll in progress is cancelled and finishes on its own.
  ~EventPoller();

  // Starts the next poll unless one is outstanding (asked for and its result
  // not yet taken).
  void request();
  bool outstanding() const { return outstanding_; }

  // The result of the outstanding poll once it has one.
  std::optional<Result> try_take();

  // Rings `bell` when a result is ready.
  void watch(const std::shared_ptr<core::sync::Wakeup>& bell);
  void unwatch();

  // Cancels a poll in progress and waits until the poller has let go of the
  // client.
  boost::asio::awaitable<void> stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool outstanding_ = false;
};

}  // namespace keshd::mqtt::supervisor
