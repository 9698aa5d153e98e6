#pragma once

// The main loop's cold-attach queue. Its items are the gateways' agent
// handle's records; the queue and its capacity are the server's.

#include <cstddef>

#include "channels/agent_handle/cold_attach.hpp"
#include "core/sync/channel.hpp"

namespace keshd::daemon::server::runtime_lifecycle {

using keshd::channels::agent_handle::ColdAttach;
namespace cold_attach = keshd::channels::agent_handle::cold_attach;

inline constexpr std::size_t kColdAttachCapacity = 16;

using ColdAttachSender = core::sync::Sender<ColdAttach>;
using ColdAttachReceiver = core::sync::Receiver<ColdAttach>;

}  // namespace keshd::daemon::server::runtime_lifecycle
