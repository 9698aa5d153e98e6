/*
 * Checks which handler an RPC request ends up in, with no runtime behind it. The fixture fills
 * three service callbacks that log a string for each call, and each test builds requests, runs the
 * dispatch coroutine to its end on a private io_context and then reads the response and that log.
 * Requests for other methods, or for none, must come back as failures that still carry the
 * caller's ids.
 */
#include "daemon/server/rpc/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "fakes/spawned.hpp"

namespace keshd::daemon::server::rpc {
namespace {

namespace asio = boost::asio;
using keshd::testing::drive;
using keshd::testing::spawn;

// The ids are fixed so that the failure test can compare them literally with those in the
// response. Passing std::nullopt gives a request that carries no method at all.
quorval::RpcRequest request_with(std::optional<quorval::RpcRequest::Method> method) {
  quorval::RpcRequest request;
  request.request_id = "req-1";
  request.requester_client_id = "client-1";
  request.requester_actor_id = "actor-1";
  request.method = std::move(method);
  return request;
}

// Handlers that record which one ran and answer success with the request's id.
class Dispatch : public ::testing::Test {
 protected:
  // Each lambda puts one payload field into its log entry, so an entry shows both the choice of
  // handler and that the payload arrived: session_id "s1" gives "start:s1".
  Dispatch() {
    services_.start_runtime = [this](quorval::RpcRequest request, quorval::RuntimeStartRequest start) {
      return answer("start:" + start.session_id, std::move(request));
    };
    services_.stop_runtime = [this](quorval::RpcRequest request, quorval::RuntimeStopRequest stop) {
      return answer("stop:" + stop.runtime_id, std::move(request));
    };
    services_.set_model = [this](quorval::RpcRequest request, quorval::SetModelRequest set_model) {
      return answer("model:" + set_model.model_id, std::move(request));
    };
  }

  // Takes its arguments by value because the lambdas return the awaitable before it runs;
  // references to their locals would dangle by then. The entry is logged only once the awaitable
  // is actually awaited.
  asio::awaitable<quorval::RpcResponse> answer(std::string call, quorval::RpcRequest request) {
    calls_.push_back(std::move(call));
    quorval::RpcResponse response;
    response.request_id = request.request_id;
    response.success = true;
    co_return response;
  }

  quorval::RpcResponse dispatch(quorval::RpcRequest request) {
    return drive(io_, spawn(io_, dispatch_rpc_request(std::move(request), services_)));
  }

  asio::io_context io_;
  RpcDispatchServices services_;
  std::vector<std::string> calls_;
};

TEST_F(Dispatch, RuntimeMethodsReachTheirHandlers) {
  quorval::RuntimeStartRequest start;
  start.session_id = "s1";
  quorval::RuntimeStopRequest stop;
  stop.runtime_id = "r1";
  quorval::SetModelRequest set_model;
  set_model.model_id = "m1";

  EXPECT_TRUE(dispatch(request_with(quorval::RpcRequest::RuntimeStart{start})).success);
  EXPECT_TRUE(dispatch(request_with(quorval::RpcRequest::RuntimeStop{stop})).success);
  EXPECT_TRUE(dispatch(request_with(quorval::RpcRequest::SetModel{set_model})).success);
  // Comparing the whole log also catches a handler that ran twice or in addition to the right one.
  EXPECT_EQ(calls_, (std::vector<std::string>{"start:s1", "stop:r1", "model:m1"}));
}

TEST_F(Dispatch, OtherMethodsAnswerAFailureWithTheRequestIds) {
  struct Case {
    std::optional<quorval::RpcRequest::Method> method;
    std::string error;
  };
  const std::vector<Case> cases = {
      {quorval::RpcRequest::Ping{}, "Ping not yet implemented"},
      {quorval::RpcRequest::FetchWorkspaces{}, "FetchWorkspaces not yet implemented"},
      {std::nullopt, "unsupported method"},
  };
  for (const auto& c : cases) {
    auto response = dispatch(request_with(c.method));
    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.error, c.error);
    EXPECT_EQ(response.request_id, "req-1");
    EXPECT_EQ(response.requester_client_id, "client-1");
    EXPECT_EQ(response.requester_actor_id, "actor-1");
    EXPECT_FALSE(response.result.has_value());
  }
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace keshd::daemon::server::rpc
