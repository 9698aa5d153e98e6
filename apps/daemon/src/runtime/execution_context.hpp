#pragma once

// What a runtime start is given about where and with what it runs, and the
// isolation domain that decides which agent host it may share.
//
// These belong to the daemon server's runtime lifecycle, which assembles
// them; they live here because the runtime module, which reads them, cannot
// include the daemon module. The lifecycle's assembler fills them in.

#include <compare>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "quorval/runtime_env/env_map.hpp"
#include "quorval/runtime_env/resolved_env.hpp"
#include "runtime/models/permission_policy.hpp"
#include "workspace/identity.hpp"

namespace keshd::runtime {

// The isolation domain of an agent host: one named domain (a workspace id,
// or a domain the backend names itself, such as "pi-catalog:<hash>"), or a
// team and an actor. Hosts of different domains are never shared. Ordered,
// so it can key a map; text() is a stable form for logs.
class IsolationDomainKey {
 public:
  struct Workspace {
    std::string name;
    auto operator<=>(const Workspace&) const = default;
  };
  struct TeamActor {
    std::string team_id;
    std::string actor_id;
    auto operator<=>(const TeamActor&) const = default;
  };

  // The single named form with an empty name.
  IsolationDomainKey() = default;
  static IsolationDomainKey workspace(std::string name) {
    return IsolationDomainKey(Workspace{std::move(name)});
  }
  static IsolationDomainKey team_actor(std::string team_id, std::string actor_id) {
    return IsolationDomainKey(TeamActor{std::move(team_id), std::move(actor_id)});
  }

  const std::variant<Workspace, TeamActor>& value() const { return value_; }

  // "workspace:<name>" or "team:<team id>/actor:<actor id>".
  std::string text() const {
    if (const auto* named = std::get_if<Workspace>(&value_)) return "workspace:" + named->name;
    const auto& pair = std::get<TeamActor>(value_);
    return "team:" + pair.team_id + "/actor:" + pair.actor_id;
  }

  auto operator<=>(const IsolationDomainKey&) const = default;
  bool operator==(const IsolationDomainKey&) const = default;

 private:
  explicit IsolationDomainKey(std::variant<Workspace, TeamActor> value) : value_(std::move(value)) {}
  std::variant<Workspace, TeamActor> value_;
};

// The environment an agent host of the runtime is started with.
struct SpawnRuntimeEnv {
  quorval::runtime_env::resolved_env::ResolvedEnvSnapshot snapshot;
  std::optional<std::string> team_id;
  // Variables the host gets besides the snapshot's bindings (the managed
  // provider entry while one is active).
  quorval::runtime_env::EnvMap extra;
  // The spawn environment wins over variables of the daemon's own
  // environment of the same name.
  bool force_override = false;
  // Start options set by the assembler from its caller: whether the session
  // defaults to full access, and the permission policy decided for the start.
  bool full_access_default = false;
  std::optional<models::PermissionPolicy> permission;
};

struct ExecutionContext {
  // The working directory of the runtime.
  std::filesystem::path worktree;
  IsolationDomainKey isolation;
  // The workspace the runtime works in; none only for a chat gateway's
  // scratch directory outside every workspace.
  std::optional<workspace::resolver::WorkspaceIdentity> workspace;
  SpawnRuntimeEnv spawn_env;
  // The session approves its own permission requests from the start.
  bool full_access = false;
  // A session that cannot be resumed is an error rather than a new session.
  bool resume_only = false;
  // Copied into the runtime's handle at start.
  bool context_flag = false;
};

}  // namespace keshd::runtime

template <>
struct std::hash<keshd::runtime::IsolationDomainKey> {
  std::size_t operator()(const keshd::runtime::IsolationDomainKey& key) const noexcept {
    return std::hash<std::string>{}(key.text()) ^ key.value().index();
  }
};
