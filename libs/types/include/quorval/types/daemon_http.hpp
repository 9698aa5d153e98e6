#pragma once

// The JSON records the desktop program exchanges with the daemon's loopback
// HTTP API. Key names, their case (snake_case for tokens and workspaces,
// camelCase for setup and team calls), types and presence are the wire format
// both sides share.
//
// Request records are written compact, keys in declaration order, optional
// keys left out when unset. Reply records are read from a whole body: unknown
// keys are skipped, a key given twice or a required key missing is an error
// naming it, and null stands for "absent" only in std::optional members.
//
//   POST /v1/auth/exchange              AuthExchangeRequest -> AuthExchangeResponse
//   GET  /v1/setup/status                                   -> SetupStatusResponse
//   GET  /v1/workspaces                                     -> ListWorkspacesResponse
//   POST /v1/workspaces                 RegisterWorkspaceRequest -> RegisterWorkspaceResponse
//   POST /v1/team/link                  TeamLinkRequest
//   POST /v1/team/sync                  TeamSyncRequest
//   POST /v1/team/secrets               TeamSecretsRequest
//   GET  /v1/team/secrets                                   -> TeamSecretsStatusResponse
//   POST /v1/team/conflicts/resolve     ResolveConflictRequest
//   POST /v1/team/versions/restore      RestoreVersionRequest
//   POST /v1/team/cloud-config/reconcile ReconcileCloudConfigRequest

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/records/describe.hpp"
#include "quorval/records/error.hpp"

namespace quorval::types::daemon_http {

// ---- requests ----------------------------------------------------------------

// Exchanges the daemon's root token (sent as the bearer token) for a scoped
// session token.
struct AuthExchangeRequest {
  std::vector<std::string> scopes;
  std::uint64_t ttl_seconds = 0;
  std::optional<std::string> label;

  std::string to_json() const;
  static constexpr auto describe() {
    using R = AuthExchangeRequest;
    return records::record("AuthExchangeRequest", records::field("scopes", &R::scopes),
                           records::field("ttl_seconds", &R::ttl_seconds),
                           records::field("label", &R::label).skip_if_none());
  }
  bool operator==(const AuthExchangeRequest&) const = default;
};

struct RegisterWorkspaceRequest {
  std::string path;

  std::string to_json() const;
  static constexpr auto describe() {
    using R = RegisterWorkspaceRequest;
    return records::record("RegisterWorkspaceRequest", records::field("path", &R::path));
  }
  bool operator==(const RegisterWorkspaceRequest&) const = default;
};

struct TeamLinkRequest {
  std::optional<std::string> path;

  std::string to_json() const;
  static constexpr auto describe() {
    using R = TeamLinkRequest;
    return records::record("TeamLinkRequest", records::field("path", &R::path).skip_if_none());
  }
  bool operator==(const TeamLinkRequest&) const = default;
};

struct TeamSyncRequest {
  std::optional<std::string> workspace_path;
  bool force_sync = false;
  bool allow_bulk_add = false;

  std::string to_json() const;
  static constexpr auto describe() {
    using R = TeamSyncRequest;
    return records::record(
        "TeamSyncRequest", records::field("workspacePath", &R::workspace_path).skip_if_none(),
        records::field("forceSync", &R::force_sync), records::field("allowBulkAdd", &R::allow_bulk_add));
  }
  bool operator==(const TeamSyncRequest&) const = default;
};

struct TeamSecretsRequest {
  std::string team_id;
  std::optional<std::string> oss_team_secret;

  std::string to_json() const;
  static constexpr auto describe() {
    using R = TeamSecretsRequest;
    return records::record("TeamSecretsRequest", records::field("teamId", &R::team_id),
                           records::field("ossTeamSecret", &R::oss_team_secret).skip_if_none());
  }
  bool operator==(const TeamSecretsRequest&) const = default;
};

struct ResolveConflictRequest {
  std::string team_id;
  std::string path;
  std::optional<std::string> sidecar;
  std::string choice;

  std::string to_json() const;
  static constexpr auto describe() {
    using R = ResolveConflictRequest;
    return records::record(
        "ResolveConflictRequest", records::field("teamId", &R::team_id), records::field("path", &R::path),
        records::field("sidecar", &R::sidecar).skip_if_none(), records::field("choice", &R::choice));
  }
  bool operator==(const ResolveConflictRequest&) const = default;
};

struct RestoreVersionRequest {
  std::string team_id;
  std::string path;
  std::string content_hash;

  std::string to_json() const;
  static constexpr auto describe() {
    using R = RestoreVersionRequest;
    return records::record("RestoreVersionRequest", records::field("teamId", &R::team_id),
                           records::field("path", &R::path), records::field("contentHash", &R::content_hash));
  }
  bool operator==(const RestoreVersionRequest&) const = default;
};

struct ReconcileCloudConfigRequest {
  std::optional<std::string> team_id;

  std::string to_json() const;
  static constexpr auto describe() {
    using R = ReconcileCloudConfigRequest;
    return records::record("ReconcileCloudConfigRequest",
                           records::field("teamId", &R::team_id).skip_if_none());
  }
  bool operator==(const ReconcileCloudConfigRequest&) const = default;
};

// ---- replies -----------------------------------------------------------------

struct AuthExchangeResponse {
  std::string token;
  std::optional<std::string> token_id;
  std::vector<std::string> scopes;
  std::optional<std::string> expires_at;  // as the daemon wrote it

  static std::expected<AuthExchangeResponse, records::Error> from_json(std::string_view text);
  static constexpr auto describe() {
    using R = AuthExchangeResponse;
    return records::record(
        "AuthExchangeResponse", records::field("token", &R::token), records::field("token_id", &R::token_id),
        records::field("scopes", &R::scopes).or_default(), records::field("expires_at", &R::expires_at));
  }
  bool operator==(const AuthExchangeResponse&) const = default;
};

struct SetupStatusResponse {
  bool claimed = false;
  std::optional<std::string> actor_id;
  std::optional<std::string> team_id;

  static std::expected<SetupStatusResponse, records::Error> from_json(std::string_view text);
  static constexpr auto describe() {
    using R = SetupStatusResponse;
    return records::record("SetupStatusResponse", records::field("claimed", &R::claimed),
                           records::field("actorId", &R::actor_id), records::field("teamId", &R::team_id));
  }
  bool operator==(const SetupStatusResponse&) const = default;
};

struct WorkspaceRecord {
  std::string workspace_id;
  std::string path;
  std::string display_name;
  bool is_default = false;

  static constexpr auto describe() {
    using R = WorkspaceRecord;
    return records::record("WorkspaceRecord", records::field("workspace_id", &R::workspace_id),
                           records::field("path", &R::path),
                           records::field("display_name", &R::display_name).or_default(),
                           records::field("is_default", &R::is_default).or_default());
  }
  bool operator==(const WorkspaceRecord&) const = default;
};

struct ListWorkspacesResponse {
  std::vector<WorkspaceRecord> workspaces;  // in the daemon's order

  static std::expected<ListWorkspacesResponse, records::Error> from_json(std::string_view text);
  static constexpr auto describe() {
    using R = ListWorkspacesResponse;
    return records::record("ListWorkspacesResponse",
                           records::field("workspaces", &R::workspaces).or_default());
  }
  bool operator==(const ListWorkspacesResponse&) const = default;
};

// Read from the daemon, and written by the desktop (all three keys) as the
// result of its own workspace-registration command.
struct RegisterWorkspaceResponse {
  std::string workspace_id;
  std::string path;
  std::string display_name;

  std::string to_json() const;
  static std::expected<RegisterWorkspaceResponse, records::Error> from_json(std::string_view text);
  static constexpr auto describe() {
    using R = RegisterWorkspaceResponse;
    return records::record("RegisterWorkspaceResponse", records::field("workspace_id", &R::workspace_id),
                           records::field("path", &R::path),
                           records::field("display_name", &R::display_name).or_default());
  }
  bool operator==(const RegisterWorkspaceResponse&) const = default;
};

struct SecretStatus {
  bool set = false;
  std::string display;

  static constexpr auto describe() {
    using R = SecretStatus;
    return records::record("SecretStatus", records::field("set", &R::set),
                           records::field("display", &R::display).or_default());
  }
  bool operator==(const SecretStatus&) const = default;
};

struct TeamSecretsStatusResponse {
  std::string team_id;
  SecretStatus oss_team_secret;
  std::optional<SecretStatus> user_jwt;

  static std::expected<TeamSecretsStatusResponse, records::Error> from_json(std::string_view text);
  static constexpr auto describe() {
    using R = TeamSecretsStatusResponse;
    return records::record("TeamSecretsStatusResponse", records::field("teamId", &R::team_id).or_default(),
                           records::field("ossTeamSecret", &R::oss_team_secret).or_default(),
                           records::field("userJwt", &R::user_jwt));
  }
  bool operator==(const TeamSecretsStatusResponse&) const = default;
};

}  // namespace quorval::types::daemon_http
