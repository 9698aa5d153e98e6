/*
 * Lists the bindings whose names the host process already has in its environment, and wraps the
 * gateway token as a map.
 */
#include "quorval/runtime_env/merge.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "text.hpp"

namespace quorval::runtime_env::merge {
namespace {

constexpr std::size_t kMaxShadowedKeys = 8;

bool host_has(const std::string& name) {
  // A name with "=" or NUL cannot be a variable; getenv would match a prefix.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) return false;
  return std::getenv(name.c_str()) != nullptr;
}

}  // namespace

EnvMap secrets_for_team_provider(std::string_view gateway_token) {
  // An empty token gives no entry, not a blank binding.
  if (gateway_token.empty()) return {};
  return {{"qv_gateway_token", std::string(gateway_token)}};
}

std::vector<std::string> host_shadowed_env_keys(const EnvMap& bindings) {
  std::vector<std::string> reported;
  std::set<std::string> host_names;
  for (const auto& [key, value] : bindings) {
    if (host_has(key)) {
      if (host_names.insert(key).second) reported.push_back(key);
      continue;
    }
    const std::string upper = text::ascii_upper(key);
    // The upper-case name is tried only when the exact one is absent. With only PATH on the host,
    // "path" is reported as "path (host has PATH)", unless PATH was already reported.
    if (upper != key && host_has(upper) && host_names.insert(upper).second) {
      reported.push_back(key + " (host has " + upper + ")");
    }
  }
  std::sort(reported.begin(), reported.end());
  // Cutting after the sort keeps the first eight in text order.
  if (reported.size() > kMaxShadowedKeys) reported.resize(kMaxShadowedKeys);
  return reported;
}

}  // namespace quorval::runtime_env::merge
