#pragma once

// WorkspaceResolver: from a workspace id or a folder (a workspace root or one
// of its worktrees under ".worktrees") to the team's cloud-registered
// workspace, why a folder belongs to none, and which workspace is an agent's
// default. The cloud is the source of truth; what the resolver has read stays
// in an in-memory cache until `invalidate`. It never writes to the cloud and
// touches the disk only to canonicalize paths and test that folders exist.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/backend.hpp"
#include "core/layout.hpp"
#include "workspace/identity.hpp"

namespace keshd::workspace::resolver {

using Path = std::filesystem::path;
using backend::records::WorkspaceRow;

// A workspace as the resolver knows it; copies are handed out.
struct ResolvedWorkspace {
  Path root;
  std::optional<std::string> team_id;   // the row's team when not empty
  std::optional<std::string> agent_id;  // the registering agent when not blank, untrimmed
  bool archived = false;

  static ResolvedWorkspace from_row(Path root, const WorkspaceRow& row);
  bool operator==(const ResolvedWorkspace&) const = default;
};

class ResolveError {
 public:
  enum class Kind { NotFound, PathMissing, Backend };

  static ResolveError not_found(std::string workspace_id) {
    return {Kind::NotFound, std::move(workspace_id)};
  }
  static ResolveError path_missing(std::string workspace_id) {
    return {Kind::PathMissing, std::move(workspace_id)};
  }
  static ResolveError backend(std::string message) { return {Kind::Backend, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "workspace {} not found", "workspace {} has no path", "backend error: {}".
  std::string message() const;
  // NotFound("w1"), PathMissing("w1"), Backend("...").
  std::string debug_string() const;

  bool operator==(const ResolveError&) const = default;

 private:
  ResolveError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

using WorkspaceMap = std::unordered_map<std::string, ResolvedWorkspace>;

struct WorkspaceCache {
  WorkspaceMap workspaces;                       // every workspace learned, archived ones too
  std::unordered_set<std::string> loaded_teams;  // teams whose full row list is stored
  std::uint64_t generation = 0;                  // moves on at each invalidate
};

// The agent that registered a workspace, and what that workspace would yield.
template <class T>
struct Claim {
  std::optional<std::string> agent;
  T candidate;
};

// ---- building blocks ---------------------------------------------------------

// True without a team, for a workspace without a team, or for equal ids.
bool team_matches(const ResolvedWorkspace& workspace, const std::optional<std::string>& team);

// True for the root itself and everything under <root>/.worktrees.
bool owns_worktree(const Path& root, const Path& path);

// The identity when the trimmed root is an existing directory.
std::optional<WorkspaceIdentity> workspace_identity(const std::string& workspace_id,
                                                    const ResolvedWorkspace& workspace);

// The only claim; else the only claim of the local agent; else none.
template <class T>
std::optional<T> pick_unique_claim(const std::vector<Claim<T>>& claims,
                                   const std::optional<std::string>& local_agent) {
  if (claims.size() == 1) return claims.front().candidate;
  if (!local_agent) return std::nullopt;
  const Claim<T>* mine = nullptr;
  for (const Claim<T>& claim : claims) {
    if (claim.agent != local_agent) continue;
    if (mine != nullptr) return std::nullopt;
    mine = &claim;
  }
  if (mine == nullptr) return std::nullopt;
  return mine->candidate;
}

// Rows that share a folder (by trimmed text or canonical path) with other
// rows and are not the local agent's unique claim on it.
std::set<std::string> conflicting_workspace_ids(std::span<const WorkspaceRow> rows,
                                                const std::optional<std::string>& local_agent);

// The identity of the deepest registered root that owns an existing folder.
std::optional<WorkspaceIdentity> select_workspace_identity(const WorkspaceMap& workspaces,
                                                           const Path& canonical_path,
                                                           const std::optional<std::string>& team,
                                                           const std::optional<std::string>& local_agent);

// For a folder that does not exist: a workspace whose trimmed root equals it.
std::optional<WorkspaceIdentity> select_missing_workspace_identity(
    const WorkspaceMap& workspaces, const Path& path, const std::optional<std::string>& team,
    const std::optional<std::string>& local_agent);

// ---- the resolver --------------------------------------------------------------

class WorkspaceResolver {
 public:
  // The layout's daemon home is never a default workspace.
  WorkspaceResolver(const Layout& layout, std::shared_ptr<backend::Backend> backend);

  // The backend's actor id, trimmed; none when blank.
  std::optional<std::string> local_agent() const;

  // The workspace of an id, from the cache or from the cloud (then cached).
  boost::asio::awaitable<std::expected<ResolvedWorkspace, ResolveError>> resolve(std::string workspace_id);

  // The workspace that owns a folder; none is a success. With a non-blank
  // team, that team's rows are loaded once per generation first.
  boost::asio::awaitable<std::expected<std::optional<WorkspaceIdentity>, ResolveError>>
  resolve_identity_for_path(Path path, std::optional<std::string> team);

  // A cached, non-archived workspace whose root is byte-for-byte `path`.
  boost::asio::awaitable<std::optional<std::string>> id_for_path(Path path);

  // The message shown when a folder resolves to no workspace.
  boost::asio::awaitable<std::string> describe_unresolved_path(Path path, std::optional<std::string> team);

  // The agent's default workspace when it resolves to an existing folder,
  // else the team's first usable on-disk workspace. Never fails.
  boost::asio::awaitable<std::optional<WorkspaceIdentity>> resolve_default_workspace(
      std::string agent_id, std::optional<std::string> team);

  // Forgets everything cached and moves the generation on.
  boost::asio::awaitable<void> invalidate();

  // Whether `root` owns `path` (canonical paths, worktrees included), or,
  // when either cannot be canonicalized, whether they are equal as given.
  static bool root_owns_path(const Path& root, const Path& path);

  // Stores a team's rows when no invalidate came since generation
  // `generation` was read; false (nothing stored) otherwise.
  bool publish_team_rows(const std::string& team, std::uint64_t generation,
                         std::span<const WorkspaceRow> rows);
  // Selects the identity of a folder from the cache.
  std::optional<WorkspaceIdentity> identity_from_cache(const Path& path,
                                                       const std::optional<std::string>& team) const;

 private:
  // The agent's default workspace when the cloud names one on disk.
  boost::asio::awaitable<std::optional<WorkspaceIdentity>> agent_default_identity(std::string agent_id);
  // The team's first usable on-disk workspace in the cloud's order.
  boost::asio::awaitable<std::optional<WorkspaceIdentity>> first_on_disk_workspace(
      std::optional<std::string> team);

  Layout layout_;
  std::shared_ptr<backend::Backend> backend_;
  // Held only for in-memory work, never across a cloud call, so readers and
  // writers of different tasks never wait long.
  mutable std::shared_mutex mutex_;
  WorkspaceCache cache_;
};

// The root of the default workspace as text (bytes that are not UTF-8
// replaced); none when there is no default.
boost::asio::awaitable<std::optional<std::string>> resolve_default_workspace_path(
    WorkspaceResolver& resolver, std::string agent_id, std::optional<std::string> team);

}  // namespace keshd::workspace::resolver
