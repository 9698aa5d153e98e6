#pragma once

// EventSink: the queue between one agent session on a host and the runtime
// that owns the session. The backend's readers must never wait on a runtime,
// so the sink takes frames without waiting (it is unbounded) and a task moves
// them, in order, into the runtime's bounded event channel, waiting there
// while the runtime is not draining. Copies share one queue.
//
// The backlog counts send calls minus frames the task has taken; when it
// reaches 1024, 2048, 4096... (a power of two of at least 1024) the warning
// "pi events are backing up: the runtime is not draining them" is logged
// with session_id and backlog. The sink refuses frames (and gives them back)
// once the task has ended: the runtime's receiving end is gone; refused
// frames stay counted. The task also ends when every copy of the sink is
// gone, after forwarding what was queued.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <expected>
#include <memory>

#include "core/sync/channel.hpp"
#include "runtime/events/frame.hpp"

namespace keshd::runtime::events {

class EventSink {
 public:
  // Creates the sink and starts its forwarding task on `executor`.
  static EventSink forward_to(const boost::asio::any_io_executor& executor, EventSender runtime);

  // Queues `frame` without waiting; gives it back when the task has ended.
  std::expected<void, AcpEventFrame> send(AcpEventFrame frame) const;

  // Send calls not yet matched by a frame the task has taken.
  std::size_t backlog() const { return queued_->load(); }

 private:
  EventSink(core::sync::Sender<AcpEventFrame> queue, std::shared_ptr<std::atomic<std::size_t>> queued);

  core::sync::Sender<AcpEventFrame> queue_;
  std::shared_ptr<std::atomic<std::size_t>> queued_;
};

}  // namespace keshd::runtime::events
