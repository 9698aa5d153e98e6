// The runtime answers over the daemon's runtime manager, each under the
// manager's lock for that one call.

#include <utility>

#include "daemon/server/permission_sweep/neighbours.hpp"
#include "runtime/shared_manager.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::permission_sweep {
namespace {

// The lock wait ends without the lock only when the waiting task is
// cancelled, as at shutdown.
KeshError lock_abandoned() {
  return KeshError::agent("runtime manager lock wait cancelled");
}

}  // namespace

boost::asio::awaitable<std::expected<void, KeshError>> SharedManagerAnswers::resolve_permission_for_topic(
    std::string agent_id, std::string request_id, bool granted, std::optional<std::string> choice) {
  std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await manager_.lock();
  if (!locked) co_return std::unexpected(lock_abandoned());
  co_return co_await (*locked)->resolve_permission_for_topic(std::move(agent_id), std::move(request_id),
                                                             std::move(choice), granted);
}

boost::asio::awaitable<std::expected<void, KeshError>> SharedManagerAnswers::answer_question_for_topic(
    std::string agent_id, std::string request_id, std::string answers, std::string answered_by, bool reject) {
  std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await manager_.lock();
  if (!locked) co_return std::unexpected(lock_abandoned());
  co_return co_await (*locked)->answer_question_for_topic(std::move(agent_id), std::move(request_id),
                                                          std::move(answers), std::move(answered_by), reject);
}

}  // namespace keshd::daemon::server::permission_sweep

#pragma GCC diagnostic pop
