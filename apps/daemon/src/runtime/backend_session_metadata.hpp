#pragma once

// A session message's metadata names the coding agent's session it came
// from, so that a later fork of the thread can start from that point:
// {"backend_session": {"kind": "pi", "session_id": ..., "fork_point":
// {"pi_session_path": ..., "pi_leaf_id": ...}}}.

#include <optional>
#include <string>
#include <string_view>

namespace keshd::runtime::backend_session_metadata {

// The metadata (its other keys kept, in their order) with "backend_session"
// set in place; metadata that is not a JSON object is replaced by the
// stamped object alone. Compact JSON. Never fails.
std::string stamp_pi_backend_session_metadata(std::string_view metadata, std::string_view backend_session_id,
                                              const std::optional<std::string>& leaf_id);

}  // namespace keshd::runtime::backend_session_metadata
