/*
 * Gathers one report on Node.js, pi and the MCP SDK. The Node.js verdict is copied from
 * node_status and the SDK's comes from mcp_sdk, while pi's is judged here.
 */
#include "toolchain/status.hpp"

#include "core/text.hpp"
#include "quorval/runtime_env/version.hpp"
#include "toolchain/mcp_sdk.hpp"
#include "toolchain/node_install.hpp"
#include "toolchain/pi_layout.hpp"
#include "toolchain/pins.hpp"

namespace keshd::toolchain {

PiStatus pi_status(const Layout& layout) {
  PiStatus status;
  status.required_version = required_version();
  status.managed = pi_is_managed(layout);
  // Unqualified, this is pi's version; the SDK's function of the same name is called through
  // mcp_sdk below.
  status.version = installed_version(layout);
  status.present = status.version.has_value();
  // A managed runtime must be exactly the pin; one configured elsewhere may be newer.
  const bool pi_acceptable =
      status.version &&
      (status.managed ? *status.version == status.required_version
                      : quorval::runtime_env::version::version_ge(*status.version, status.required_version));
  if (status.present) status.path = text::path_text(package_root(layout));

  // Starts the Node.js program once, and all the node fields come from that one result, so they
  // agree with each other.
  const NodeStatus node = node_status(layout);
  status.node_present = node.present;
  status.node_version = node.version;
  status.node_path = node.path;
  status.node_satisfied = node.satisfied;
  status.required_node_version = node.required_version;
  status.node_managed = node.managed;

  status.required_mcp_sdk_version = required_mcp_sdk_version();
  status.mcp_sdk_version = mcp_sdk::installed_version(layout);
  status.mcp_sdk_present = status.mcp_sdk_version.has_value();
  status.mcp_sdk_satisfied = mcp_sdk::satisfied(layout);

  // Without a pi version pi_acceptable is false, so a missing pi fails the whole verdict.
  status.satisfied = node.satisfied && pi_acceptable && status.mcp_sdk_satisfied;
  return status;
}

}  // namespace keshd::toolchain
