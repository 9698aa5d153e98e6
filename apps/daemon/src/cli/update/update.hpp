#pragma once

// `keshd update`: replaces the standalone program <keshd home>/bin/keshd with
// its release channel's latest build and restarts the service so the new
// program runs; with --check it only reports the running and latest
// versions.

#include <expected>
#include <ostream>
#include <string>
#include <vector>

#include "core/layout.hpp"

namespace keshd::cli::update {

struct Options {
  bool check = false;       // only report
  bool force = false;       // reinstall even the version already installed
  bool no_restart = false;  // leave the running daemon alone
};

struct UpdateCommandError {
  std::string message;
  std::vector<std::string> causes;
};

// Progress and results go to `out`; errors are returned.
std::expected<void, UpdateCommandError> run(const Layout& layout, const Options& options, std::ostream& out);

}  // namespace keshd::cli::update
