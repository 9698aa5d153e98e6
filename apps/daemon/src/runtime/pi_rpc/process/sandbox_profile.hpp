#pragma once

// Whether agent hosts run sandboxed, read from `[agents.pi].sandbox` of
// daemon.toml at every host start:
//   absent, blank, "off", "false"   no sandbox, nothing logged
//   "on", "true" (any case, trimmed) the built-in profile, written to
//                                    <pi dir>/pi-host.sb when it differs
//   anything else                    the path of a profile of the user's,
//                                    used when it names a regular file
// A daemon.toml that does not load counts as no setting. A profile that
// cannot be provided means no sandbox, with a warning; it never stops a host.
//
// On Linux the profile's rules are not interpreted: a profile, built-in or
// the user's, switches the sandbox on, and bubblewrap then grants the
// built-in profile's places (bwrap_command.hpp).

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/layout.hpp"

namespace keshd::runtime::pi_rpc::process {

// The carried profile's path among the embedded assets.
inline constexpr std::string_view kBuiltinProfileAsset = "pi/pi-host.sb";

// <pi dir>/pi-host.sb
std::filesystem::path builtin_profile_path(const Layout& layout);

// The profile to start a host with, or none for an unsandboxed start. Logs
// "pi host sandbox enabled" (profile), "pi host sandbox enabled (profile
// from config)" (profile), or warns "sandbox profile materialize failed;
// running unsandboxed" (error), "agents.pi.sandbox profile not found;
// running unsandboxed" (path).
std::optional<std::filesystem::path> sandbox_profile_for(const Layout& layout);

}  // namespace keshd::runtime::pi_rpc::process
