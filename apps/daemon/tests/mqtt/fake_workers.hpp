#pragma once

// Worker generations for supervisor tests, on the real worker channels. A
// fake worker does nothing by itself: the test reads what reached it, sends
// its events, and ends it. Like a real worker it ends on its stop signal
// (unless told to ignore it), answers the commands still queued to it with
// its end reason, and sends Exited last.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mqtt/supervisor/worker_types.hpp"

namespace keshd::mqtt::supervisor::testing {

struct FakeWorker {
  WorkerStart start;
  core::sync::Receiver<publisher::MqttCommand> commands;
  core::sync::Receiver<InboundDisposition> dispositions;
  core::sync::Receiver<WorkerControl> control;
  core::sync::Sender<std::string> end_with;  // ends the worker with that reason
  bool ignore_stop = false;
  bool stop_received = false;
  bool ended = false;

  std::uint64_t number() const { return start.worker_generation; }
  // Sends one of its events to the supervisor (without waiting).
  void report(WorkerEvent event) { (void)start.events.try_send(std::move(event)); }
  void end(std::string reason) { (void)end_with.try_send(std::move(reason)); }
};

inline boost::asio::awaitable<void> run_fake_worker(std::shared_ptr<FakeWorker> worker,
                                                    core::sync::OneshotReceiver<std::monostate> stop,
                                                    core::sync::Receiver<std::string> end_with) {
  namespace asio = boost::asio;
  using asio::experimental::awaitable_operators::operator||;
  auto woken = co_await (stop.receive() || end_with.receive());
  std::string reason = "MQTT worker stop requested";
  if (woken.index() == 0) {
    worker->stop_received = true;
    if (worker->ignore_stop) {
      // Only an abort ends this wait.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
      co_await forever.async_wait(asio::use_awaitable);
      co_return;
    }
  } else if (auto& given = std::get<1>(woken)) {
    reason = *given;
  }
  while (auto queued = worker->commands.try_receive()) {
    std::visit(
        [&](auto& command) {
          command.reply.send(std::unexpected(publisher::PublisherError::unavailable(reason)));
        },
        *queued);
  }
  worker->commands.close();
  worker->dispositions.close();
  worker->control.close();
  WorkerEvent exited = worker_event::Exited{worker->start.worker_generation, reason};
  co_await worker->start.events.send(std::move(exited));
  worker->ended = true;
}

class FakeWorkers {
 public:
  WorkerSpawner spawner() {
    return [this](const boost::asio::any_io_executor& executor, WorkerStart start) {
      auto [handle, inputs] = make_worker_channels();
      auto [end_sender, end_receiver] = core::sync::channel<std::string>(1);
      auto worker = std::make_shared<FakeWorker>(FakeWorker{
          .start = std::move(start),
          .commands = std::move(inputs.commands),
          .dispositions = std::move(inputs.dispositions),
          .control = std::move(inputs.control),
          .end_with = std::move(end_sender),
          .ignore_stop = ignore_stop_of_next,
      });
      ignore_stop_of_next = false;
      handle.task = JoinHandle::spawn(
          executor, run_fake_worker(worker, std::move(inputs.stop), std::move(end_receiver)));
      started.push_back(worker);
      return std::move(handle);
    };
  }

  FakeWorker& last() { return *started.back(); }

  std::vector<std::shared_ptr<FakeWorker>> started;
  bool ignore_stop_of_next = false;
};

}  // namespace keshd::mqtt::supervisor::testing
