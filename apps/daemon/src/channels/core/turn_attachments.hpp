#pragma once

// The turn attachment registry: for each collaboration session whose chat
// turn is running, the files added to that turn's reply (by the agent's send
// tool, through the daemon's MCP send). One process-wide map behind one
// mutex; a session is present from `open` (before its agent runs) until the
// first `close`, which takes the list. Safe from any thread.

#include <string_view>
#include <vector>

#include "quorval/gateway/channel_store.hpp"

namespace keshd::channels::core::turn_attachments {

using quorval::gateway::channel_store::SessionAttachment;

// Registers the session's list; an existing list stays as it is.
void open(std::string_view session_id);

// Removes the session's list and gives it, in the order the files were
// attached; empty when the session was not registered.
std::vector<SessionAttachment> close(std::string_view session_id);

// Appends to the session's list: true when registered; false, and the
// attachment is dropped, otherwise.
bool attach(std::string_view session_id, SessionAttachment attachment);

bool is_open(std::string_view session_id);

}  // namespace keshd::channels::core::turn_attachments
