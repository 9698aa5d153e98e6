#include "backend/cloud_api/cloud_api_backend.hpp"

#include "backend/cloud_reply.hpp"
#include "backend/records/actor_directory.hpp"
#include "backend/records/marketplace.hpp"
#include "backend/records/session_roster.hpp"
#include "backend/records/sessions.hpp"
#include "backend/records/stored_message.hpp"
#include "backend/records/team.hpp"
#include "quorval/records/json_value.hpp"

// Placeholders until these endpoints are built.

namespace keshd::backend::cloud_api {
namespace {

BackendError not_built(const char* operation) {
  return BackendError::provider("cloud_api", std::nullopt, std::string(operation) + " is not built yet");
}

}  // namespace

Pending<std::string> CloudApiBackend::rpc_upsert_external_actor(std::string_view, std::string_view,
                                                                std::string_view, std::string_view) {
  co_return std::unexpected(not_built("rpc_upsert_external_actor"));
}

Pending<std::optional<GatewaySessionByAcp>> CloudApiBackend::get_gateway_session_by_acp_id(std::string_view) {
  co_return std::unexpected(not_built("get_gateway_session_by_acp_id"));
}

Pending<bool> CloudApiBackend::rpc_detach_gateway_session(std::string_view) {
  co_return std::unexpected(not_built("rpc_detach_gateway_session"));
}

Pending<std::vector<records::GatewaySessionRow>> CloudApiBackend::rpc_list_gateway_sessions(std::string_view,
                                                                                            std::string_view,
                                                                                            std::uint32_t) {
  co_return std::unexpected(not_built("rpc_list_gateway_sessions"));
}

Pending<std::optional<std::string>> CloudApiBackend::rpc_attach_gateway_session(std::string_view,
                                                                                std::string_view) {
  co_return std::unexpected(not_built("rpc_attach_gateway_session"));
}

Pending<EnsuredGatewaySession> CloudApiBackend::rpc_ensure_gateway_session(std::string_view, std::string_view,
                                                                           std::string_view, std::string_view,
                                                                           std::span<const std::string>,
                                                                           std::span<const std::string>) {
  co_return std::unexpected(not_built("rpc_ensure_gateway_session"));
}

}  // namespace keshd::backend::cloud_api
