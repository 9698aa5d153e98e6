/*
 * Carries out session commands against the shared tables and the session's host. Detach, cancel
 * and the permission change look up the route under routes_mutex, take or set what they need and
 * release the lock before they await anything; do_set_model leaves finding the host to
 * ensure_session_ready. The tables and the host's open sessions have their own mutexes, taken here
 * one at a time and never nested. A failed host request ends in a log line, and where there is a
 * reply slot it is filled as the last step.
 */
#include "runtime/pi_rpc/session_commands.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "runtime/agent_trace/agent_trace.hpp"
#include "runtime/pi_rpc/events/turn_close.hpp"
#include "runtime/pi_rpc/model_ids.hpp"
#include "runtime/pi_rpc/permissions.hpp"
#include "runtime/pi_rpc/process/pi_process.hpp"
#include "runtime/pi_rpc/routes.hpp"
#include "runtime/pi_rpc/session_ready.hpp"
#include "runtime/pi_rpc/shared.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
using process::PiSessionMode;
constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc";

// Matches on the session id inside each value, not on the table's key, so one call removes all
// entries of the session.
template <class Table>
void erase_session_entries(std::mutex& mutex, Table& table, const std::string& acp_session_id) {
  std::lock_guard lock(mutex);
  std::erase_if(table, [&](const auto& item) { return item.second.acp_session_id == acp_session_id; });
}

bool is_legacy(const process::PiProcess& host) {
  return host.mode() == PiSessionMode::LegacyRpc;
}

}  // namespace

asio::awaitable<void> do_detach(Shared& shared, backend::Detach command) {
  const std::string& id = command.acp_session_id;
  std::optional<process::PoolKey> key;
  {
    // The route goes first, so a lookup of this session during the close request below no longer
    // finds it. The key is moved out beforehand, since erasing the route destroys it.
    std::lock_guard lock(shared.routes_mutex);
    if (const auto route = shared.routes.find(id); route != shared.routes.end()) {
      key = std::move(route->second.host_key);
      shared.routes.erase(route);
    }
  }
  // The dialogs stay unanswered on the host; nobody is left to answer them.
  erase_session_entries(shared.permissions_mutex, shared.pending_permissions, id);
  erase_session_entries(shared.questions_mutex, shared.pending_questions, id);

  // A missing route and a host no longer in the pool both give a null pointer here, and both skip
  // the close.
  const std::shared_ptr<process::PiProcess> host = key ? shared.pool.get(*key) : nullptr;
  if (host && !is_legacy(*host)) {
    bool was_open = false;
    {
      std::lock_guard lock(host->open_sessions_mutex);
      // Removing and testing in one step under the lock means that of two callers only one sees a
      // count of 1 and sends the close. The lock ends before the request is awaited.
      was_open = host->open_sessions.erase(id) > 0;
    }
    if (was_open) {
      Json close = Json::object();
      close["type"] = "close_session";
      close["sessionId"] = id;
      const auto closed = co_await host->client()->request(std::move(close));
      if (!closed) {
        log::warn(kLogTarget, "pi close_session on detach failed",
                  {{"acp_session_id", id}, {"error", closed.error().message()}});
      }
    }
  }
  log::info(kLogTarget, "pi session detached", {{"acp_session_id", id}});
  // Reached on every path, also for an unknown session or a failed close, so the asker is not left
  // waiting.
  if (command.done) command.done->send(std::monostate{});
}

asio::awaitable<void> do_cancel(Shared& shared, backend::Cancel command) {
  const std::string& id = command.acp_session_id;
  // The last argument is the verdict: false denies here, while apply_session_permission_policy
  // passes true to approve.
  co_await clear_pending_permissions_for_session(shared, id, false);

  std::optional<process::PoolKey> key;
  {
    std::lock_guard lock(shared.routes_mutex);
    if (const auto route = shared.routes.find(id); route != shared.routes.end()) {
      // Set before the abort is sent: the turn may close while the request is awaited, and it must
      // already count as aborted by then.
      route->second.abort_requested = true;
      // Copied, not moved as in do_detach, because the route stays in use after a cancel.
      key = route->second.host_key;
    }
  }
  const std::shared_ptr<process::PiProcess> host = key ? shared.pool.get(*key) : nullptr;
  // Without a host there is nothing to abort, but control still reaches close_turn below, so the
  // turn does not stay open.
  if (!host) {
    log::warn(kLogTarget, "cancel: pi process not running", {{"acp_session_id", id}});
  } else {
    Json abort = Json::object();
    abort["type"] = "abort";
    abort = with_session(std::move(abort), is_legacy(*host), id);
    const auto aborted = co_await host->client()->request(std::move(abort));
    agent_trace::log_cancel(id, aborted.has_value(), aborted ? std::string() : aborted.error().message());
    if (!aborted) {
      log::warn(kLogTarget, "pi abort failed",
                {{"acp_session_id", id}, {"error", aborted.error().message()}});
      if (is_legacy(*host)) {
        host->kill();
        log::warn(kLogTarget,
                  "pi ignored abort while mid-turn; killed the child so the session is not wedged",
                  {{"acp_session_id", id}});
      }
    }
  }
  // Reports the turn as aborted (the flag above); nothing without a turn.
  events::close_turn(shared, id);
}

asio::awaitable<void> do_set_model(Shared& shared, backend::SetModel command) {
  const std::string& id = command.acp_session_id;
  const std::optional<ModelIdParts> parts = split_model_id(command.model_id);
  // Checked before ensure_session_ready, so a malformed id causes no work on a host.
  if (!parts) {
    log::warn(kLogTarget, "set_model: expected provider/model id", {{"model_id", command.model_id}});
    co_return;
  }
  // Where detach and cancel use only a host the pool already has, this waits until the session is
  // ready and gives up with a warning if it cannot be.
  const auto host = co_await ensure_session_ready(shared, id);
  if (!host) {
    log::warn(kLogTarget, "pi set_model failed", {{"acp_session_id", id}, {"error", host.error().message()}});
    co_return;
  }
  Json change = Json::object();
  change["type"] = "set_model";
  change["provider"] = parts->provider;
  change["modelId"] = parts->model;
  change = with_session(std::move(change), is_legacy(**host), id);
  const auto changed = co_await (*host)->client()->request(std::move(change));
  if (!changed) {
    log::warn(kLogTarget, "pi set_model failed",
              {{"acp_session_id", id}, {"error", changed.error().message()}});
    co_return;
  }
  log::info(kLogTarget, "pi model set", {{"acp_session_id", id}, {"model_id", command.model_id}});
}

asio::awaitable<void> apply_session_permission_policy(Shared& shared, backend::SetPermissionPolicy command) {
  const std::string& id = command.acp_session_id;
  bool routed = false;
  {
    std::lock_guard lock(shared.routes_mutex);
    if (const auto route = shared.routes.find(id); route != shared.routes.end()) {
      // Stored before the pending requests are approved, so the new setting is already in place
      // while that clearing is awaited.
      route->second.full_access = command.full_access;
      routed = true;
    }
  }
  // Stays empty when the session has no route or access is turned off; the asker then gets an
  // empty list, not silence. Turning access off leaves requests that are already pending
  // untouched.
  std::vector<std::string> approved;
  if (!routed) {
    log::warn(kLogTarget, "set session permission: no route for acp session", {{"acp_session_id", id}});
  } else if (command.full_access) {
    approved = co_await clear_pending_permissions_for_session(shared, id, true);
  }
  if (command.done) command.done->send(std::move(approved));
}

}  // namespace keshd::runtime::pi_rpc
