#pragma once

// The developer overrides of the managed toolchain, from the `[agents.pi]`
// table of daemon.toml: `node` (a Node.js program) and `package_root` (a pi
// installed elsewhere). Read afresh from the layout's daemon.toml on every
// call.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/layout.hpp"

namespace keshd::toolchain {

// The text of `[agents.pi].<key>` trimmed of white space, as a path; nothing
// when it is absent, blank or not text, or when daemon.toml is missing or
// does not parse.
std::optional<std::filesystem::path> pi_agent_path_setting(const Layout& layout, std::string_view key);

}  // namespace keshd::toolchain
