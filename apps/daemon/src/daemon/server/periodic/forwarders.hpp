#pragma once

// Forwarders: one task per input queue that turns requests of other parts of
// the daemon (the HTTP API, the runtime supervisor) into SockCommands for the
// main loop, so they are handled in the loop's order, one at a time. A task
// waits while the loop's queue is full and ends when its input queue is
// closed and empty, or when the loop's queue is closed (the item in hand is
// then dropped and its reply never answered).

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <utility>

#include "core/sync/channel.hpp"
#include "daemon/server/control_socket/sock_command.hpp"
#include "http/state/loop_requests.hpp"
#include "runtime/supervisor/supervisor.hpp"

namespace keshd::daemon::server::periodic {

using control_socket::Bytes;
using control_socket::CommandSender;
using control_socket::IngestReply;
using control_socket::RpcReply;
using control_socket::TextReply;

// Requests of the HTTP API that reach the main loop.
using RegisterWorkspaceRequest = http::state::RegisterWorkspaceRequest;
using LocalRpcRequest = http::state::LocalRpcRequest;
using LocalLiveIngestRequest = http::state::LocalLiveIngestRequest;
using ChannelReloadRequest = http::state::ConfigReloadRequest;

inline constexpr std::size_t kPrewarmQueueCapacity = 8;
inline constexpr std::size_t kWorkspaceRegistrationCapacity = 16;
inline constexpr std::size_t kLocalRpcCapacity = 32;
inline constexpr std::size_t kLiveIngestCapacity = 32;
inline constexpr std::size_t kChannelReloadCapacity = 4;

// The input queues, each with its capacity; the start-up hands the sending
// ends to their senders and the receiving ends to the forwarders.
struct ForwarderQueues {
  std::pair<core::sync::Sender<runtime::supervisor::PrewarmRequest>,
            core::sync::Receiver<runtime::supervisor::PrewarmRequest>>
      prewarm = core::sync::channel<runtime::supervisor::PrewarmRequest>(kPrewarmQueueCapacity);
  std::pair<core::sync::Sender<RegisterWorkspaceRequest>, core::sync::Receiver<RegisterWorkspaceRequest>>
      registrations = core::sync::channel<RegisterWorkspaceRequest>(kWorkspaceRegistrationCapacity);
  std::pair<core::sync::Sender<LocalRpcRequest>, core::sync::Receiver<LocalRpcRequest>> local_rpc =
      core::sync::channel<LocalRpcRequest>(kLocalRpcCapacity);
  std::pair<core::sync::Sender<LocalLiveIngestRequest>, core::sync::Receiver<LocalLiveIngestRequest>>
      live_ingest = core::sync::channel<LocalLiveIngestRequest>(kLiveIngestCapacity);
  std::pair<core::sync::Sender<ChannelReloadRequest>, core::sync::Receiver<ChannelReloadRequest>>
      channel_reloads = core::sync::channel<ChannelReloadRequest>(kChannelReloadCapacity);
};

boost::asio::awaitable<void> forward_prewarm_requests(
    core::sync::Receiver<runtime::supervisor::PrewarmRequest> input, CommandSender loop);
boost::asio::awaitable<void> forward_workspace_registrations(
    core::sync::Receiver<RegisterWorkspaceRequest> input, CommandSender loop);
boost::asio::awaitable<void> forward_local_rpc(core::sync::Receiver<LocalRpcRequest> input,
                                               CommandSender loop);
boost::asio::awaitable<void> forward_live_ingest(core::sync::Receiver<LocalLiveIngestRequest> input,
                                                 CommandSender loop);
boost::asio::awaitable<void> forward_channel_reloads(core::sync::Receiver<ChannelReloadRequest> input,
                                                     CommandSender loop);

}  // namespace keshd::daemon::server::periodic
