#pragma once

// GET /v1/agent/default-workspace: which folder is the default workspace of
// this daemon's agent. The handler takes what the HTTP API hands every
// handler (the caller's granted scopes and the optional cloud backend of the
// shared state) and answers the JSON body, or the refusal of a caller
// without the "workspace:read" scope. The scheduled jobs call it in-process.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"
#include "core/layout.hpp"

namespace keshd::http::workspaces {

inline constexpr std::string_view kDefaultWorkspaceRoute = "/v1/agent/default-workspace";
inline constexpr std::string_view kWorkspaceReadScope = "workspace:read";

struct DefaultWorkspaceResponse {
  std::optional<std::string> path;  // the registered root, trimmed; null when there is none

  // {"path":"..."} or {"path":null}: exactly this one key.
  std::string to_json() const;
  bool operator==(const DefaultWorkspaceResponse&) const = default;
};

// The refusal of a caller that lacks a scope: status 403, code "forbidden".
struct MissingScope {
  std::string scope;

  static constexpr int kStatus = 403;
  static constexpr std::string_view kCode = "forbidden";
  // "missing required scope: workspace:read"
  std::string detail() const;
  bool operator==(const MissingScope&) const = default;
};

// Succeeds when the granted scopes hold `scope` exactly, byte for byte.
std::expected<void, MissingScope> require_scope(std::span<const std::string> granted, std::string_view scope);

// The answer of the route: the agent's default workspace when the cloud names
// one on disk, else the team's first usable on-disk workspace, else null.
// Every failure but the scope check ends in a null path. Each call builds a
// resolver of its own, so nothing is cached between requests. The layout is
// taken by value: the coroutine may outlive the caller's copy.
boost::asio::awaitable<std::expected<DefaultWorkspaceResponse, MissingScope>> get_default_workspace(
    Layout layout, std::vector<std::string> granted_scopes, std::shared_ptr<backend::Backend> backend);

}  // namespace keshd::http::workspaces
