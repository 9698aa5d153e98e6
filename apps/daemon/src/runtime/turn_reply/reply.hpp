#pragma once

// Collecting the answer of one awaited turn from what the turn aggregator
// emits. The waiting caller keeps two things:
//   parts  the agent replies absorbed so far, in order;
//   tail   the output text streamed since the last absorbed reply (the caller
//          appends every AcpOutput's text; absorbing a reply empties it).
// An answer is the parts, then the tail when it is not blank, joined by a
// blank line ("\n\n").

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/turn_aggregator/emitted_message.hpp"

namespace kesh {
struct AcpError;
}  // namespace kesh

namespace keshd::runtime::turn_reply {

using turn_aggregator::EmittedMessage;

// The failure of a timed-out turn that produced nothing to show.
inline constexpr std::string_view kTurnTimedOut = "ACP turn timed out";

std::string compose_reply(const std::vector<std::string>& parts, std::string_view tail);

// Takes the agent replies of one ingest into `parts`: every agent_reply
// empties `tail`; its content becomes a part unless it is empty or an
// agent-facing status notice (the "[Turn failed]" notice does become one).
// Other kinds are dropped. True when some agent_reply was among them.
bool absorb_emitted(std::vector<EmittedMessage> messages, std::vector<std::string>& parts, std::string& tail);

// The answer of a turn that ended: the composed text as a stored
// agent_reply, with the metadata, turn id and attachments of the last stored
// reply in `last` (the messages of the turn's last ingest), else of its last
// agent_reply, else none.
EmittedMessage final_agent_reply_emitted(const std::vector<std::string>& parts, std::string_view tail,
                                         const std::vector<EmittedMessage>& last);

// The answer of a turn that ran out of time: the composed text as a stored
// agent_reply marked {"turn_status":"interrupted"}, without turn id; the
// failure kTurnTimedOut when that text is blank.
std::expected<EmittedMessage, std::string> salvage_timeout_emitted(const std::vector<std::string>& parts,
                                                                   std::string_view tail);

// What an agent error means for the waiting caller.
struct Continue {
  bool operator==(const Continue&) const = default;
};
struct Salvage {
  std::string text;  // end the turn successfully with this answer
  bool operator==(const Salvage&) const = default;
};
struct Fail {
  std::string text;  // end the turn as failed with this text
  bool operator==(const Fail&) const = default;
};
using GatewayErrorAction = std::variant<Continue, Salvage, Fail>;

// Interrupted: Fail with the error's details (its message when they are
// empty). Ignored: Continue. Failed: Salvage with the composed text when it
// is not blank, else Fail as for Interrupted.
GatewayErrorAction gateway_error_action(const kesh::AcpError& error, const std::vector<std::string>& parts,
                                        std::string_view tail);

}  // namespace keshd::runtime::turn_reply
