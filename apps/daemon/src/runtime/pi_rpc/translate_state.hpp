#pragma once

// The per-session state of translating a host's agent events into the
// daemon's agent events, kept in the session's route. Created by attach,
// reset when a turn starts; holds a stashed turn error that the turn's
// close takes or discards. The translation extends it.

#include <optional>
#include <utility>

#include "quorval/proto/kesh/envelope.pb.hpp"

namespace keshd::runtime::pi_rpc {

struct TranslateState {
  std::optional<kesh::AcpEvent> turn_error;

  std::optional<kesh::AcpEvent> take_turn_error() { return std::exchange(turn_error, std::nullopt); }
  void discard_turn_error() { turn_error.reset(); }
};

}  // namespace keshd::runtime::pi_rpc
