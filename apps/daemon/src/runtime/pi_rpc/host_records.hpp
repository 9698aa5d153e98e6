#pragma once

// What a host's output reader does with the host's records besides
// responses (which go to the host's client): session events to their
// session's route, dialogs to the pending tables, login records to the
// login registry, host-level records to the log. The reader task itself
// (started by the host launch) calls these.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <system_error>

#include "runtime/pi_rpc/client.hpp"
#include "runtime/pi_rpc/process/pi_process.hpp"
#include "runtime/pi_rpc/process/pool_key.hpp"

namespace keshd::runtime::pi_rpc {

struct Shared;

// One record of the host of `key` (never a "response").
boost::asio::awaitable<void> dispatch_host_record(std::shared_ptr<Shared> shared, process::PoolKey key,
                                                  std::weak_ptr<process::PiProcess> host, Json record);

// The host's output ended (or could not be read); its client's waiting
// requests have already failed.
void host_output_ended(const std::shared_ptr<Shared>& shared, const process::PoolKey& key,
                       const std::weak_ptr<process::PiProcess>& host,
                       std::optional<std::error_code> read_error);

}  // namespace keshd::runtime::pi_rpc
