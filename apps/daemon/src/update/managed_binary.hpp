#pragma once

// Whether this process is the standalone install <keshd home>/bin/keshd, the
// only copy the self-update may replace.

#include <expected>
#include <filesystem>
#include <string>

#include "core/layout.hpp"

namespace keshd::update {

// The path of the running program, as the system reports it.
std::expected<std::filesystem::path, std::error_code> running_executable();

// The managed path when the running program is that very file (both paths
// resolved); else why not: "cannot resolve the running keshd binary: <os
// error>", or "this keshd runs from <running>, not the standalone install at
// <managed>; it is updated by whatever installed it (...)".
std::expected<std::filesystem::path, std::string> managed_binary(const Layout& layout);

}  // namespace keshd::update
