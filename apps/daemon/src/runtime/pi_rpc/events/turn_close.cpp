/*
 * Tracks a route's turn from its start to its closing events. The end of an agent run only updates
 * what the route holds; in_turn stays set until close_turn, which leaves room for a retry in
 * between. The route is read and changed under routes_mutex, while closing events go out after the
 * lock is released, using copies.
 */
#include "runtime/pi_rpc/events/turn_close.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "runtime/pi_rpc/events/emit.hpp"
#include "runtime/pi_rpc/prompt_turn.hpp"
#include "runtime/pi_rpc/shared.hpp"
#include "runtime/pi_rpc/translate/builders.hpp"
#include "runtime/pi_rpc/translate/json_text.hpp"

namespace keshd::runtime::pi_rpc::events {

void on_agent_start(Shared& shared, std::string_view id) {
  std::lock_guard lock(shared.routes_mutex);
  const auto found = shared.routes.find(id);
  if (found == shared.routes.end()) return;
  Route& route = found->second;
  // Left set, this flag would make close_turn report the new turn as "Aborted".
  route.abort_requested = false;
  route.translation.reset_turn();
  route.in_turn = true;
}

// The two members are independent, so one event can both store a leaf id and drop the held error.
// Each update looks the route up again under its own lock, and a "willRetry" that is not boolean
// true changes nothing.
void on_agent_end(Shared& shared, std::string_view id, const nlohmann::ordered_json& event) {
  if (!event.is_object()) return;
  if (const auto* leaf = translate::find_member(event, "leafId"); leaf && leaf->is_string()) {
    std::lock_guard lock(shared.routes_mutex);
    if (const auto found = shared.routes.find(id); found != shared.routes.end())
      found->second.completed_leaf_id = leaf->get<std::string>();
  }
  if (const auto* retry = translate::find_member(event, "willRetry");
      retry && retry->is_boolean() && retry->get<bool>()) {
    std::lock_guard lock(shared.routes_mutex);
    if (const auto found = shared.routes.find(id); found != shared.routes.end())
      found->second.translation.discard_turn_error();
  }
}

void close_turn(Shared& shared, std::string_view id) {
  std::optional<kesh::AcpEvent> error;
  std::optional<std::string> reply_to;
  std::optional<runtime::events::EventSink> sink;
  process::PoolKey key;
  {
    std::lock_guard lock(shared.routes_mutex);
    const auto found = shared.routes.find(id);
    // Testing and clearing in_turn under one lock lets a turn close only once: a second call
    // returns here unless the turn was opened again.
    if (found == shared.routes.end() || !found->second.in_turn) return;
    Route& route = found->second;
    route.in_turn = false;
    // The exchange leaves the route's optional empty; a plain move would leave it engaged with a
    // moved-from string.
    reply_to = std::exchange(route.reply_to, std::nullopt);
    route.requester_actor_id.reset();
    if (route.abort_requested) {
      // A cancelled turn reports the cancel, never the provider error it caused.
      route.abort_requested = false;
      route.translation.discard_turn_error();
      error = translate::aborted_turn_error("Aborted");
    } else {
      error = route.translation.take_turn_error();
    }
    sink = route.events;
    key = route.host_key;
  }
  // The error goes out ahead of the idle status, so whoever reads the sink learns of the failure
  // before the turn counts as over.
  if (error) emit_event(*sink, id, reply_to, std::move(*error));
  emit_event(*sink, id, reply_to, translate::turn_idle_event());
  pi_rpc::retire_stale_host_after_turn(shared, key);
}

}  // namespace keshd::runtime::pi_rpc::events
