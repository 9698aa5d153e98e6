#pragma once

// The working directory of a chat gateway's agent that has no worktree of
// its own: "/tmp/keshd-gateway-<8 hex digits>". /tmp is shared with every
// user of the machine, so the directory is always made fresh by mkdir with
// mode 0700: a name that already exists (a directory, a file, or a link
// another user planted to redirect the agent's files) is never used, and a
// new name is drawn instead, up to kGatewayScratchTries times.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "core/error.hpp"

namespace keshd::runtime {

inline constexpr int kGatewayScratchTries = 8;

// A fresh directory under /tmp, or agent error
// "create_gateway_session: mkdir <path>: <reason>" for the last name tried.
std::expected<std::filesystem::path, KeshError> create_gateway_scratch_dir();

// The same under `parent` (created with its missing ancestors), each try
// named "keshd-gateway-" followed by what `next_suffix` gives.
std::expected<std::filesystem::path, KeshError> create_gateway_scratch_dir(
    const std::filesystem::path& parent, const std::function<std::string()>& next_suffix);

}  // namespace keshd::runtime
