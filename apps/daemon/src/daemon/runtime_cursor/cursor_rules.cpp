/*
 * Works out from a session's message list alone how far a runtime's cursor may advance and which
 * messages still need the agent. The rules build on two linear scans, the first position of an id
 * and the search for a later message from the agent, so the results hold only for a list in
 * oldest-first order. Nothing is kept between calls.
 */
#include "daemon/runtime_cursor/cursor_rules.hpp"

#include "core/text.hpp"
#include "daemon/runtime_cursor/mentions.hpp"

namespace keshd::daemon::runtime_cursor {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Sizes are compared first, so ids of different lengths are rejected without lowering either
  // one.
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

bool mentions_unanswered(std::span<const StoredMessage> list, std::size_t i, std::string_view agent) {
  const StoredMessage& message = list[i];
  return message.sender_actor_id != agent && is_mentioned_to(message.metadata_json, agent) &&
         !has_agent_reply_after(list, i, agent);
}

}  // namespace

std::string persisted_cursor(std::string_view message_id) {
  return text::ascii_lower(message_id);
}

std::optional<std::size_t> message_index(std::span<const StoredMessage> list, std::string_view message_id) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (equal_ignoring_ascii_case(list[i].message_id, message_id)) return i;
  return std::nullopt;
}

bool has_agent_reply_after(std::span<const StoredMessage> list, std::size_t i, std::string_view agent) {
  for (std::size_t j = i + 1; j < list.size(); ++j)
    if (list[j].sender_actor_id == agent) return true;
  return false;
}

// Replies are looked for only inside the given list, so a caller passing a slice gets an answer
// about that slice alone. A plain message counts even if the agent spoke later: a user's
// unmentioning message followed by an agent reply still gives true.
bool slice_has_actionable_inbound(std::span<const StoredMessage> list, std::string_view agent) {
  for (const StoredMessage& message : list) {
    if (message.sender_actor_id == agent) continue;
    if (!is_mentioned_to(message.metadata_json, agent)) return true;
    // A mention counts from its first listed position, as a lookup by id
    // finds it.
    const std::optional<std::size_t> at = message_index(list, message.message_id);
    if (!at || !has_agent_reply_after(list, *at, agent)) return true;
  }
  return false;
}

std::vector<StoredMessage> messages_strictly_after_cursor(std::span<const StoredMessage> list,
                                                          const std::optional<std::string>& cursor) {
  if (!cursor || cursor->empty()) return {list.begin(), list.end()};
  const std::optional<std::size_t> at = message_index(list, *cursor);
  // An unknown cursor selects everything rather than nothing, so messages may be repeated but are
  // not silently skipped.
  if (!at) return {list.begin(), list.end()};
  // A cursor on the last message gives an empty result: at index 2 of 3, the start is begin + 3,
  // which is the end.
  return {list.begin() + static_cast<std::ptrdiff_t>(*at + 1), list.end()};
}

std::optional<std::string> compute_effective_cursor_from_messages(std::span<const StoredMessage> list,
                                                                  std::string_view agent,
                                                                  const std::optional<std::string>& current) {
  // Points into the caller's list and is overwritten on each match, so it ends on the last
  // answered mention.
  const StoredMessage* answered = nullptr;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const StoredMessage& message = list[i];
    if (message.sender_actor_id != agent && is_mentioned_to(message.metadata_json, agent) &&
        has_agent_reply_after(list, i, agent))
      answered = &message;
  }
  const std::optional<std::size_t> c = current ? message_index(list, *current) : std::nullopt;
  if (!answered) {
    if (c) return list[*c].message_id;
    return std::nullopt;
  }
  // Found by its own id, so always present.
  const std::size_t b = *message_index(list, answered->message_id);
  // The cursor does not move back past a position it already holds: with the cursor at 2, an
  // answered mention at 1 keeps 2, while one at 4 moves it to 4.
  if (c && b < *c) return list[*c].message_id;
  return list[b].message_id;
}

std::optional<std::size_t> last_unanswered_mention(std::span<const StoredMessage> list,
                                                   std::string_view agent) {
  // The test runs before the decrement takes effect in the body, so three messages are visited as
  // 2, 1, 0 and an empty list ends at once without the unsigned index being used.
  for (std::size_t i = list.size(); i-- > 0;)
    if (mentions_unanswered(list, i, agent)) return i;
  return std::nullopt;
}

}  // namespace keshd::daemon::runtime_cursor
