#pragma once

// Whether the runtime the daemon's agents need is in place: Node.js, pi and
// the MCP SDK, each against its pin, with one overall verdict. Reads files
// and runs Node.js; changes nothing and uses no network.

#include <optional>
#include <string>

#include "core/layout.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::toolchain {

struct PiStatus {
  bool present = false;
  std::optional<std::string> version;
  std::optional<std::string> path;  // pi's package root, when pi is present
  bool node_present = false;
  std::optional<std::string> node_version;
  std::optional<std::string> node_path;
  bool node_satisfied = false;
  std::string required_node_version;
  bool node_managed = false;
  std::string required_version;
  bool mcp_sdk_present = false;
  std::optional<std::string> mcp_sdk_version;
  std::string required_mcp_sdk_version;
  bool mcp_sdk_satisfied = false;
  bool managed = false;
  bool satisfied = false;

  static constexpr auto describe() {
    using R = PiStatus;
    namespace r = quorval::records;
    return r::record(
        "PiStatus", r::field("present", &R::present), r::field("version", &R::version),
        r::field("path", &R::path), r::field("nodePresent", &R::node_present),
        r::field("nodeVersion", &R::node_version), r::field("nodePath", &R::node_path),
        r::field("nodeSatisfied", &R::node_satisfied),
        r::field("requiredNodeVersion", &R::required_node_version), r::field("nodeManaged", &R::node_managed),
        r::field("requiredVersion", &R::required_version), r::field("mcpSdkPresent", &R::mcp_sdk_present),
        r::field("mcpSdkVersion", &R::mcp_sdk_version),
        r::field("requiredMcpSdkVersion", &R::required_mcp_sdk_version),
        r::field("mcpSdkSatisfied", &R::mcp_sdk_satisfied), r::field("managed", &R::managed),
        r::field("satisfied", &R::satisfied));
  }
};

// Never fails: whatever cannot be read counts as not installed.
PiStatus pi_status(const Layout& layout);

}  // namespace keshd::toolchain
