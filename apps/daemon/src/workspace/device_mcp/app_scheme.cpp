/*
 * Picks the URL scheme from the environment first and the daemon's config file second, and
 * separately offers a syntax check. Nothing is cached, so each call sees the current sources.
 */
#include "workspace/device_mcp/app_scheme.hpp"

#include <cstdlib>

#include "config/daemon_config.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "quorval/types/text.hpp"

namespace keshd::workspace::device_mcp {

std::optional<std::string> resolve_app_scheme(const Layout& layout) {
  // An unset, blank or non-UTF-8 variable falls through to the config file.
  if (const char* value = std::getenv("QUORVAL_APP_SCHEME");
      value != nullptr && quorval::types::text::is_valid_utf8(value)) {
    std::string_view trimmed = text::trim(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  auto config = config::DaemonConfig::load(layout.daemon_toml());
  if (!config || !config->app_scheme) return std::nullopt;
  std::string_view trimmed = text::trim(*config->app_scheme);
  if (trimmed.empty()) return std::nullopt;
  // Copied because `trimmed` points into `config`, which ends with this function.
  return std::string(trimmed);
}

bool is_valid_scheme(std::string_view text) {
  if (text.empty()) return false;
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!lower(text.front())) return false;
  // "my-app2" passes, while "2app" fails on its first character and "My" on its capital.
  for (char c : text.substr(1)) {
    if (!lower(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace keshd::workspace::device_mcp
