/*
 * Decouples the senders of agent events from a slow runtime. send counts a frame and pushes it
 * into an unbounded queue, and the forward coroutine pops it, lowers the count and awaits room in
 * the runtime's bounded channel. The counter is shared between every sink copy and the coroutine,
 * hence atomic and held by shared_ptr.
 */
#include "runtime/events/sink.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "core/log.hpp"

namespace keshd::runtime::events {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "keshd::runtime::events";
constexpr std::size_t kFirstBacklogWarning = 1024;

bool backlog_warning_due(std::size_t queued) {
  // A power of two shares no bit with its predecessor: 2048 & 2047 is 0, while 1536 & 1535 is
  // 1024. Warnings thus grow rarer as the backlog doubles.
  return queued >= kFirstBacklogWarning && (queued & (queued - 1)) == 0;
}

asio::awaitable<void> forward(core::sync::Receiver<AcpEventFrame> queue,
                              std::shared_ptr<std::atomic<std::size_t>> queued, EventSender runtime) {
  for (;;) {
    std::optional<AcpEventFrame> frame = co_await queue.receive();
    if (!frame) co_return;
    // Lowered before the wait below, so a frame held up at the runtime no longer counts. send
    // counts before it pushes, so this cannot take the unsigned figure below zero.
    queued->fetch_sub(1);
    auto delivered = co_await runtime.send(std::move(*frame));
    if (!delivered) co_return;
  }
  // Leaving drops `queue`, which makes the sink refuse from then on.
}

}  // namespace

EventSink::EventSink(core::sync::Sender<AcpEventFrame> queue,
                     std::shared_ptr<std::atomic<std::size_t>> queued)
    : queue_(std::move(queue)), queued_(std::move(queued)) {}

EventSink EventSink::forward_to(const asio::any_io_executor& executor, EventSender runtime) {
  auto [sender, receiver] = core::sync::channel<AcpEventFrame>(core::sync::kUnbounded);
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  asio::co_spawn(executor, forward(std::move(receiver), queued, std::move(runtime)),
                 [](std::exception_ptr error) {
                   if (error) log::error(kLogTarget, "pi event forwarding task failed");
                 });
  return EventSink(std::move(sender), std::move(queued));
}

std::expected<void, AcpEventFrame> EventSink::send(AcpEventFrame frame) const {
  // Counted before the push and not given back when the push fails: the
  // figure only monitors, and a sink whose runtime is gone keeps growing it.
  const std::size_t queued = queued_->fetch_add(1) + 1;
  if (backlog_warning_due(queued))
    log::warn(kLogTarget, "pi events are backing up: the runtime is not draining them",
              {{"session_id", frame.acp_session_id}, {"backlog", std::to_string(queued)}});
  // The frame has been moved into the queue call, so a refused one is recovered from the error to
  // be handed back.
  if (auto refused = queue_.try_send(std::move(frame)); !refused)
    return std::unexpected(std::move(refused.error().value));
  return {};
}

}  // namespace keshd::runtime::events
