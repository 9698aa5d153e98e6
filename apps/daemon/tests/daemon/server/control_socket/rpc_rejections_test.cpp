/*
 * Checks the responses built for RPC requests that are turned down. request() supplies fixed ids,
 * expect_ids_and_failure() checks what the refusals share, and each test then looks at the result:
 * a typed one repeating the reason, or none.
 */
#include "daemon/server/control_socket/rpc_rejections.hpp"

#include <gtest/gtest.h>

#include "quorval/proto/quorval/runtime_control.pb.hpp"

namespace keshd::daemon::server::control_socket {
namespace {

// The three ids differ, so a builder that swaps two of them fails.
quorval::RpcRequest request() {
  quorval::RpcRequest r;
  r.request_id = "req-1";
  r.requester_client_id = "client-1";
  r.requester_actor_id = "actor-1";
  return r;
}

void expect_ids_and_failure(const quorval::RpcResponse& response, const std::string& error) {
  EXPECT_EQ(response.request_id, "req-1");
  EXPECT_EQ(response.requester_client_id, "client-1");
  EXPECT_EQ(response.requester_actor_id, "actor-1");
  EXPECT_FALSE(response.success);
  EXPECT_EQ(response.error, error);
}

TEST(RpcRejections, RejectStopCarriesTheReasonTwice) {
  const auto response = reject_stop(request(), "runtime_id required");
  expect_ids_and_failure(response, "runtime_id required");
  ASSERT_TRUE(response.result.has_value());
  // std::get throws when the variant holds another arm, so this line also checks the kind of
  // result. The assertion before it keeps an empty optional from being dereferenced.
  const auto& result = std::get<quorval::RpcResponse::RuntimeStopResult>(*response.result).value;
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.rejected_reason, "runtime_id required");
}

TEST(RpcRejections, RejectSetModelCarriesTheReasonTwice) {
  const auto response = reject_set_model(request(), "model_id required");
  expect_ids_and_failure(response, "model_id required");
  ASSERT_TRUE(response.result.has_value());
  const auto& result = std::get<quorval::RpcResponse::SetModelResult>(*response.result).value;
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "model_id required");
}

// The suffix " not yet implemented" is added to the text as it stands, even when that text is
// already a full sentence.
TEST(RpcRejections, NotYetImplementedAppendsToAnyText) {
  const auto response = not_yet_implemented(request(), "RemoteToolInvoke is handled by clients, not daemon");
  expect_ids_and_failure(response, "RemoteToolInvoke is handled by clients, not daemon not yet implemented");
  EXPECT_FALSE(response.result.has_value());
  // Survives the wire: no result arm is written.
  auto decoded = quorval::RpcResponse::decode(response.encode_to_bytes());
  ASSERT_TRUE(decoded.has_value());
  // Compares whole messages, so ids, error and the absent result must all come back.
  EXPECT_EQ(*decoded, response);
}

}  // namespace
}  // namespace keshd::daemon::server::control_socket
