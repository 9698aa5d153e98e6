#pragma once

// The per-session state of translating a host's agent events into the
// daemon's agent events, kept in the session's route and used only under the
// route table's lock. Created empty by attach.
//
//   turn_error  a provider error held back until the turn closes, so that an
//               attempt the agent retries does not end the turn as failed;
//               a later one in the same turn replaces it
//   blocks      UTF-8 bytes of each text or thinking block of the current
//               turn already emitted, by (kind, content index): a block's
//               end, or a replay after a crash, emits only the unsent tail
//   tools       tools started and not yet finished (call id -> tool name);
//               kept across turns, so a replay reports the tools in flight
//
// reset_turn (at "agent_start") empties blocks and the held error, not tools.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "quorval/proto/kesh/envelope.pb.hpp"

namespace keshd::runtime::pi_rpc {

enum class BlockKind { Text, Thinking };

struct TranslateState {
  std::optional<kesh::AcpEvent> turn_error;
  std::map<std::pair<BlockKind, std::int64_t>, std::uint64_t> blocks;
  std::map<std::string, std::string, std::less<>> tools;

  void reset_turn();
  // Holds the error "model provider error" with `detail`.
  void stash_turn_error(std::string detail);
  std::optional<kesh::AcpEvent> take_turn_error() { return std::exchange(turn_error, std::nullopt); }
  void discard_turn_error() { turn_error.reset(); }
};

}  // namespace keshd::runtime::pi_rpc
