/*
 * Maps workspace ids and folders to registered workspaces, with the cloud rows it learns kept in
 * one cache under mutex_. A lookup by id stores a single row, while a lookup by folder first loads
 * the team's rows and then chooses among the cached roots. Several workspaces may claim one
 * folder, so selection collects claims and accepts only a sole claim or the local agent's sole
 * claim. Default selection tries the agent's own default and then walks the team's rows, read
 * directly from the backend. No lock is held across a co_await, so a generation counter tells
 * whether a team listing was overtaken by an invalidate.
 */
#include "workspace/resolver.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/log.hpp"
#include "core/text.hpp"
#include "workspace/path_rules.hpp"
#include "workspace/paths.hpp"

namespace keshd::workspace::resolver {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "keshd::config::workspace_resolver";

// Resolves links and relative parts on disk, which works only for an existing path. Callers
// therefore also read an empty result as "not on disk", and the error_code overload keeps a
// missing folder from throwing.
std::optional<Path> canonicalize(const Path& path) {
  std::error_code error;
  Path out = fs::canonical(path, error);
  if (error) return std::nullopt;
  return out;
}

std::string trimmed_root(const ResolvedWorkspace& workspace) {
  return std::string(text::trim(workspace.root.native()));
}

// A blank team counts as none, but a non-blank one is returned untrimmed.
std::optional<std::string> non_blank_team(const std::optional<std::string>& team) {
  if (!team || text::is_blank(*team)) return std::nullopt;
  return team;
}

// A text in double quotes with quotes and backslashes escaped.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The first row in the cloud's order that is usable as a default: a path,
// not archived, no folder shared with other rows, linkable and on disk.
std::optional<WorkspaceIdentity> first_usable_row(const Layout& layout, std::span<const WorkspaceRow> rows,
                                                  const std::optional<std::string>& local_agent);

}  // namespace

// ---- records -------------------------------------------------------------------

ResolvedWorkspace ResolvedWorkspace::from_row(Path root, const WorkspaceRow& row) {
  ResolvedWorkspace workspace;
  workspace.root = std::move(root);
  // An empty team becomes no team, and team_matches lets a workspace without a team match
  // whichever team is asked for.
  if (!row.team_id.empty()) workspace.team_id = row.team_id;
  if (row.agent_id && !text::is_blank(*row.agent_id)) workspace.agent_id = row.agent_id;
  workspace.archived = row.archived;
  return workspace;
}

std::string ResolveError::message() const {
  // There is no default label, so a Kind added without a case here falls through to the plain text
  // after the switch.
  switch (kind_) {
    case Kind::NotFound:
      return "workspace " + text_ + " not found";
    case Kind::PathMissing:
      return "workspace " + text_ + " has no path";
    case Kind::Backend:
      return "backend error: " + text_;
  }
  return text_;
}

std::string ResolveError::debug_string() const {
  switch (kind_) {
    case Kind::NotFound:
      return "NotFound(" + quoted(text_) + ")";
    case Kind::PathMissing:
      return "PathMissing(" + quoted(text_) + ")";
    case Kind::Backend:
      return "Backend(" + quoted(text_) + ")";
  }
  return quoted(text_);
}

// ---- building blocks ---------------------------------------------------------

bool team_matches(const ResolvedWorkspace& workspace, const std::optional<std::string>& team) {
  return !team || !workspace.team_id || *workspace.team_id == *team;
}

// Ordinary subfolders do not count: with root /r, both /r and /r/.worktrees/x are owned, but
// /r/src is not. The caller must pass both paths in the same form, canonical or as given, because
// nothing is resolved here.
bool owns_worktree(const Path& root, const Path& path) {
  return keshd::workspace::path_rules::equal(path, root) ||
         keshd::workspace::path_rules::starts_with(path, root / ".worktrees");
}

std::optional<WorkspaceIdentity> workspace_identity(const std::string& workspace_id,
                                                    const ResolvedWorkspace& workspace) {
  const std::string root = trimmed_root(workspace);
  const auto resolved = canonicalize(root);
  if (!resolved) return std::nullopt;
  std::error_code error;
  if (!fs::is_directory(*resolved, error)) return std::nullopt;
  // The identity carries the trimmed registered text as its root. The canonical form serves only
  // to prove that the folder exists and is a directory.
  return WorkspaceIdentity{workspace_id, root, workspace.team_id};
}

// Groups the usable rows twice, by trimmed text and by canonical path, and judges each group
// separately. Text grouping also catches folders that are not on disk; canonical grouping catches
// different spellings and links to one folder. Losing in either grouping is enough to be reported.
// For example, if w1 of agent a and w2 of agent b both name /p and the local agent is a, only w2
// is returned; with no local agent, both are.
std::set<std::string> conflicting_workspace_ids(std::span<const WorkspaceRow> rows,
                                                const std::optional<std::string>& local_agent) {
  using Group = std::vector<Claim<std::string>>;
  std::map<std::string, Group> by_text;
  std::map<std::string, Group> by_canonical;
  const auto add = [](Group& group, const WorkspaceRow& row) {
    // A row id that occurs twice for one folder counts once, so a repeated row does not conflict
    // with itself.
    const bool listed =
        std::any_of(group.begin(), group.end(), [&](const auto& c) { return c.candidate == row.id; });
    if (!listed) group.push_back({row.agent_id, row.id});
  };
  for (const WorkspaceRow& row : rows) {
    if (row.archived || !row.path || text::is_blank(*row.path)) continue;
    const std::string trimmed(text::trim(*row.path));
    add(by_text[trimmed], row);
    if (const auto resolved = canonicalize(trimmed)) add(by_canonical[resolved->native()], row);
  }

  std::set<std::string> conflicting;
  for (const auto* grouping : {&by_text, &by_canonical}) {
    for (const auto& [folder, claims] : *grouping) {
      if (claims.size() < 2) continue;
      std::optional<std::string> winner;
      if (local_agent) {
        const auto mine = std::count_if(claims.begin(), claims.end(),
                                        [&](const auto& c) { return c.agent == local_agent; });
        // Two or more claims by the local agent are as ambiguous as none. The winner then stays
        // empty, compares unequal to each candidate below, and the whole group is reported.
        if (mine == 1) {
          winner = std::find_if(claims.begin(), claims.end(), [&](const auto& c) {
                     return c.agent == local_agent;
                   })->candidate;
        }
      }
      for (const auto& claim : claims)
        if (claim.candidate != winner) conflicting.insert(claim.candidate);
    }
  }
  return conflicting;
}

// Expects an already canonical path. Claims are grouped by canonical root first, so that
// differently spelled roots of one folder compete with each other before depth is compared. The
// map's iteration order does not matter, since a claim wins by being unique and not by coming
// first.
std::optional<WorkspaceIdentity> select_workspace_identity(const WorkspaceMap& workspaces,
                                                           const Path& canonical_path,
                                                           const std::optional<std::string>& team,
                                                           const std::optional<std::string>& local_agent) {
  std::map<std::string, std::vector<Claim<WorkspaceIdentity>>> groups;
  for (const auto& [id, workspace] : workspaces) {
    if (workspace.archived || !team_matches(workspace, team)) continue;
    const auto root = canonicalize(trimmed_root(workspace));
    if (!root) continue;
    auto identity = workspace_identity(id, workspace);
    if (!identity) continue;
    groups[root->native()].push_back({workspace.agent_id, std::move(*identity)});
  }

  std::optional<WorkspaceIdentity> best;
  std::size_t best_depth = 0;
  for (const auto& [root, claims] : groups) {
    if (!owns_worktree(root, canonical_path)) continue;
    auto winner = pick_unique_claim(claims, local_agent);
    // An ambiguous group is passed over rather than ending the search, so a shallower root that
    // also owns the path can still win.
    if (!winner) continue;
    const std::size_t depth = keshd::workspace::path_rules::depth(root);
    // Nested registrations make depth matter: if /r and /r/.worktrees/x are both registered, the
    // path /r/.worktrees/x is owned by both and the second, deeper root is chosen.
    if (!best || depth > best_depth) {
      best = std::move(winner);
      best_depth = depth;
    }
  }
  return best;
}

// Nothing can be canonicalized here, so roots are compared as trimmed text and worktrees are not
// considered: a missing /r/.worktrees/x does not resolve to /r. An empty claim list yields none.
std::optional<WorkspaceIdentity> select_missing_workspace_identity(
    const WorkspaceMap& workspaces, const Path& path, const std::optional<std::string>& team,
    const std::optional<std::string>& local_agent) {
  std::vector<Claim<WorkspaceIdentity>> claims;
  for (const auto& [id, workspace] : workspaces) {
    if (workspace.archived || !team_matches(workspace, team)) continue;
    const std::string root = trimmed_root(workspace);
    if (!keshd::workspace::path_rules::equal(root, path)) continue;
    claims.push_back({workspace.agent_id, WorkspaceIdentity{id, root, workspace.team_id}});
  }
  return pick_unique_claim(claims, local_agent);
}

namespace {

std::optional<WorkspaceIdentity> first_usable_row(const Layout& layout, std::span<const WorkspaceRow> rows,
                                                  const std::optional<std::string>& local_agent) {
  // Conflicts are computed over the full list before the walk, because a row can clash with one
  // that comes later.
  const auto conflicting = conflicting_workspace_ids(rows, local_agent);
  for (const WorkspaceRow& row : rows) {
    if (!row.path || text::is_blank(*row.path) || row.archived || conflicting.contains(row.id)) continue;
    const std::string trimmed(text::trim(*row.path));
    if (!keshd::workspace::paths::is_linkable_workspace_path(layout, trimmed)) continue;
    // A row whose folder is missing or is not a directory gives no identity, and the loop moves on
    // to the next row.
    if (auto identity = workspace_identity(row.id, ResolvedWorkspace::from_row(trimmed, row)))
      return identity;
  }
  return std::nullopt;
}

}  // namespace

// ---- the resolver --------------------------------------------------------------

WorkspaceResolver::WorkspaceResolver(const Layout& layout, std::shared_ptr<backend::Backend> backend)
    : layout_(layout), backend_(std::move(backend)) {}

std::optional<std::string> WorkspaceResolver::local_agent() const {
  const std::string actor = backend_->actor_id();
  // The view points into actor, so the result has to be copied into a new string before returning.
  const std::string_view trimmed = text::trim(actor);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

boost::asio::awaitable<std::expected<ResolvedWorkspace, ResolveError>> WorkspaceResolver::resolve(
    std::string workspace_id) {
  {
    // The block ends the lock before the co_await below: the coroutine may resume on another
    // thread, and a shared_mutex must be released by the thread that locked it. A cached archived
    // workspace is returned like any other.
    std::shared_lock lock(mutex_);
    if (auto it = cache_.workspaces.find(workspace_id); it != cache_.workspaces.end()) co_return it->second;
  }

  const std::vector<std::string> ids{workspace_id};
  auto rows = co_await backend_->get_workspaces_by_ids(ids);
  if (!rows) co_return std::unexpected(ResolveError::backend(rows.error().message()));

  // The row is searched by id instead of taking the first one, so an answer that lacks the
  // requested id ends as NotFound.
  auto row =
      std::find_if(rows->begin(), rows->end(), [&](const WorkspaceRow& r) { return r.id == workspace_id; });
  if (row == rows->end()) co_return std::unexpected(ResolveError::not_found(workspace_id));
  if (!row->path || row->path->empty()) co_return std::unexpected(ResolveError::path_missing(workspace_id));

  ResolvedWorkspace workspace = ResolvedWorkspace::from_row(*row->path, *row);
  {
    std::unique_lock lock(mutex_);
    cache_.workspaces.insert_or_assign(workspace_id, workspace);
  }
  co_return workspace;
}

// The generation check and the writes share one exclusive lock, so an invalidate cannot slip in
// between them.
bool WorkspaceResolver::publish_team_rows(const std::string& team, std::uint64_t generation,
                                          std::span<const WorkspaceRow> rows) {
  std::unique_lock lock(mutex_);
  if (cache_.generation != generation) return false;
  for (const WorkspaceRow& row : rows) {
    // Erasing first means that a row whose path is now absent or blank also drops the entry cached
    // for it earlier.
    cache_.workspaces.erase(row.id);
    if (!row.path) continue;
    const std::string_view trimmed = text::trim(*row.path);
    if (trimmed.empty()) continue;
    cache_.workspaces.insert_or_assign(row.id, ResolvedWorkspace::from_row(std::string(trimmed), row));
  }
  // Reached for an empty listing too, so a team without workspaces is not listed again until the
  // next invalidate.
  cache_.loaded_teams.insert(team);
  return true;
}

std::optional<WorkspaceIdentity> WorkspaceResolver::identity_from_cache(
    const Path& path, const std::optional<std::string>& team) const {
  std::shared_lock lock(mutex_);
  const auto agent = local_agent();
  // An existing folder can match through links and worktrees, any other only by its text. The
  // shared lock covers the whole selection because the map is read in place; local_agent takes no
  // lock itself, so calling it here is fine.
  if (const auto resolved = canonicalize(path)) {
    return select_workspace_identity(cache_.workspaces, *resolved, team, agent);
  }
  return select_missing_workspace_identity(cache_.workspaces, path, team, agent);
}

boost::asio::awaitable<std::expected<std::optional<WorkspaceIdentity>, ResolveError>>
WorkspaceResolver::resolve_identity_for_path(Path path, std::optional<std::string> team) {
  if (non_blank_team(team)) {
    // Rows listed before an invalidate are dropped and listed again, so a
    // team is never marked loaded from rows older than the last invalidate.
    for (;;) {
      std::uint64_t generation = 0;
      {
        // Generation and loaded flag are read under one lock so that they belong together. If
        // generation 4 is read and an invalidate makes it 5 during the listing, publishing is
        // refused and the next round lists again under 5.
        std::shared_lock lock(mutex_);
        generation = cache_.generation;
        if (cache_.loaded_teams.contains(*team)) break;
      }
      auto rows = co_await backend_->get_workspaces_by_team(*team);
      // An error leaves the team unmarked, so the next call tries the listing again.
      if (!rows) co_return std::unexpected(ResolveError::backend(rows.error().message()));
      if (publish_team_rows(*team, generation, *rows)) break;
    }
  }
  co_return identity_from_cache(path, team);
}

boost::asio::awaitable<std::optional<std::string>> WorkspaceResolver::id_for_path(Path path) {
  // The lock may span the body because nothing is awaited in it. The comparison is purely textual:
  // a root /w/a does not match /w/a/.
  std::shared_lock lock(mutex_);
  for (const auto& [id, workspace] : cache_.workspaces) {
    if (!workspace.archived && workspace.root.native() == path.native()) co_return id;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::string> WorkspaceResolver::describe_unresolved_path(
    Path path, std::optional<std::string> team) {
  std::vector<std::string> labels;
  {
    std::shared_lock lock(mutex_);
    const auto agent = local_agent();
    const auto resolved_path = canonicalize(path);
    for (const auto& [id, workspace] : cache_.workspaces) {
      if (workspace.archived || !team_matches(workspace, team)) continue;
      const std::string root = trimmed_root(workspace);
      const auto resolved_root = canonicalize(root);
      // Applies the same ownership test as root_owns_path, but resolves the queried path only once
      // for all the workspaces.
      const bool claims = resolved_root && resolved_path ? owns_worktree(*resolved_root, *resolved_path)
                                                         : keshd::workspace::path_rules::equal(root, path);
      if (!claims) continue;
      if (!workspace.agent_id) {
        labels.push_back(id);
      } else if (workspace.agent_id == agent) {
        labels.push_back(id + " (this agent)");
      } else {
        labels.push_back(id + " (agent " + *workspace.agent_id + ")");
      }
    }
  }
  if (labels.size() < 2) co_return "no registered workspace owns " + path.string();
  // The cache is an unordered map, so sorting keeps the message the same from call to call.
  std::sort(labels.begin(), labels.end());
  std::string joined;
  for (const auto& label : labels)
    joined += (joined.empty() ? "" : ", ") + label;
  co_return path.string() + " is claimed by several workspaces (" + joined +
      "); archive or remove the duplicates";
}

boost::asio::awaitable<std::optional<WorkspaceIdentity>> WorkspaceResolver::resolve_default_workspace(
    std::string agent_id, std::optional<std::string> team) {
  if (auto identity = co_await agent_default_identity(std::move(agent_id))) co_return identity;
  co_return co_await first_on_disk_workspace(std::move(team));
}

boost::asio::awaitable<std::optional<WorkspaceIdentity>> WorkspaceResolver::agent_default_identity(
    std::string agent_id) {
  auto defaults = co_await backend_->get_agent_defaults(agent_id);
  // A backend error and an agent without a default are treated alike, and the caller goes on to
  // the team's rows. Only a named default that fails to resolve is logged.
  if (!defaults || !defaults->default_workspace_id) co_return std::nullopt;
  const std::string workspace_id = *defaults->default_workspace_id;
  auto workspace = co_await resolve(workspace_id);
  if (!workspace) {
    log::warn(
        kLogTarget,
        "agent default workspace could not be resolved; falling back to team's first on-disk workspace: " +
            workspace.error().message(),
        {{"workspace_id", workspace_id}});
    co_return std::nullopt;
  }
  co_return workspace_identity(workspace_id, *workspace);
}

boost::asio::awaitable<std::optional<WorkspaceIdentity>> WorkspaceResolver::first_on_disk_workspace(
    std::optional<std::string> team) {
  if (!non_blank_team(team)) co_return std::nullopt;
  // Reads the rows afresh and neither consults nor fills the cache. A backend error becomes "no
  // workspace", which lets the default lookup complete without an error type.
  auto rows = co_await backend_->get_workspaces_by_team(*team);
  if (!rows) co_return std::nullopt;
  co_return first_usable_row(layout_, *rows, local_agent());
}

boost::asio::awaitable<void> WorkspaceResolver::invalidate() {
  std::unique_lock lock(mutex_);
  cache_.workspaces.clear();
  cache_.loaded_teams.clear();
  // Must change under the same lock as the clearing; otherwise a team listing begun earlier could
  // still be published as current.
  ++cache_.generation;
  co_return;
}

bool WorkspaceResolver::root_owns_path(const Path& root, const Path& path) {
  const auto resolved_root = canonicalize(root);
  const auto resolved_path = canonicalize(path);
  if (resolved_root && resolved_path) return owns_worktree(*resolved_root, *resolved_path);
  return keshd::workspace::path_rules::equal(root, path);
}

// The resolver is held by reference across the suspension, so it must outlive the returned
// awaitable.
boost::asio::awaitable<std::optional<std::string>> resolve_default_workspace_path(
    WorkspaceResolver& resolver, std::string agent_id, std::optional<std::string> team) {
  auto identity = co_await resolver.resolve_default_workspace(std::move(agent_id), std::move(team));
  if (!identity) co_return std::nullopt;
  co_return text::path_text(identity->root);
}

}  // namespace keshd::workspace::resolver
