/*
 * Finds a runtime's trace by its key and compares turn ids before using it. Recording creates or
 * replaces the trace as needed and hands the event on to it. Taking moves the trace out to the
 * caller, so a later traced event of that turn would open a new one.
 */
#include "runtime/turn_trace/recorder.hpp"

namespace keshd::runtime::turn_trace {

TurnTraceRecorder::TurnTraceRecorder(EpochMillis clock) : clock_(std::move(clock)) {}

void TurnTraceRecorder::record(std::string_view key, std::string_view turn_id, std::uint64_t sequence,
                               std::string_view child_session, const kesh::AcpEvent& event) {
  // Tested before the lookup, so that an untraced event of another turn does not push out the
  // trace already there.
  if (turn_id.empty() || !is_traced(event)) return;
  auto found = traces_.find(std::string(key));
  if (found == traces_.end()) {
    found = traces_.emplace(std::string(key), TurnTrace(std::string(turn_id), clock_)).first;
  } else if (found->second.turn_id() != turn_id) {
    found->second = TurnTrace(std::string(turn_id), clock_);
  }
  found->second.record(sequence, child_session, event);
}

std::optional<TurnTrace> TurnTraceRecorder::take(std::string_view key, std::string_view turn_id) {
  auto found = traces_.find(std::string(key));
  if (found == traces_.end() || found->second.turn_id() != turn_id) return std::nullopt;
  std::optional<TurnTrace> taken(std::move(found->second));
  traces_.erase(found);
  return taken;
}

void TurnTraceRecorder::discard(std::string_view key) {
  traces_.erase(std::string(key));
}

}  // namespace keshd::runtime::turn_trace
