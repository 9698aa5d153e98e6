/*
 * Chooses the Node.js program the daemon runs and checks it by running it. An override in
 * daemon.toml wins over the binary in the cache, and node_status judges the version that the
 * chosen program reports against the pin.
 */
#include "toolchain/node_install.hpp"

#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "quorval/runtime_env/version.hpp"
#include "toolchain/agent_settings.hpp"
#include "toolchain/pins.hpp"

namespace keshd::toolchain {
namespace {

namespace fs = std::filesystem;

// The first line of `<program> --version` without white space and leading
// "v"; nothing when it does not run, fails or says nothing.
std::optional<std::string> reported_version(const fs::path& program) {
  auto run = platform::run_capturing({program.string(), "--version"});
  if (!run || run->status != 0) return std::nullopt;
  const std::string out = text::lossy_utf8(run->out);
  // Output such as "v22.1.0" with a line end becomes "22.1.0", the form of the pin, which the
  // exact comparison in node_status needs.
  const std::string_view version = text::strip_leading_v(text::trim(text::first_line(out)));
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

}  // namespace

fs::path managed_root(const Layout& layout) {
  return layout.cache_dir() / "node";
}

fs::path install_dir(const Layout& layout) {
  // The pin is part of the path, so after a pin change an older install is no longer looked at.
  return managed_root(layout) / keshd::toolchain::required_node_version();
}

std::optional<fs::path> configured_override(const Layout& layout) {
  return keshd::toolchain::pi_agent_path_setting(layout, "node");
}

bool node_is_managed(const Layout& layout) {
  return !configured_override(layout).has_value();
}

fs::path node_binary(const Layout& layout) {
  if (auto configured = configured_override(layout)) return *configured;
  return install_dir(layout) / "bin" / "node";
}

NodeStatus node_status(const Layout& layout) {
  NodeStatus status;
  status.required_version = keshd::toolchain::required_node_version();
  // Read once here, so that managed and program agree even if daemon.toml changes meanwhile.
  const auto configured = configured_override(layout);
  status.managed = !configured.has_value();
  const fs::path program = configured ? *configured : install_dir(layout) / "bin" / "node";

  status.version = reported_version(program);
  // Leaves present and satisfied false, with required_version and managed already filled in.
  if (!status.version) return status;
  status.present = true;
  status.path = text::path_text(program);
  // With a pin of 22.1.0, a reported 22.2.0 satisfies as an override but not as the managed
  // program.
  status.satisfied =
      status.managed ? *status.version == status.required_version
                     : quorval::runtime_env::version::version_ge(*status.version, status.required_version);
  return status;
}

}  // namespace keshd::toolchain
