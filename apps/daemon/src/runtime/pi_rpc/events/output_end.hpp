#pragma once

// What a host's reader does once the host's output has ended (or could not
// be read): the turns still open on the host's key are closed, after a replay
// of each session's persisted tail when the host crashed (crash_backfill.hpp):
// a multi-session host whose process record is still there and that the
// daemon did not kill itself. A single-session host, a host whose record is
// gone or one the daemon killed closes its turns without a replay. Then
// every request still waiting on the host fails, so do its provider logins
// ("pi host exited during login"), and "pi stdout closed" is logged.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <system_error>

#include "runtime/pi_rpc/client.hpp"
#include "runtime/pi_rpc/login/registry.hpp"
#include "runtime/pi_rpc/process/pi_process.hpp"
#include "runtime/pi_rpc/process/pool_key.hpp"

namespace keshd::runtime::pi_rpc {
struct Shared;
}

namespace keshd::runtime::pi_rpc::events {

inline constexpr std::string_view kHostExitedDuringLogin = login::kHostExitedDuringLogin;

boost::asio::awaitable<void> close_host_output(std::shared_ptr<Shared> shared, process::PoolKey key,
                                               std::weak_ptr<process::PiProcess> host,
                                               std::shared_ptr<PiClient> client,
                                               std::optional<std::error_code> read_error);

}  // namespace keshd::runtime::pi_rpc::events
