/*
 * Builds the environment for one agent spawn as a fixed sequence. The managed provider state is
 * settled first, then the team's variables are loaded and filtered, the personal ones read, and
 * all of them handed to the library's resolver. The resulting snapshot is then annotated with
 * sources and with the team keys that stayed unresolved. Only a personal store that cannot be read
 * or a failed resolution stops the spawn.
 */
#include "runtime/env_assembly/assemble.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/home_tree.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "quorval/runtime_env/personal_secrets.hpp"
#include "quorval/runtime_env/runtime_env.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"
#include "runtime/env_assembly/hook_variables.hpp"
#include "workspace/team_shared_env.hpp"

namespace keshd::runtime::env_assembly {
namespace {

namespace rt = quorval::runtime_env;
constexpr std::string_view kLogTarget = "keshd::runtime::env_assembly";
constexpr std::uint8_t kNotSuppliedByTeam = 2;
constexpr std::string_view kTeamSecretPrefix = "_team_secret.";

}  // namespace

std::expected<EnvMap, EnvAssemblyError> personal_env_for_spawn(const Layout& layout) {
  if (config::home_tree::active_support_owner(layout)) return EnvMap{};
  auto paths = rt::personal_secrets::SecretStorePaths::for_storage_dir(
      rt::storage_namespace::brand_short_name_from_env());
  // Having no store location counts as having no personal variables, whereas a store that is
  // located but cannot be read is an error.
  if (!paths) return EnvMap{};
  auto blob = rt::personal_secrets::read_secret_blob(*paths);
  if (!blob) {
    return std::unexpected(
        EnvAssemblyError{.kind = EnvAssemblyErrorKind::PersonalStore, .message = blob.error().message});
  }
  auto env = rt::personal_secrets::string_env_from_map(*blob);
  // The store also keeps each team's sealing secret; it opens every shared
  // team variable and is never something an agent or its tools should hold.
  std::erase_if(env, [](const auto& entry) { return entry.first.starts_with(kTeamSecretPrefix); });
  return env;
}

std::expected<SpawnRuntimeEnv, EnvAssemblyError> assemble_spawn_runtime_env(const Layout& layout,
                                                                            const SpawnEnvRequest& request) {
  // The settled state, not request.managed_llm, feeds both the resolution and the
  // QUORVAL_TEAM_PROVIDER entry below, so the two agree on the provider.
  const auto managed_llm = rt::team_provider::stabilize_managed_llm_for_spawn(
      request.managed_llm, rt::team_provider::read_global_team_provider());

  auto team = workspace::team_shared_env::load_team_env_for_workspace_detailed(layout, request.workspace,
                                                                               request.team_id);
  if (const auto dropped = drop_hook_variables(team.env); !dropped.empty()) {
    // The source entries go together with the variables, otherwise annotate_sources would be given
    // a source for a name that was never resolved.
    for (const std::string& name : dropped)
      team.sources.erase(name);
    log::warn(kLogTarget, "team variables that would hook the agent's loader or interpreter were dropped",
              {{"workspace", text::path_text(request.workspace)},
               {"names", fmt::format("{}", fmt::join(dropped, ","))}});
  }

  auto personal = personal_env_for_spawn(layout);
  if (!personal) return std::unexpected(personal.error());

  const rt::resolved_env::SystemEnvContext system{.actor_id = request.actor_id,
                                                  .display_name = request.actor_display_name,
                                                  .gateway_token = request.gateway_token,
                                                  .gateway_base_url = std::nullopt};
  // The personal map is moved into the resolver and must not be read after this call. The team map
  // is passed already filtered, so this has to stay below drop_hook_variables.
  auto assembled =
      rt::assemble_runtime_env_with_personal(std::move(*personal), team.env, system, managed_llm);
  if (!assembled) {
    return std::unexpected(
        EnvAssemblyError{.kind = EnvAssemblyErrorKind::Resolution, .message = assembled.error().message});
  }
  SpawnRuntimeEnv result{.snapshot = std::move(assembled->snapshot), .extra = {}, .team_id = request.team_id};

  const auto diagnosis = rt::personal_secrets::diagnose_personal_env_store();
  std::optional<std::string> personal_source;
  // With no secrets directory known, personal_source stays empty and the snapshot is annotated
  // with the team sources alone.
  if (!diagnosis.secrets_dir.empty()) {
    personal_source =
        text::path_text(std::filesystem::path(diagnosis.secrets_dir) / "personal-secrets.json.enc");
  }
  result.snapshot.annotate_sources(personal_source, team.sources);

  // Keys the team loader could not supply are added to whatever the snapshot already lists as
  // unresolved, marked with the team scope.
  for (const std::string& key : team.unresolved_keys) {
    result.snapshot.unresolved.push_back(
        {.key = key, .scope = rt::resolved_env::EnvScope::Team, .reason = kNotSuppliedByTeam});
  }

  // In any other state extra stays empty, so the host gets no provider entry.
  if (managed_llm.kind == rt::team_provider::ManagedLlmState::Kind::Enabled) {
    result.extra.insert_or_assign(
        "QUORVAL_TEAM_PROVIDER",
        rt::team_provider::team_provider_env_payload(managed_llm.provider, request.ai_proxy_base_url));
  }
  return result;
}

}  // namespace keshd::runtime::env_assembly
