/*
 * Turns one event of an awaited turn into an envelope in stages: a model lookup and a stamping,
 * each under its own lock, then the hand-over to history and sessions without it. The counter
 * behind the sequence lives on the agent's runtime handle. If either lock attempt yields no
 * manager, the event is neither recorded nor published.
 */
#include "daemon/server/cron/turn_events.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/handle.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::cron {
namespace {

namespace asio = boost::asio;

// Thinking and output, the event kinds numbered 1 and 2.
bool carries_model(const kesh::AcpEvent& event) {
  // The first test keeps the dereference valid for an event with no kind set.
  return event.event && (std::holds_alternative<kesh::AcpEvent::Thinking>(*event.event) ||
                         std::holds_alternative<kesh::AcpEvent::Output>(*event.event));
}

struct Stamp {
  std::uint64_t sequence = 0;
  std::string turn_id;
};

}  // namespace

std::uint64_t next_event_sequence(runtime::RuntimeManager& manager, std::string_view agent_id) {
  runtime::RuntimeHandle* handle = manager.get_handle(agent_id);
  if (handle == nullptr) return 0;
  // Incremented before it is returned: a handle at 41 gives 42, and one at 0 gives 1, which leaves
  // 0 to mean no runtime.
  return ++handle->event_sequence;
}

asio::awaitable<void> publish_cron_turn_event(runtime::events::CheckedOutTurnEvent event,
                                              const TurnEventServices& services) {
  if (carries_model(event.event)) {
    std::optional<runtime::SharedRuntimeManager::Locked> manager = co_await services.runtimes.lock();
    if (!manager) co_return;
    std::optional<std::string> model = (*manager)->agent_state().model(event.agent_id);
    // Without a recorded model, or with an empty one, the event keeps its own.
    if (model && !model->empty()) event.event.model = std::move(*model);
  }

  Stamp stamp;
  {
    std::optional<runtime::SharedRuntimeManager::Locked> manager = co_await services.runtimes.lock();
    if (!manager) co_return;
    stamp.sequence = next_event_sequence(**manager, event.agent_id);
    // Read under the same lock as the counter, so number and turn belong together; without an open
    // turn the id stays empty.
    if (runtime::turn_aggregator::TurnAggregator* aggregator = (*manager)->aggregator(event.agent_id);
        aggregator != nullptr && aggregator->turn_id())
      stamp.turn_id = *aggregator->turn_id();
  }

  kesh::Envelope envelope;
  envelope.runtime_id = event.agent_id;
  envelope.acp_session_id = event.acp_session_id.value_or(std::string{});
  envelope.timestamp = runtime::unix_now();
  envelope.sequence = stamp.sequence;
  envelope.turn_id = std::move(stamp.turn_id);
  envelope.payload = kesh::Envelope::AcpEvent{std::move(event.event)};

  // History comes first because the next line moves the envelope away.
  services.history.append(event.agent_id, envelope);
  asio::awaitable<void> publishing = services.publish_envelope_to_sessions(std::move(envelope));
  co_await std::move(publishing);
}

}  // namespace keshd::daemon::server::cron

#pragma GCC diagnostic pop
