/*
 * Turns the agents.pi.sandbox setting into the profile for a pi host, into no profile, or into an
 * error. sandbox_profile_for loads the configuration anew on each call and tries the on and off
 * words first; any other text is taken as the path of the user's own profile. The two profile
 * kinds treat failure differently: a built-in profile that cannot be written is logged and its
 * path still returned, while a missing user profile is an error.
 */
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
  // Surrounding blanks do not count: " On " is read as "On", and a setting of blanks alone is the
  // same as none.
  const std::string_view trimmed = text::trim(*config->agents.pi->sandbox);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Only `text` is folded to lower case, so `word` must be given in lower case: "OFF" matches "off",
// but a `word` of "OFF" would match nothing.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The built-in profile's path, written or not: bubblewrap never reads it,
// and an agent must not be able to switch the sandbox off by putting a
// folder where the file goes.
fs::path builtin_profile(const Layout& layout) {
  const fs::path path = builtin_profile_path(layout);
  if (auto written = materialize(path, assets::require(kBuiltinProfileAsset)); !written) {
    log::warn(kLogTarget, "sandbox profile materialize failed; the sandbox stays on",
              {{"error", os_error_text(written.error())}});
  }
  log::info(kLogTarget, "pi host sandbox enabled", {{"profile", text::path_text(path)}});
  return path;
}

std::expected<fs::path, KeshError> user_profile(const std::string& setting) {
  const fs::path path(setting);
  std::error_code error;
  // With the error code argument a failed lookup gives false instead of throwing, so a missing
  // path, an unreadable one and a folder all end in the same refusal.
  if (!fs::is_regular_file(path, error)) {
    log::warn(kLogTarget, "agents.pi.sandbox profile not found; host not started", {{"path", setting}});
    return std::unexpected(sandbox_unavailable("agents.pi.sandbox profile not found: " + setting));
  }
  log::info(kLogTarget, "pi host sandbox enabled (profile from config)", {{"profile", setting}});
  return path;
}

}  // namespace

fs::path builtin_profile_path(const Layout& layout) {
  return toolchain::pi_dir(layout) / "pi-host.sb";
}

KeshError sandbox_unavailable(std::string_view reason) {
  return KeshError::agent("pi sandbox unavailable: " + std::string(reason));
}

std::expected<std::optional<fs::path>, KeshError> sandbox_profile_for(const Layout& layout) {
  const auto setting = configured_setting(layout);
  if (!setting) return std::nullopt;
  // The words are tested before the path, so a profile file named "off" needs a setting such as
  // "./off".
  if (equals_ignoring_ascii_case(*setting, "off") || equals_ignoring_ascii_case(*setting, "false")) {
    return std::nullopt;
  }
  if (equals_ignoring_ascii_case(*setting, "on") || equals_ignoring_ascii_case(*setting, "true")) {
    return builtin_profile(layout);
  }
  auto own = user_profile(*setting);
  // The error is passed on; there is no fallback to the built-in profile or to running without
  // one.
  if (!own) return std::unexpected(std::move(own.error()));
  return *own;
}

}  // namespace keshd::runtime::pi_rpc::process
