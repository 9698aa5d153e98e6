#pragma once

// The deadline of a tool call in flight. A tool call's input may declare a
// time limit under "timeout" (whole seconds as a number, or a text of
// digits); a limit counts only from 1 to 86400 s. While such a call runs,
// the turn is expected to move on by the limit plus 15 s of grace: the
// runtime sweeper abandons a turn stuck past that (Unix seconds), and a
// caller awaiting the turn stops waiting there (monotonic time).
//
// Rules, for one agent event:
//   - a tool call (AcpToolUse) declaring a limit sets the deadline to
//     now + limit + 15 s; one declaring none (or one out of range) clears it;
//   - a tool result (AcpToolResult) clears it;
//   - any other event, or one without payload, leaves it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/proto/kesh/envelope.pb.hpp"

namespace keshd::runtime::turn_reply {

inline constexpr std::uint64_t kMaxDeclaredToolTimeoutSecs = 86400;
inline constexpr std::int64_t kToolDeadlineGraceSecs = 15;

// Surrounding white space removed, an optional "+" then decimal digits that
// fit in 64 bits; none for anything else.
std::optional<std::uint64_t> parse_timeout_str(std::string_view text);

// The limit a tool call declares: the "timeout" member of its JSON input,
// else its "timeout" parameter; none when neither gives 1 to 86400 s. A
// member that is a number or a digit text decides alone, in range or not;
// a member of another shape (a zero or negative number, a non-numeric
// text, an object) gives way to the parameter.
std::optional<std::uint64_t> declared_tool_timeout_secs(std::string_view raw_input_json,
                                                        const std::map<std::string, std::string>& params);

// Keeps `deadline` (Unix seconds) in step with `event`, as the rules above.
void apply_tool_deadline_unix(const kesh::AcpEvent& event, std::optional<std::int64_t>& deadline,
                              std::int64_t now_secs);

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The same rules on the monotonic clock, for a caller awaiting a turn.
void apply_tool_deadline_from_event(const kesh::AcpEvent& event, std::optional<Instant>& deadline,
                                    Instant now);

// How long an awaiting caller may still wait for the next event: what is
// left of `idle_wait` since the last event, cut to what is left until the
// tool deadline when there is one; never below zero.
Duration wait_remaining_at(Instant last_event_at, Duration idle_wait, std::optional<Instant> tool_deadline,
                           Instant now);

}  // namespace keshd::runtime::turn_reply
