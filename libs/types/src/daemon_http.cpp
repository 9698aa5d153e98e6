/*
 * Connects the daemon's HTTP message types to the record codec: requests become JSON text and
 * responses are read back from it, with the workspace registration response handled in both
 * directions. No member adds a check or a default of its own.
 */
#include "quorval/types/daemon_http.hpp"

#include "quorval/records/json.hpp"

namespace quorval::types::daemon_http {

// The call has to stay qualified: inside a member, plain to_json finds the member itself, which
// hides the namespace function and takes no argument.
std::string AuthExchangeRequest::to_json() const {
  return records::to_json(*this);
}
std::string RegisterWorkspaceRequest::to_json() const {
  return records::to_json(*this);
}
std::string TeamLinkRequest::to_json() const {
  return records::to_json(*this);
}
std::string TeamSyncRequest::to_json() const {
  return records::to_json(*this);
}
std::string TeamSecretsRequest::to_json() const {
  return records::to_json(*this);
}
std::string ResolveConflictRequest::to_json() const {
  return records::to_json(*this);
}
std::string RestoreVersionRequest::to_json() const {
  return records::to_json(*this);
}
std::string ReconcileCloudConfigRequest::to_json() const {
  return records::to_json(*this);
}
std::string RegisterWorkspaceResponse::to_json() const {
  return records::to_json(*this);
}

// The type is spelled out because it cannot be deduced from the text. A failed read reaches the
// caller as the error side of the expected, not as an exception raised here.
std::expected<AuthExchangeResponse, records::Error> AuthExchangeResponse::from_json(std::string_view text) {
  return records::from_json<AuthExchangeResponse>(text);
}

std::expected<SetupStatusResponse, records::Error> SetupStatusResponse::from_json(std::string_view text) {
  return records::from_json<SetupStatusResponse>(text);
}

std::expected<ListWorkspacesResponse, records::Error> ListWorkspacesResponse::from_json(
    std::string_view text) {
  return records::from_json<ListWorkspacesResponse>(text);
}

std::expected<RegisterWorkspaceResponse, records::Error> RegisterWorkspaceResponse::from_json(
    std::string_view text) {
  return records::from_json<RegisterWorkspaceResponse>(text);
}

std::expected<TeamSecretsStatusResponse, records::Error> TeamSecretsStatusResponse::from_json(
    std::string_view text) {
  return records::from_json<TeamSecretsStatusResponse>(text);
}

}  // namespace quorval::types::daemon_http
