/*
 * Brings the host behind a session's route to the point where that session can take a command.
 * ensure_session_ready copies what it needs from the route, gets a live host from the pool and
 * then takes one of two paths by the host's mode: open the session beside others, or switch the
 * host over to it. Both paths look at the host's recorded state first and send a request only when
 * it does not match, and they record the new state only after the host has agreed. The blocking
 * mutexes cover table access alone and are released before each co_await.
 */
#include "runtime/pi_rpc/session_ready.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "runtime/pi_rpc/permissions.hpp"
#include "runtime/pi_rpc/process/pi_process.hpp"
#include "runtime/pi_rpc/shared.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
using Host = std::shared_ptr<process::PiProcess>;
using Ready = std::expected<Host, KeshError>;
constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc";

struct RouteFacts {
  process::PoolKey host_key;
  std::string session_path;
};

// Hands out copies, because the route may change or disappear once routes_mutex is released and
// the caller suspends afterwards.
std::optional<RouteFacts> route_facts(Shared& shared, const std::string& acp_session_id) {
  std::lock_guard lock(shared.routes_mutex);
  const auto it = shared.routes.find(acp_session_id);
  if (it == shared.routes.end()) return std::nullopt;
  return RouteFacts{it->second.host_key, it->second.session_path};
}

// The open session to close before one more opens: the least recently used
// one that is not in a turn (a session without a route is never in one).
// Caller holds the host's open-session lock; takes the route lock inside it.
std::optional<std::string> pick_eviction_victim(Shared& shared, const process::PiProcess& host) {
  std::lock_guard lock(shared.routes_mutex);
  std::optional<std::string> victim;
  process::PiProcess::Clock::time_point oldest{};
  for (const auto& [session_id, last_use] : host.open_sessions) {
    const auto route = shared.routes.find(session_id);
    if (route != shared.routes.end() && route->second.in_turn) continue;
    // The first candidate is taken whatever its time, so the initial value of `oldest` is never
    // compared. With equal times the one met first stays.
    if (!victim || last_use < oldest) {
      victim = session_id;
      oldest = last_use;
    }
  }
  return victim;
}

// `victim` is taken by value so that the coroutine frame owns it across the await; `host` is a
// reference the caller must keep alive until this finishes.
asio::awaitable<void> evict_session(process::PiProcess& host, std::string victim) {
  Json close = Json::object();
  close["type"] = "close_session";
  close["sessionId"] = victim;
  const auto closed = co_await host.client()->request(std::move(close));
  if (!closed) {
    log::warn(kLogTarget, "pi idle session close failed",
              {{"session_id", victim}, {"error", closed.error().message()}});
  }
  {
    // The entry goes even when the close request failed, so the next use of the victim sends
    // open_session instead of taking the early return for open sessions.
    std::lock_guard lock(host.open_sessions_mutex);
    host.open_sessions.erase(victim);
  }
  log::info(kLogTarget, "pi idle session evicted from host (over cap)", {{"session_id", victim}});
}

asio::awaitable<Ready> ready_on_multi_session_host(Shared& shared, Host host, std::string acp_session_id,
                                                   std::string session_path) {
  {
    std::lock_guard lock(host->open_sessions_mutex);
    const auto open = host->open_sessions.find(acp_session_id);
    if (open != host->open_sessions.end()) {
      // The new time stamp moves this session to the back of the eviction order; no request is
      // sent.
      open->second = process::PiProcess::Clock::now();
      co_return host;
    }
  }
  // Runs before the open so that the count stays level: with 7 open nothing is closed and the host
  // ends at 8, with 8 open one idle session goes and the host is back at 8. One call closes at
  // most one session.
  co_await evict_over_session_cap(shared, *host);

  Json open = Json::object();
  open["type"] = "open_session";
  open["sessionPath"] = session_path;
  const std::expected<Json, KeshError> opened = co_await host->client()->request(std::move(open));
  if (!opened) co_return std::unexpected(opened.error());

  std::string returned;
  // A reply without a string id leaves `returned` empty, so for a non-empty session id it is
  // refused below like a reply with a different id.
  if (const auto data = opened->find("data"); data != opened->end() && data->is_object()) {
    const auto id = data->find("sessionId");
    if (id != data->end() && id->is_string()) returned = id->get<std::string>();
  }
  if (returned != acp_session_id) {
    co_return std::unexpected(KeshError::agent(
        fmt::format("pi host reopened {} as {}, expected {}", session_path, returned, acp_session_id)));
  }
  {
    std::lock_guard lock(host->open_sessions_mutex);
    // No lock was held during the request, so another caller may have recorded the same session
    // meanwhile; assigning then just renews its time.
    host->open_sessions.insert_or_assign(acp_session_id, process::PiProcess::Clock::now());
  }
  co_return host;
}

asio::awaitable<Ready> ready_on_single_session_host(Host host, std::string acp_session_id,
                                                    std::string session_path) {
  // Held until the switch is done, so attach never switches in between.
  const std::optional<core::sync::AsyncLock::Guard> switching = co_await host->switch_lock.lock();
  if (!switching) co_return std::unexpected(KeshError::agent("pi session switch cancelled"));
  {
    std::lock_guard lock(host->current_session_mutex);
    // Checked only once the switch lock is held, since whoever held it before may have switched to
    // this very session. A session that is already current also skips guard_switch.
    if (host->current_session == acp_session_id) co_return host;
  }
  const std::expected<void, KeshError> may_switch = co_await guard_switch(*host, acp_session_id);
  if (!may_switch) co_return std::unexpected(may_switch.error());

  Json change = Json::object();
  change["type"] = "switch_session";
  change["sessionPath"] = session_path;
  const std::expected<Json, KeshError> switched = co_await host->client()->request(std::move(change));
  if (!switched) co_return std::unexpected(switched.error());
  {
    std::lock_guard lock(host->current_session_mutex);
    // Set only after the host accepted the switch; on a failed request the earlier session stays
    // recorded as current.
    host->current_session = acp_session_id;
  }
  co_return host;
}

}  // namespace

asio::awaitable<void> evict_over_session_cap(Shared& shared, process::PiProcess& host) {
  std::optional<std::string> victim;
  {
    std::lock_guard lock(host.open_sessions_mutex);
    // The victim's id is copied out here so that both mutexes are free again before the close
    // request is awaited.
    if (host.open_sessions.size() >= kHostSessionCap) victim = pick_eviction_victim(shared, host);
  }
  if (victim) co_await evict_session(host, std::move(*victim));
}

asio::awaitable<Ready> ensure_session_ready(Shared& shared, std::string acp_session_id) {
  std::optional<RouteFacts> route = route_facts(shared, acp_session_id);
  if (!route)
    co_return std::unexpected(KeshError::agent(fmt::format("unknown pi session {}", acp_session_id)));

  Ready host = shared.pool.ensure(shared, route->host_key);
  if (!host) co_return host;
  if ((*host)->mode() == process::PiSessionMode::LegacyRpc) {
    co_return co_await ready_on_single_session_host(std::move(*host), std::move(acp_session_id),
                                                    std::move(route->session_path));
  }
  co_return co_await ready_on_multi_session_host(shared, std::move(*host), std::move(acp_session_id),
                                                 std::move(route->session_path));
}

}  // namespace keshd::runtime::pi_rpc
