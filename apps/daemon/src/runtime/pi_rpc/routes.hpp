#pragma once

// Two small builders shared by the command loop, the session attach and the
// backend operations.
//
// with_session: one command builder for both host dialects. A multi-session
// host needs every per-session command ("prompt", "abort", "set_model") to
// name its session in "sessionId"; the single-session host (legacy) names
// none. Anything that is not a JSON object passes through unchanged.
//
// with_stderr_tail: a failure text followed by the host's last standard-error
// lines, so an attach or fork failure shows why the host gave up.

#include <string>
#include <string_view>

#include "runtime/pi_rpc/client.hpp"

namespace keshd::runtime::pi_rpc {

namespace process {
class PiProcess;
}

// `params` with "sessionId" set to `acp_session_id` (inserted, or replacing
// one present), unless `legacy` is true or `params` is not an object.
Json with_session(Json params, bool legacy, std::string_view acp_session_id);

// `message` + "\n--- pi stderr (last lines) ---\n" + the host's stderr tail,
// when that tail is not blank; otherwise `message` unchanged.
std::string with_stderr_tail(const process::PiProcess& process, std::string message);

}  // namespace keshd::runtime::pi_rpc
