/*
 * Winds down a host whose output has ended, in a fixed order: open turns are closed first, with or
 * without a replay, then waiting requests and logins are failed. Turns are found through the
 * routes that carry the host's key.
 */
#include "runtime/pi_rpc/events/output_end.hpp"

#include <string>
#include <vector>

#include "core/log.hpp"
#include "runtime/pi_rpc/events/crash_backfill.hpp"
#include "runtime/pi_rpc/events/login_records.hpp"
#include "runtime/pi_rpc/events/routing.hpp"
#include "runtime/pi_rpc/events/turn_close.hpp"
#include "runtime/pi_rpc/shared.hpp"

namespace keshd::runtime::pi_rpc::events {
namespace {

namespace asio = boost::asio;

// Returns copied ids because closing a turn may suspend and the replay path takes the routes mutex
// itself; looping over the routes under this lock would deadlock there.
std::vector<std::string> open_turns_of(Shared& shared, const process::PoolKey& key) {
  std::lock_guard lock(shared.routes_mutex);
  std::vector<std::string> ids;
  for (const auto& [id, route] : shared.routes) {
    if (route.host_key == key && route.in_turn) ids.push_back(id);
  }
  return ids;
}

// The host ended on its own: not killed by the daemon, and able to replay.
bool crashed(const std::weak_ptr<process::PiProcess>& host) {
  const std::shared_ptr<process::PiProcess> process = host.lock();
  return process && process->mode() == process::PiSessionMode::Host && !process->killed();
}

}  // namespace

asio::awaitable<void> close_host_output(std::shared_ptr<Shared> shared, process::PoolKey key,
                                        std::weak_ptr<process::PiProcess> host,
                                        std::shared_ptr<PiClient> client,
                                        std::optional<std::error_code> read_error) {
  if (read_error)
    log::warn(kLogTarget, "pi stdout read error",
              {{"worktree", key.worktree}, {"error", os_error_text(*read_error)}});
  const std::vector<std::string> open = open_turns_of(*shared, key);
  // Decided once before the loop, so the turns are treated alike even if the process record
  // disappears during a replay's waits.
  const bool replay = crashed(host);
  for (const std::string& id : open) {
    // Turns are closed one after another; a replay is awaited in full before the next turn is
    // touched.
    if (replay)
      co_await backfill_and_close(shared, key, id);
    else
      close_turn(*shared, id);
  }
  // Without a client there are no requests or logins to fail, but the turns above have still been
  // closed.
  if (client) {
    client->fail_all_pending();
    on_login_host_exit(*shared, client, kHostExitedDuringLogin);
  }
  log::info(kLogTarget, "pi stdout closed", {{"worktree", key.worktree}});
}

}  // namespace keshd::runtime::pi_rpc::events
