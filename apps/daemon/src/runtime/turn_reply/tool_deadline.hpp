#pragma once

// The deadline of a tool call in flight. A tool call's input may declare a
// time limit under "timeout" (whole seconds as a number, or a text of
// digits); a limit counts only from 1 to 86400 s. While such a call runs,
// the turn is expected to move on by the limit plus kToolDeadlineGrace; a
// turn stuck past that is abandoned by the runtime sweeper.
//
// Rules, for one agent event:
//   - a tool call (AcpToolUse) declaring a limit sets the deadline to
//     now + limit + 15 s; one declaring none (or one out of range) clears it;
//   - a tool result (AcpToolResult) clears it;
//   - any other event, or one without payload, leaves it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/proto/kesh/envelope.pb.hpp"

namespace keshd::runtime::turn {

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

}  // namespace keshd::runtime::turn
