#pragma once

// TurnTraceRecorder: the open trace of each runtime, keyed by the key under
// which the daemon server keeps the runtime. At most one trace per key: an
// event of another turn starts a fresh trace and the old one is dropped
// unsent. Owned by the daemon server's main loop; no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quorval/proto/kesh/envelope.pb.hpp"
#include "runtime/turn_trace/trace.hpp"

namespace keshd::runtime::turn_trace {

class TurnTraceRecorder {
 public:
  explicit TurnTraceRecorder(EpochMillis clock = system_epoch_millis);

  // Records one event of the runtime under `key`; nothing when `turn_id` is
  // empty or the event is not traced.
  void record(std::string_view key, std::string_view turn_id, std::uint64_t sequence,
              std::string_view child_session, const kesh::AcpEvent& event);

  // The runtime's trace, removed, when it belongs to `turn_id`; otherwise
  // none, and the table is left as it is.
  std::optional<TurnTrace> take(std::string_view key, std::string_view turn_id);

  // Drops the runtime's trace, whatever its turn.
  void discard(std::string_view key);

  std::size_t size() const { return traces_.size(); }

 private:
  EpochMillis clock_;
  std::unordered_map<std::string, TurnTrace> traces_;
};

}  // namespace keshd::runtime::turn_trace
