/*
 * Connects a host's output reader to the event handling. Both dispatch forms end in
 * events::handle_event and differ only in how they come by the client. The end of the output is
 * handled apart from them, in a spawned task, so the reader does not wait for it.
 */
#include "runtime/pi_rpc/host_records.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/log.hpp"
#include "runtime/pi_rpc/events/output_end.hpp"
#include "runtime/pi_rpc/events/routing.hpp"
#include "runtime/pi_rpc/shared.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;

// Gives null once the process record is gone. Otherwise the returned pointer keeps the client
// alive by itself, even if the process is released right afterwards.
std::shared_ptr<PiClient> client_of(const std::weak_ptr<process::PiProcess>& host) {
  const std::shared_ptr<process::PiProcess> process = host.lock();
  return process ? process->client() : nullptr;
}

}  // namespace

asio::awaitable<void> dispatch_host_record(std::shared_ptr<Shared> shared, process::PoolKey key,
                                           std::shared_ptr<PiClient> client, Json record) {
  co_await events::handle_event(std::move(shared), std::move(key), std::move(client), std::move(record));
}

// The weak pointer is resolved once, before the handling starts; from then on the record is
// handled with that client, or with null, whatever becomes of the host.
asio::awaitable<void> dispatch_host_record(std::shared_ptr<Shared> shared, process::PoolKey key,
                                           std::weak_ptr<process::PiProcess> host, Json record) {
  std::shared_ptr<PiClient> client = client_of(host);
  co_await events::handle_event(std::move(shared), std::move(key), std::move(client), std::move(record));
}

void host_output_ended(const std::shared_ptr<Shared>& shared, const process::PoolKey& key,
                       const std::weak_ptr<process::PiProcess>& host, std::shared_ptr<PiClient> client,
                       std::optional<std::error_code> read_error) {
  // The completion handler keeps its own copy of the worktree because it runs after this function
  // has returned, when the caller's key may no longer exist.
  asio::co_spawn(shared->executor,
                 events::close_host_output(shared, key, host, std::move(client), read_error),
                 [worktree = key.worktree](std::exception_ptr error) {
                   // An exception from the closing task arrives here as a value and is turned into
                   // a log entry.
                   if (error)
                     log::error(events::kLogTarget, "pi host output close failed", {{"worktree", worktree}});
                 });
}

}  // namespace keshd::runtime::pi_rpc
