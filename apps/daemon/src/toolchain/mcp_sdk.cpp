/*
 * Reads the SDK's version from its manifest in the managed node_modules and compares it with the
 * lock's pin.
 */
#include "toolchain/mcp_sdk.hpp"

#include "quorval/runtime_env/version.hpp"
#include "toolchain/pi_layout.hpp"
#include "toolchain/pins.hpp"

namespace keshd::toolchain::mcp_sdk {

std::optional<std::string> installed_version(const Layout& layout) {
  auto manifest = read_text(node_modules_dir(layout) / "@modelcontextprotocol" / "sdk" / "package.json");
  if (!manifest) return std::nullopt;
  return version_of_manifest(*manifest);
}

bool satisfied(const Layout& layout) {
  const std::string pin = required_mcp_sdk_version();
  if (pin.empty()) return true;
  auto installed = installed_version(layout);
  // Without a readable version this is false; with a pin of 1.2.0, an installed 1.3.0 passes.
  return installed && quorval::runtime_env::version::version_ge(*installed, pin);
}

}  // namespace keshd::toolchain::mcp_sdk
