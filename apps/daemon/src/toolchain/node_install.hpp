#pragma once

// Where the managed Node.js lives (one directory per pinned version under the
// daemon's cache), which Node.js the daemon runs, and how it stands.

#include <filesystem>
#include <optional>
#include <string>

#include "core/layout.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::toolchain {

struct NodeStatus {
  bool present = false;
  std::optional<std::string> version;  // without leading "v"
  std::optional<std::string> path;     // null whenever version is
  std::string required_version;        // the Node.js pin; empty when none
  bool managed = false;                // no `node` override is configured
  bool satisfied = false;

  static constexpr auto describe() {
    using R = NodeStatus;
    namespace r = quorval::records;
    return r::record("NodeStatus", r::field("present", &R::present), r::field("version", &R::version),
                     r::field("path", &R::path), r::field("requiredVersion", &R::required_version),
                     r::field("managed", &R::managed), r::field("satisfied", &R::satisfied));
  }
};

// <keshd home>/cache/node
std::filesystem::path managed_root(const Layout& layout);
// The managed root joined with the pinned version.
std::filesystem::path install_dir(const Layout& layout);
// `[agents.pi].node` of daemon.toml, trimmed; nothing when unset or blank.
std::optional<std::filesystem::path> configured_override(const Layout& layout);
bool node_is_managed(const Layout& layout);
// The override when set, else <install dir>/bin/node; it may not exist.
std::filesystem::path node_binary(const Layout& layout);

// Runs `node_binary() --version`. A managed Node.js must be exactly the pin;
// an override the pin or later. Never fails: a program that does not run is
// "present" false.
NodeStatus node_status(const Layout& layout);

}  // namespace keshd::toolchain
