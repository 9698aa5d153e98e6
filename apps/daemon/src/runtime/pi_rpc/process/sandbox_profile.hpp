#pragma once

// Whether agent hosts run sandboxed, read from `[agents.pi].sandbox` of
// daemon.toml at every host start:
//   absent, blank, "off", "false"   no sandbox, nothing logged
//   "on", "true" (any case, trimmed) the built-in profile, written to
//                                    <pi dir>/pi-host.sb when it differs
//   anything else                    the path of a profile of the user's,
//                                    which must name a regular file
// A daemon.toml that does not load counts as no setting.
//
// On Linux the profile's rules are not interpreted: a profile, built-in or
// the user's, switches the sandbox on, and bubblewrap then grants the
// built-in profile's places (bwrap_command.hpp). So the sandbox never hangs
// on the profile file: a built-in profile that cannot be written (something
// else in its place) only warns, and the host still runs sandboxed. A
// sandbox that is switched on is never given up for an unsandboxed start:
// a user's profile that is not a regular file refuses the start.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/layout.hpp"

namespace keshd::runtime::pi_rpc::process {

// The carried profile's path among the embedded assets.
inline constexpr std::string_view kBuiltinProfileAsset = "pi/pi-host.sb";

// <pi dir>/pi-host.sb
std::filesystem::path builtin_profile_path(const Layout& layout);

// The agent error of a sandbox that is on but cannot be set up:
// "pi sandbox unavailable: {reason}".
KeshError sandbox_unavailable(std::string_view reason);

// The profile to start a host with, or none for an unsandboxed start. Logs
// "pi host sandbox enabled" (profile), "pi host sandbox enabled (profile
// from config)" (profile), and warns "sandbox profile materialize failed;
// the sandbox stays on" (error) before the first of them when the built-in
// profile cannot be written. A user's profile that is not a regular file
// warns "agents.pi.sandbox profile not found; host not started" (path) and
// fails with "pi sandbox unavailable: agents.pi.sandbox profile not found:
// {path}".
std::expected<std::optional<std::filesystem::path>, KeshError> sandbox_profile_for(const Layout& layout);

}  // namespace keshd::runtime::pi_rpc::process
