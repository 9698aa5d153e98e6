/*
 * Reduces two gateway session answers to the values their callers need, taking each answer by
 * value so that its strings can be moved out.
 */
#include "backend/cloud_api/answers/gateway.hpp"

namespace keshd::backend::cloud_api {

std::optional<std::string> rpc_attach_gateway_session::attached_session(Resp answer) {
  if (!answer.attached) return std::nullopt;
  return std::move(answer.acp_session_id).value_or(std::string());
}

std::pair<std::string, std::optional<std::string>> get_gateway_session_by_acp_id::session_and_key(
    Resp answer) {
  // Testing for empty as well as absent lets an empty key fall through to gateway_session_id.
  if (answer.gateway_key && !answer.gateway_key->empty()) {
    return {std::move(answer.session_id), std::move(answer.gateway_key)};
  }
  return {std::move(answer.session_id), std::move(answer.gateway_session_id)};
}

}  // namespace keshd::backend::cloud_api
