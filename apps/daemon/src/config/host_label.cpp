/*
 * Supplies two names for this machine, one from daemon.toml and one from the system; a failed
 * lookup yields a fallback string, not an error.
 */
#include "config/host_label.hpp"

#include <unistd.h>

#include <array>

#include "config/daemon_config.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace keshd::config {

std::string daemon_host_label(const Layout& layout) {
  auto config = DaemonConfig::load(layout.daemon_toml());
  if (!config) return "keshd (unclaimed)";
  return config->actor.name;
}

std::string daemon_machine_hostname() {
  std::array<char, 256> buffer{};
  // One byte less than the zeroed buffer is offered, so a name cut off at 255 bytes still ends in
  // a NUL.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return "";
  return clean_hostname(std::string_view(buffer.data()));
}

std::string clean_hostname(std::string_view raw) {
  const std::string repaired = text::lossy_utf8(raw);
  std::string_view name = text::trim(repaired);
  constexpr std::string_view kLocal = ".local";
  if (name.ends_with(kLocal)) name.remove_suffix(kLocal.size());
  return std::string(text::trim(name));
}

}  // namespace keshd::config
