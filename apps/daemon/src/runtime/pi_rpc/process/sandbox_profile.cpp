#include "runtime/pi_rpc/process/sandbox_profile.hpp"

#include <string>
#include <system_error>

#include "assets/embedded.hpp"
#include "config/daemon_config.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "runtime/pi_rpc/process/launch_files.hpp"
#include "toolchain/pi_layout.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc::process";

std::optional<std::string> configured_setting(const Layout& layout) {
  auto config = config::DaemonConfig::load(layout.daemon_toml());
  if (!config || !config->agents.pi || !config->agents.pi->sandbox) return std::nullopt;
  const std::string_view trimmed = text::trim(*config->agents.pi->sandbox);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

std::optional<fs::path> builtin_profile(const Layout& layout) {
  auto written = materialize(builtin_profile_path(layout), assets::require(kBuiltinProfileAsset));
  if (!written) {
    log::warn(kLogTarget, "sandbox profile materialize failed; running unsandboxed",
              {{"error", os_error_text(written.error())}});
    return std::nullopt;
  }
  log::info(kLogTarget, "pi host sandbox enabled", {{"profile", text::path_text(*written)}});
  return *written;
}

std::optional<fs::path> user_profile(const std::string& setting) {
  const fs::path path(setting);
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    log::warn(kLogTarget, "agents.pi.sandbox profile not found; running unsandboxed", {{"path", setting}});
    return std::nullopt;
  }
  log::info(kLogTarget, "pi host sandbox enabled (profile from config)", {{"profile", setting}});
  return path;
}

}  // namespace

fs::path builtin_profile_path(const Layout& layout) {
  return toolchain::pi_dir(layout) / "pi-host.sb";
}

std::optional<fs::path> sandbox_profile_for(const Layout& layout) {
  const auto setting = configured_setting(layout);
  if (!setting) return std::nullopt;
  if (equals_ignoring_ascii_case(*setting, "off") || equals_ignoring_ascii_case(*setting, "false")) {
    return std::nullopt;
  }
  if (equals_ignoring_ascii_case(*setting, "on") || equals_ignoring_ascii_case(*setting, "true")) {
    return builtin_profile(layout);
  }
  return user_profile(*setting);
}

}  // namespace keshd::runtime::pi_rpc::process
