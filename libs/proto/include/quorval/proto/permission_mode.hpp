#pragma once

// How the daemon reads the `permission_mode` text of a session permission
// request, and the `effective_mode` text it answers with.

#include <string_view>

namespace quorval::proto {

enum class PermissionPolicy {
  Default,     // the agent asks before acting
  FullAccess,  // the agent acts without asking
};

// Trims blanks, then: "ask" and "default" give the default policy; "full",
// "fullAccess" and "full_access" give full access. Anything else, the empty
// text included, gives the default policy: a text we cannot read must never
// widen what an agent may do.
PermissionPolicy resolve_permission_mode(std::string_view text);

// "default" or "full_access", as `SessionPermissionModeResult.effective_mode` carries it.
std::string_view effective_mode_text(PermissionPolicy policy);

}  // namespace quorval::proto
