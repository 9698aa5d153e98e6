/*
 * Turns a request into an execution context in a fixed order: find the workspace identity, choose
 * the working directory, check that it belongs to that identity, pick the team, then build the
 * spawn environment. The first failure ends the run with its text, so no environment is built for
 * a rejected directory. Prewarm skips the identity and directory steps and shares only the
 * environment builder. The coroutines read members after suspending, so the assembler must outlive
 * every operation it has started.
 */
#include "daemon/runtime_env/assembler.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/text.hpp"
#include "daemon/runtime_env/directory_rules.hpp"
#include "runtime/device_mcp_layer.hpp"
#include "runtime/env_assembly/assemble.hpp"

// GCC 12 inlines Asio's frame allocation into these coroutines and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::runtime_env {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using workspace::resolver::ResolvedWorkspace;
using workspace::resolver::ResolveError;

constexpr std::string_view kResolutionFailed = "workspace identity resolution failed: ";

// The text when it is given (not blank), untrimmed.
std::optional<std::string> given(const std::optional<std::string>& value) {
  if (!value || text::is_blank(*value)) return std::nullopt;
  return value;
}

// Unlike `given`, this cuts the surrounding blanks, so " t1 " becomes "t1".
std::optional<std::string> trimmed_team(const std::optional<std::string>& team) {
  if (!team || text::is_blank(*team)) return std::nullopt;
  return std::string(text::trim(*team));
}

std::string resolution_failed(const ResolveError& error) {
  return std::string(kResolutionFailed) + error.message();
}

}  // namespace

AssemblerSettings settings_from_config(const config::DaemonConfig& config) {
  return AssemblerSettings{
      .actor_id = config.actor.id, .actor_name = config.actor.name, .team_id = config.active_team};
}

ExecutionContextAssembler::ExecutionContextAssembler(Layout layout, AssemblerSettings settings,
                                                     std::shared_ptr<WorkspaceResolver> resolver,
                                                     std::shared_ptr<ManagedLlmSource> managed_llm)
    : layout_(std::move(layout)),
      settings_(std::move(settings)),
      resolver_(std::move(resolver)),
      managed_llm_(std::move(managed_llm)) {}

std::optional<std::string> ExecutionContextAssembler::configured_team_id() const {
  return trimmed_team(settings_.team_id);
}

// The request is held by reference across suspensions, so the caller must keep it alive until the
// result is in; `assemble` does so by owning it as a by-value parameter.
awaitable<std::expected<WorkspaceIdentity, std::string>> ExecutionContextAssembler::find_identity(
    const AssembleRequest& request) {
  // A named id settles the matter: if it cannot be resolved the call fails, and the path rules and
  // the default workspace are not tried.
  if (const auto workspace_id = given(request.workspace_id)) {
    std::expected<ResolvedWorkspace, ResolveError> resolved = co_await resolver_->resolve(*workspace_id);
    if (!resolved) co_return std::unexpected(resolution_failed(resolved.error()));
    std::optional<WorkspaceIdentity> identity =
        workspace::resolver::workspace_identity(*workspace_id, *resolved);
    // The lookup can succeed and still give no identity, when the root it found is not a folder on
    // this machine; the message then shows that root.
    if (!identity) {
      co_return std::unexpected(
          fmt::format("{}workspace {} points at {}, which is not a folder on this machine", kResolutionFailed,
                      *workspace_id, text::path_text(resolved->root)));
    }
    co_return std::move(*identity);
  }

  // A parent root, else the working directory: the workspace owning the path.
  const std::optional<std::string> parent_root = given(request.parent_root);
  const bool has_working_dir = !text::is_blank(request.working_dir);
  if (parent_root || has_working_dir) {
    // The parent root wins when both are given. The working directory is not lost:
    // `check_working_dir` later tests it against the workspace found here, so a parent root in one
    // workspace and a working directory owned by another is refused.
    const fs::path path = parent_root ? fs::path(*parent_root) : fs::path(request.working_dir);
    const std::optional<std::string> team = configured_team_id();
    auto owned = co_await resolver_->resolve_identity_for_path(path, team);
    if (!owned) co_return std::unexpected(resolution_failed(owned.error()));
    // There are two layers to unwrap: the outer one tells whether the lookup worked, the inner one
    // whether a workspace owns the path.
    if (*owned) co_return std::move(**owned);
    // An unowned path ends in an error instead of falling back to the default workspace; this
    // second resolver call only supplies the explanation.
    const std::string why = co_await resolver_->describe_unresolved_path(path, team);
    const std::string_view which = parent_root ? "parent root" : "working directory";
    co_return std::unexpected(fmt::format("workspace identity resolution failed for {}: {}", which, why));
  }

  // Reached only when the workspace id, the parent root and the working directory are all absent
  // or blank.
  std::optional<WorkspaceIdentity> fallback =
      co_await resolver_->resolve_default_workspace(settings_.actor_id, configured_team_id());
  if (!fallback)
    co_return std::unexpected(
        std::string("no working directory: configure a default workspace in Daemon > Workspace settings"));
  co_return std::move(*fallback);
}

// Resolves the directory on its own and compares the outcome with the identity already chosen.
// Both reference parameters must stay alive until this finishes.
awaitable<std::expected<void, std::string>> ExecutionContextAssembler::check_working_dir(
    const AssembleRequest& request, const WorkspaceIdentity& identity, const fs::path& working_dir) {
  // Only a workspace the caller named gets the two exceptions below; one derived from a path or
  // taken by default must match by id.
  const bool named = given(request.workspace_id).has_value();
  auto mapped = co_await resolver_->resolve_identity_for_path(working_dir, identity.team_id);
  if (!mapped) co_return std::unexpected(resolution_failed(mapped.error()));
  const std::string shown = text::path_text(working_dir);
  if (!*mapped) {
    // A folder inside the named workspace's tree that no row claims itself.
    if (named && WorkspaceResolver::root_owns_path(identity.root, working_dir))
      co_return std::expected<void, std::string>{};
    co_return std::unexpected(fmt::format("working directory {} does not belong to resolved workspace {}",
                                          shown, identity.workspace_id));
  }
  const WorkspaceIdentity& other = **mapped;
  // Ids are compared before folders, so the usual match needs no canonical path lookup.
  if (other.workspace_id == identity.workspace_id) co_return std::expected<void, std::string>{};
  // Two rows registered for one folder: the named one is taken at its word.
  if (named && same_directory(other.root, identity.root)) co_return std::expected<void, std::string>{};
  co_return std::unexpected(
      fmt::format("working directory {} resolves to workspace {}, not hinted workspace {}", shown,
                  other.workspace_id, identity.workspace_id));
}

// Managed state and the AI proxy base need both a source and a team, while the gateway token needs
// only a source. With a source but no team, the token is still requested and the other two stay
// empty.
awaitable<std::expected<SpawnRuntimeEnv, std::string>> ExecutionContextAssembler::spawn_env_for(
    fs::path root, std::optional<std::string> team) {
  ManagedLlmState managed;
  std::optional<std::string> gateway_token;
  std::optional<std::string> ai_proxy_base;
  if (managed_llm_ && team) managed = co_await managed_llm_->resolve(*team);
  // Runs on every call, with or without a team or managed source, and before the assembly that
  // uses the same layout.
  runtime::ensure_device_mcp_layer(layout_);
  if (managed_llm_) {
    gateway_token = managed_llm_->gateway_token();
    if (team) ai_proxy_base = managed_llm_->ai_proxy_base(*team);
  }

  const runtime::env_assembly::SpawnEnvRequest request{.workspace = std::move(root),
                                                       .team_id = team,
                                                       .actor_id = settings_.actor_id,
                                                       .actor_display_name = settings_.actor_name,
                                                       .managed_llm = std::move(managed),
                                                       .gateway_token = std::move(gateway_token),
                                                       .ai_proxy_base_url = std::move(ai_proxy_base)};
  auto assembled = runtime::env_assembly::assemble_spawn_runtime_env(layout_, request);
  if (!assembled) co_return std::unexpected(std::move(assembled.error().message));
  // Full access and permission keep their defaults here, since they belong to a request;
  // `assemble` fills them in afterwards, and prewarm leaves them as they are.
  SpawnRuntimeEnv env;
  env.snapshot = std::move(assembled->snapshot);
  env.extra = std::move(assembled->extra);
  env.team_id = std::move(assembled->team_id);
  co_return env;
}

awaitable<ContextResult> ExecutionContextAssembler::assemble(AssembleRequest request) {
  auto identity = co_await find_identity(request);
  if (!identity) co_return std::unexpected(std::move(identity.error()));

  // A blank directory means the workspace root, and that root goes through the same check as a
  // directory the caller chose.
  const fs::path working_dir =
      text::is_blank(request.working_dir) ? identity->root : fs::path(request.working_dir);
  auto checked = co_await check_working_dir(request, *identity, working_dir);
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  // The workspace's own team comes before the configured one: a row with team "t2" gives "t2" even
  // when "t1" is configured, and a blank row team gives "t1".
  std::optional<std::string> team = trimmed_team(identity->team_id);
  if (!team) team = configured_team_id();
  // The root is copied, not moved, because the whole identity is still needed for the context
  // below.
  auto env = co_await spawn_env_for(identity->root, std::move(team));
  if (!env) co_return std::unexpected("assemble_runtime_env failed: " + env.error());
  env->full_access_default = request.full_access_default;
  env->permission = request.permission;

  ExecutionContext context;
  context.worktree = working_dir;
  // The isolation key must be made before the next line moves the identity away, which would leave
  // the workspace id unspecified.
  context.isolation = runtime::IsolationDomainKey::workspace(identity->workspace_id);
  context.workspace = std::move(*identity);
  context.spawn_env = std::move(*env);
  co_return context;
}

awaitable<ContextResult> ExecutionContextAssembler::assemble(std::string working_dir,
                                                             std::optional<std::string> workspace_id) {
  AssembleRequest request{.parent_root = std::nullopt,
                          .workspace_id = std::move(workspace_id),
                          .working_dir = std::move(working_dir),
                          .full_access_default = false,
                          .permission = std::nullopt};
  co_return co_await assemble(std::move(request));
}

awaitable<std::optional<std::string>> ExecutionContextAssembler::resolve_workspace_team_id(
    std::string workspace_id) {
  if (workspace_id.empty()) co_return configured_team_id();
  // A failed lookup is treated like a row without a team: the error is dropped and the configured
  // team is used.
  std::expected<ResolvedWorkspace, ResolveError> resolved = co_await resolver_->resolve(workspace_id);
  if (resolved && resolved->team_id && !text::is_blank(*resolved->team_id)) co_return resolved->team_id;
  co_return configured_team_id();
}

awaitable<std::expected<SpawnRuntimeEnv, std::string>>
ExecutionContextAssembler::assemble_spawn_runtime_env_for_worktree(std::string worktree,
                                                                   std::string workspace_id) {
  std::optional<std::string> team = co_await resolve_workspace_team_id(std::move(workspace_id));
  // The worktree itself serves as the workspace root, without asking which workspace owns it.
  co_return co_await spawn_env_for(fs::path(worktree), std::move(team));
}

}  // namespace keshd::daemon::runtime_env

#pragma GCC diagnostic pop
