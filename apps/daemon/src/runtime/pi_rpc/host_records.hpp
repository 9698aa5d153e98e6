#pragma once

// What a host's output reader does with the host's records besides
// responses (which go to the host's client): session events to their
// session's route, dialogs to the pending tables, login records to the
// login registry, host-level records to the log (events/routing.hpp). The
// reader task itself (started by the host launch) calls these, one record
// at a time, so the events of one host keep their order on every sink.
//
// The reader holds the host's client for the host's whole life; the forms
// taking it work even after the pool has dropped the host's record. The
// forms taking only the record reach the client through it while it lives.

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
                                                  std::shared_ptr<PiClient> client, Json record);
boost::asio::awaitable<void> dispatch_host_record(std::shared_ptr<Shared> shared, process::PoolKey key,
                                                  std::weak_ptr<process::PiProcess> host, Json record);

// The host's output ended (or could not be read). Returns at once: closing
// the host's open turns (a crashed host's replay waits on another host),
// then failing the client's waiting requests and logins, runs in a task of
// its own on the backend's executor (events/output_end.hpp).
void host_output_ended(const std::shared_ptr<Shared>& shared, const process::PoolKey& key,
                       const std::weak_ptr<process::PiProcess>& host, std::shared_ptr<PiClient> client,
                       std::optional<std::error_code> read_error);

}  // namespace keshd::runtime::pi_rpc
