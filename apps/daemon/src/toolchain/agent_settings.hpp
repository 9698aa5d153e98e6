#pragma once

// The developer overrides of the managed toolchain, from the `[agents.pi]`
// table of daemon.toml: `node` (a Node.js program) and `package_root` (a pi
// installed elsewhere). Read afresh on every call.

#include <filesystem>
#include <optional>
#include <string_view>

namespace keshd::toolchain {

// <keshd home>/daemon.toml
std::filesystem::path daemon_config_path();

// The text of `[agents.pi].<key>` trimmed of white space, as a path; nothing
// when it is absent, blank or not text, or when daemon.toml is missing or
// does not parse.
std::optional<std::filesystem::path> pi_agent_path_setting(std::string_view key);

}  // namespace keshd::toolchain
