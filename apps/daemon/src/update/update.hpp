#pragma once

// One complete update of the standalone binary: ask the channel for its
// newest version, decide whether to install it, install it and record its
// probation for the boot check. Nothing is restarted here.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "update/error.hpp"
#include "update/version_probe.hpp"

namespace keshd::update {

struct UpToDate {
  std::string current;  // the running version
  std::string latest;   // the channel's version, normalised
};
struct Skipped {
  std::string version;  // the channel's version, rolled back here before
};
struct Installed {
  std::string from;  // the running version that was replaced
  std::string to;    // the version now at the managed path
};
using UpdateOutcome = std::variant<UpToDate, Skipped, Installed>;

// The channel's version as every step uses it: trimmed, leading lower-case
// "v" removed.
std::string normalize_version(std::string_view version);

// `binary` is the managed binary (managed_binary()), `base` the channel base.
// Without `force`, a channel version that is not newer than the running one
// gives UpToDate; with `honour_skip`, the version recorded as skipped gives
// Skipped. Every failure is an error; nothing on disk changes before the
// verified download is installed.
boost::asio::awaitable<std::expected<UpdateOutcome, UpdateError>> update_installed(
    std::filesystem::path binary, std::string base, bool force, bool honour_skip, ProbeLimits limits = {});

}  // namespace keshd::update
