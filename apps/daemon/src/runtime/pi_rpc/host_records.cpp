// Placeholder: routing a host's records to sessions, dialogs and logins is
// built in the next change.

#include "runtime/pi_rpc/host_records.hpp"

#include <nlohmann/json.hpp>

#include "runtime/pi_rpc/shared.hpp"

namespace keshd::runtime::pi_rpc {

boost::asio::awaitable<void> dispatch_host_record(std::shared_ptr<Shared>, process::PoolKey,
                                                  std::weak_ptr<process::PiProcess>, Json) {
  co_return;
}

void host_output_ended(const std::shared_ptr<Shared>&, const process::PoolKey&,
                       const std::weak_ptr<process::PiProcess>&, std::optional<std::error_code>) {}

}  // namespace keshd::runtime::pi_rpc
