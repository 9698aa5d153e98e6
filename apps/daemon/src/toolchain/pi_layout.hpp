#pragma once

// Where the managed coding agent runtime lives under the daemon's cache, or
// the pi installed elsewhere that `[agents.pi].package_root` names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/layout.hpp"

namespace keshd::toolchain {

// <keshd home>/cache/pi
std::filesystem::path pi_dir(const Layout& layout);
// <pi dir>/node_modules
std::filesystem::path node_modules_dir(const Layout& layout);
std::optional<std::filesystem::path> configured_package_root(const Layout& layout);
bool pi_is_managed(const Layout& layout);
// The override when set, else <node_modules>/@earendil-works/pi-coding-agent.
std::filesystem::path package_root(const Layout& layout);

// pi's version from package.json in package_root(); only a manifest that
// names "@earendil-works/pi-coding-agent" counts.
std::optional<std::string> installed_version(const Layout& layout);

// The trimmed, non-empty `version` text of an npm package manifest.
std::optional<std::string> version_of_manifest(std::string_view text);

// The file's bytes; nothing when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path);

}  // namespace keshd::toolchain
