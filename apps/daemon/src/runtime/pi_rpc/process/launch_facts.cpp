/*
 * Gathers the facts of one launch from the layout and daemon.toml into a Launch, keeping nothing
 * between calls.
 */
#include "runtime/pi_rpc/process/launch_facts.hpp"

#include "config/daemon_config.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "toolchain/node_install.hpp"
#include "toolchain/pi_layout.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc::process";

PiSessionMode configured_mode(const Layout& layout) {
  const auto config = config::DaemonConfig::load(layout.daemon_toml());
  // The tests run left to right and each makes the next dereference valid: the file loaded, it has
  // a pi section, and that section's value matches.
  if (!config || !config->agents.pi || config->agents.pi->session_host != "rpc") return PiSessionMode::Host;
  log::info(kLogTarget, "pi session_host = rpc (configured); using legacy single-session mode");
  return PiSessionMode::LegacyRpc;
}

}  // namespace

Launch launch_for(const Layout& layout) {
  return Launch{
      .node = toolchain::node_binary(layout),
      .package_root = toolchain::package_root(layout),
      .mode = configured_mode(layout),
  };
}

}  // namespace keshd::runtime::pi_rpc::process
