/*
 * Recovers the tail of a turn after its host died, then closes the turn. backfill_and_close copies
 * what it needs from the route and hands it to try_backfill, which reopens the session, reads the
 * entries past the known leaf, translates them with the route's own state and queues the resulting
 * events. The requests run in sequence: the session must be open before its entries are asked for.
 * Routes are shared with other code, so they are looked up again after a wait, and a vanished
 * route ends the work quietly.
 */
#include "runtime/pi_rpc/events/crash_backfill.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "runtime/pi_rpc/events/emit.hpp"
#include "runtime/pi_rpc/events/routing.hpp"
#include "runtime/pi_rpc/events/turn_close.hpp"
#include "runtime/pi_rpc/shared.hpp"
#include "runtime/pi_rpc/translate/json_text.hpp"
#include "runtime/pi_rpc/translate/translate.hpp"

namespace keshd::runtime::pi_rpc::events {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// The member `key` of the response's "data" object, or null.
const Json* data_member(const Json& response, std::string_view key) {
  const Json* data = translate::find_member(response, "data");
  return data ? translate::find_member(*data, key) : nullptr;
}

}  // namespace

// Parameters are taken by value because the coroutine suspends on host requests and its frame must
// keep them alive until it resumes.
asio::awaitable<std::expected<void, KeshError>> try_backfill(std::shared_ptr<Shared> shared,
                                                             process::PoolKey key, std::string id,
                                                             std::string session_path, std::string leaf_id) {
  auto host = shared->pool.ensure(*shared, key);
  if (!host) co_return std::unexpected(std::move(host.error()));
  // Reported as success, so the caller closes the turn without logging a failed replay.
  if ((*host)->mode() == process::PiSessionMode::LegacyRpc) co_return std::expected<void, KeshError>();
  const std::shared_ptr<PiClient> client = (*host)->client();

  Json reopen = Json::object();
  reopen["type"] = "open_session";
  reopen["sessionPath"] = session_path;
  auto reopened = co_await client->request(std::move(reopen));
  if (!reopened) co_return std::unexpected(std::move(reopened.error()));
  const Json* reopened_id = data_member(*reopened, "sessionId");
  const std::string received =
      reopened_id && reopened_id->is_string() ? reopened_id->get<std::string>() : std::string();
  // A missing or non-string sessionId leaves `received` empty, so it fails here too unless `id` is
  // itself empty.
  if (received != id)
    co_return std::unexpected(
        KeshError::agent(fmt::format("pi host reopened {} as {}, expected {}", session_path, received, id)));
  {
    // The lock is confined to this block so that no mutex is held across the next co_await. An id
    // already listed as open just gets a new time.
    std::lock_guard lock((*host)->open_sessions_mutex);
    (*host)->open_sessions.insert_or_assign(id, process::PiProcess::Clock::now());
  }

  Json history = Json::object();
  history["type"] = "get_entries";
  history["sessionId"] = id;
  history["since"] = leaf_id;
  auto read = co_await client->request(std::move(history));
  if (!read) co_return std::unexpected(std::move(read.error()));
  const Json* listed = data_member(*read, "entries");
  const Json entries = listed && listed->is_array() ? *listed : Json::array();

  std::vector<kesh::AcpEvent> events;
  std::optional<runtime::events::EventSink> sink;
  std::optional<std::string> reply_to;
  {
    // The route may have gone while the requests were waiting, hence the fresh lookup. Translation
    // changes the route's state and so runs under the lock; sink and reply-to are copied so that
    // sending can happen after it is released.
    std::lock_guard lock(shared->routes_mutex);
    const auto found = shared->routes.find(id);
    if (found == shared->routes.end()) co_return std::expected<void, KeshError>();
    events = translate::replay_entries(found->second.translation, entries);
    sink = found->second.events;
    reply_to = found->second.reply_to;
  }
  log::info(kLogTarget, "pi crash backfill replayed persisted tail",
            {{"session_id", id}, {"replayed", std::to_string(events.size())}});
  // `sink` has a value here: the one path out of the locked block that continues has set it.
  emit_events(*sink, id, reply_to, std::move(events));
  co_return std::expected<void, KeshError>();
}

asio::awaitable<void> backfill_and_close(std::shared_ptr<Shared> shared, process::PoolKey key,
                                         std::string id) {
  std::optional<std::string> leaf;
  std::string session_path;
  {
    // Copied out before any wait, since an iterator into the routes could be stale by the time the
    // coroutine resumes.
    std::lock_guard lock(shared->routes_mutex);
    const auto found = shared->routes.find(id);
    if (found == shared->routes.end()) co_return;
    leaf = found->second.completed_leaf_id;
    session_path = found->second.session_path;
  }
  if (leaf) {
    auto replayed = co_await try_backfill(shared, key, id, session_path, *leaf);
    if (!replayed)
      log::warn(kLogTarget, "pi crash backfill failed; closing turn without replay",
                {{"session_id", id}, {"error", replayed.error().message()}});
  }
  // Comes last so that replayed events are queued ahead of the close. It is reached after a
  // success, a failure or no replay at all.
  close_turn(*shared, id);
}

}  // namespace keshd::runtime::pi_rpc::events
