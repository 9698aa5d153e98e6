#pragma once

// The message cursor rules: pure functions over a session's messages in the
// cloud's order (oldest first). A cursor is the id of the last message a
// runtime processed; it is looked up ignoring ASCII case and persisted in
// ASCII lower case. "The agent" is this daemon's own actor id: a message
// from it is an agent reply, and a mention of it calls for an answer.
//
// A message is actionable inbound when it is not from the agent and either
// does not mention the agent, or mentions it with no agent reply after it.
// An answered mention is a message not from the agent that mentions it and
// has an agent reply after it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/records/stored_message.hpp"

namespace keshd::daemon::runtime_cursor {

using StoredMessage = backend::records::StoredMessage;

// The persisted form of a cursor: ASCII letters lowered, other bytes kept.
std::string persisted_cursor(std::string_view message_id);

// Position of the first message whose id equals `message_id` ignoring ASCII
// case; none when absent.
std::optional<std::size_t> message_index(std::span<const StoredMessage> list, std::string_view message_id);

// Whether a message after position `i` is from the agent; false when `i` is
// the last position or beyond the list.
bool has_agent_reply_after(std::span<const StoredMessage> list, std::size_t i, std::string_view agent);

// Whether the list holds at least one actionable inbound message.
bool slice_has_actionable_inbound(std::span<const StoredMessage> list, std::string_view agent);

// The messages after the cursor; the whole list when the cursor is absent,
// empty or not in the list.
std::vector<StoredMessage> messages_strictly_after_cursor(std::span<const StoredMessage> list,
                                                          const std::optional<std::string>& cursor);

// The later of the last answered mention and the current cursor, as the ids
// stand in the list; the current cursor's listed id when there is no
// answered mention; none when neither is in the list.
std::optional<std::string> compute_effective_cursor_from_messages(std::span<const StoredMessage> list,
                                                                  std::string_view agent,
                                                                  const std::optional<std::string>& current);

// Scanning from the end, the position of the first message not from the
// agent that mentions it with no agent reply after it; none when there is
// none.
std::optional<std::size_t> last_unanswered_mention(std::span<const StoredMessage> list,
                                                   std::string_view agent);

}  // namespace keshd::daemon::runtime_cursor
