/*
 * Sorts an agent error into one of three classes by its text alone: abort wording first, then the
 * exact extension message, with failure as the fallback.
 */
#include "runtime/turn_aggregator/error_class.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "quorval/proto/kesh/agent_event.pb.hpp"
#include "runtime/pi_rpc/translate/builders.hpp"
#include "runtime/pi_rpc/translate/json_text.hpp"

namespace keshd::runtime::turn_aggregator {
namespace {

bool holds(const std::string& text, std::string_view phrase) {
  return text.find(phrase) != std::string::npos;
}

}  // namespace

AcpErrorClass classify_acp_error(const kesh::AcpError& error) {
  const std::string message = text::ascii_lower(error.message);
  const std::string details = text::ascii_lower(error.details);
  if (holds(message, "messageaborted") || holds(details, "messageaborted") ||
      holds(message, "turninterrupted") || holds(details, "turninterrupted") ||
      pi_rpc::translate::is_abort_like_detail(error.details) ||
      pi_rpc::translate::is_abort_like_detail(error.message))
    return AcpErrorClass::Interrupted;
  // Tested after the abort phrases, so an extension error whose details hold "TurnInterrupted" is
  // still Interrupted. The match is exact and on the unlowered message: "Pi Extension Error" does
  // not pass here.
  if (error.message == pi_rpc::translate::kExtensionError) return AcpErrorClass::Ignored;
  return AcpErrorClass::Failed;
}

}  // namespace keshd::runtime::turn_aggregator
