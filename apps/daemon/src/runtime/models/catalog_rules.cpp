/*
 * Builds the name of a start model and decides whether a probed model list may be recorded.
 */
#include "runtime/models/catalog_rules.hpp"

#include <algorithm>

namespace keshd::runtime::models {
namespace {

bool is_team_model(const kesh::ModelInfo& model) {
  // Either sign is enough, so the id "team/m1" counts under another provider name too.
  return model.provider_name == kTeamProvider || model.id.starts_with("team/");
}

}  // namespace

std::string resolve_initial_model(std::string_view provider, std::string_view model_id) {
  // "acme" and "m1" give "acme/m1"; an empty provider gives "m1" without a leading slash.
  if (provider.empty()) return std::string(model_id);
  std::string joined;
  joined.reserve(provider.size() + 1 + model_id.size());
  joined.append(provider).append("/").append(model_id);
  return joined;
}

bool team_catalog_requested(const quorval::runtime_env::EnvMap& env) {
  if (!env.contains("QUORVAL_TEAM_PROVIDER")) return false;
  auto token = env.find("qv_gateway_token");
  return token != env.end() && !token->second.empty();
}

bool catalog_probe_is_usable(bool team_requested, std::span<const kesh::ModelInfo> models) {
  if (models.empty()) return false;
  if (!team_requested) return true;
  return std::ranges::any_of(models, is_team_model);
}

}  // namespace keshd::runtime::models
