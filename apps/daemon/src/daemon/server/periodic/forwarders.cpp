/*
 * Moves requests from typed input queues into the main loop's single command queue. Each public
 * coroutine supplies only the conversion from its request type to a SockCommand, and the shared
 * template does the receiving, sending and stopping. Where a request carries a reply handle, it
 * travels inside the command, so the answer comes from whoever handles the command and the
 * forwarder goes on without waiting for it.
 */
#include "daemon/server/periodic/forwarders.hpp"

#include <optional>

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::periodic {

namespace asio = boost::asio;
namespace command = control_socket::command;
using control_socket::SockCommand;

namespace {

// Takes items until the input ends or the loop's queue closes.
template <class In, class Wrap>
asio::awaitable<void> forward(core::sync::Receiver<In> input, CommandSender loop, Wrap wrap) {
  // One item is in hand at a time: the next is received only after the send completes, so order
  // within a queue is kept and a full loop queue in turn lets the input queue fill up.
  for (;;) {
    std::optional<In> item = co_await input.receive();
    if (!item) co_return;
    SockCommand wrapped = wrap(std::move(*item));
    auto sent = co_await loop.send(std::move(wrapped));
    // Returning also ends the receiver this coroutine owns, so requests still waiting in the input
    // queue are not forwarded either.
    if (!sent) co_return;
  }
}

}  // namespace

// The request is a pair whose first element is the workspace id and whose second is its path;
// swapping them might still compile.
asio::awaitable<void> forward_prewarm_requests(
    core::sync::Receiver<runtime::supervisor::PrewarmRequest> input, CommandSender loop) {
  co_await forward(std::move(input), std::move(loop), [](runtime::supervisor::PrewarmRequest request) {
    return SockCommand(command::PrewarmWorkspace{.workspace_id = std::move(request.first),
                                                 .workspace_path = std::move(request.second)});
  });
}

asio::awaitable<void> forward_workspace_registrations(core::sync::Receiver<RegisterWorkspaceRequest> input,
                                                      CommandSender loop) {
  co_await forward(std::move(input), std::move(loop), [](RegisterWorkspaceRequest request) {
    return SockCommand(
        command::AddWorkspace{.path = std::move(request.path), .reply = std::move(request.reply)});
  });
}

asio::awaitable<void> forward_local_rpc(core::sync::Receiver<LocalRpcRequest> input, CommandSender loop) {
  co_await forward(std::move(input), std::move(loop), [](LocalRpcRequest request) {
    return SockCommand(
        command::LocalRpc{.request = std::move(request.request), .reply = std::move(request.reply)});
  });
}

asio::awaitable<void> forward_live_ingest(core::sync::Receiver<LocalLiveIngestRequest> input,
                                          CommandSender loop) {
  co_await forward(std::move(input), std::move(loop), [](LocalLiveIngestRequest request) {
    return SockCommand(command::LiveIngest{.session_id = std::move(request.session_id),
                                           .payload = std::move(request.payload),
                                           .reply = std::move(request.reply)});
  });
}

// The request's content is dropped because the command carries no data; each request still yields
// one command, so several queued reloads are not merged.
asio::awaitable<void> forward_channel_reloads(core::sync::Receiver<ChannelReloadRequest> input,
                                              CommandSender loop) {
  co_await forward(std::move(input), std::move(loop),
                   [](ChannelReloadRequest) { return SockCommand(command::ChannelReload{}); });
}

}  // namespace keshd::daemon::server::periodic

#pragma GCC diagnostic pop
