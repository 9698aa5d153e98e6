/*
 * Runs the start, stop and set-model handlers of RpcRuntimeHandlers over a real RuntimeManager
 * with a fake agent backend, and checks both the RPC response and the side effects. The calls the
 * handlers make to the rest of the daemon go to lambdas that write into the fixture, and the
 * outcome of a start comes from a queue the test has filled. A test first sets up the manager, the
 * session store or that queue, then drives one handler coroutine to its end on io_, and only then
 * reads what was recorded. The manager is shared behind a lock, so the tests hold it only while no
 * handler runs.
 */
#include "daemon/server/runtime_lifecycle/rpc_runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fakes/fake_agent_backend.hpp"
#include "fakes/spawned.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/launch_config.hpp"
#include "runtime/local_agent_type.hpp"

namespace keshd::daemon::server::runtime_lifecycle {
namespace {

using config::session_store::SessionBinding;
using keshd::testing::drive;
using keshd::testing::receive_next;
using keshd::testing::spawn;

constexpr auto kPi = kesh::AgentType::AGENT_TYPE_PI;

class RpcRuntimeTest : public ::testing::Test {
 protected:
  // The actor id "daemon-actor" given to the handlers is the one the stop test puts before "::" in
  // a translated address.
  RpcRuntimeTest()
      : layout_(home_.keshd_home()),
        shared_(
            std::make_unique<runtime::RuntimeManager>(layout_, runtime::default_launch_configs(), nullptr,
                                                      std::make_unique<keshd::testing::FakeAgentBackend>())),
        store_path_(home_.keshd_home() / "runtimes.toml"),
        handlers_(shared_, store_, store_path_, "daemon-actor", neighbours()) {}

  // Runs while handlers_ is being initialised. The lambdas keep a pointer to the fixture, so it
  // must outlive every handler coroutine that may still call them.
  RpcRuntimeNeighbours neighbours() {
    RpcRuntimeNeighbours out;
    out.apply_start_runtime = [this](StartRuntimeArgs args) -> boost::asio::awaitable<StartRuntimeResult> {
      starts_.push_back(args);
      // Answers are used from front to back. With an empty queue each start succeeds as "rt" in
      // session "s", so a test scripts answers only when it cares about the outcome. The front is
      // copied before it is erased below.
      StartRuntimeResult answer = start_answers_.empty() ? StartRuntimeResult(StartRuntimeOutcome{"rt", "s"})
                                                         : start_answers_.front();
      if (!start_answers_.empty()) start_answers_.erase(start_answers_.begin());
      co_return answer;
    };
    out.publish_actor_state = [this]() -> boost::asio::awaitable<void> {
      ++actor_states_;
      co_return;
    };
    out.publish_runtime_detached = [this](std::string id) -> boost::asio::awaitable<void> {
      // The handlers' own idea of the runtime id is kept, so a test can see whether a translated
      // address was resolved first.
      detached_.push_back(id);
      co_return;
    };
    return out;
  }

  // Registers runtime `id` of session `session` with a command channel of its own.
  runtime::backend::CommandReceiver add_runtime(const std::string& id, const std::string& session) {
    // The manager gets the sending end and the caller the receiving end. A caller that drops the
    // returned receiver closes the channel, which makes a later set-model fail.
    auto [commands, received] = runtime::backend::command_channel();
    runtime::RuntimeHandle handle(id, kPi, "/w/" + id, "ws-" + id);
    handle.commands = std::move(commands);
    handle.session_id = session;
    handle.status = kesh::AgentStatus::AGENT_STATUS_IDLE;
    // The lock is released on return, before any handler needs the manager.
    auto locked = shared_.try_lock();
    // EXPECT is used because ASSERT needs a function returning void. The && keeps a failed lock
    // from being dereferenced.
    EXPECT_TRUE(locked && (*locked)->register_runtime(std::move(handle)));
    // A name from a structured binding is not moved implicitly on return, so the move is spelled
    // out.
    return std::move(received);
  }

  // The three ids are fixed because the start test expects the response to carry them back
  // unchanged.
  quorval::RpcRequest request() {
    quorval::RpcRequest out;
    out.request_id = "req-1";
    out.requester_client_id = "client-1";
    out.requester_actor_id = "actor-1";
    return out;
  }

  // Gives the typed part of a response. The result must be set before this is called, and std::get
  // throws if it holds another alternative, which fails the test. The reference points into the
  // response, so the response has to stay alive while it is used.
  template <class Result>
  static const auto& typed(const quorval::RpcResponse& response) {
    return std::get<Result>(*response.result).value;
  }

  // Members are built in the order declared here, whatever the constructor's list says. home_ must
  // precede layout_ and store_path_, which are derived from its path.
  quorval::testing::TempHome home_;
  Layout layout_;
  boost::asio::io_context io_;
  runtime::SharedRuntimeManager shared_;
  config::session_store::SessionStore store_;
  std::filesystem::path store_path_;
  std::vector<StartRuntimeArgs> starts_;
  std::vector<StartRuntimeResult> start_answers_;
  int actor_states_ = 0;
  std::vector<std::string> detached_;
  // Stays last: it is built from shared_, store_ and store_path_, and its callbacks write to the
  // recording members above.
  RpcRuntimeHandlers handlers_;
};

// The tag ends the message and so shows which attempt an answered error came from: tag "second"
// gives "start_runtime failed: host_capacity_timeout second".
StartRuntimeError capacity_error(const std::string& tag) {
  return StartRuntimeError::make("SPAWN_FAILED", "start_runtime failed: host_capacity_timeout " + tag,
                                 "spawning_process");
}

// Checks which fields are cleaned on the way in. The model loses its outer blanks, "  anthropic/m1
// " becoming "anthropic/m1", while the workspace id " ws " and the prompt "  hi " are passed on as
// given.
TEST_F(RpcRuntimeTest, StartPassesTheRequestAndAnswersTheOutcome) {
  quorval::RuntimeStartRequest start;
  // The value 99 is expected to end up as the same local type as AGENT_TYPE_CLAUDE_CODE.
  start.agent_type = static_cast<kesh::AgentType>(99);
  start.model_id = "  anthropic/m1 ";
  start.workspace_id = " ws ";
  start.session_id = "s1";
  start.initial_prompt = "  hi ";
  start.fork_from = quorval::RuntimeForkFrom{" parent ", "  "};
  start.remember_permission = true;
  start_answers_.push_back(StartRuntimeOutcome{"rt-1", "s1"});

  quorval::RpcResponse response = drive(io_, spawn(io_, handlers_.handle_start_runtime(request(), start)));

  // Asserted rather than expected, since the lines below index the first element.
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].agent_type,
            runtime::resolve_local_agent_type(kesh::AgentType::AGENT_TYPE_CLAUDE_CODE));
  EXPECT_EQ(starts_[0].model, "anthropic/m1");
  EXPECT_FALSE(starts_[0].fork.has_value());  // a blank root message gives no fork
  EXPECT_EQ(starts_[0].workspace_id, " ws ");
  EXPECT_EQ(starts_[0].initial_prompt, "  hi ");
  EXPECT_TRUE(starts_[0].remember_permission);
  EXPECT_TRUE(response.success);
  EXPECT_EQ(response.request_id, "req-1");
  EXPECT_EQ(response.requester_client_id, "client-1");
  EXPECT_EQ(response.requester_actor_id, "actor-1");
  const auto& result = typed<quorval::RpcResponse::RuntimeStartResult>(response);
  EXPECT_TRUE(result.accepted);
  EXPECT_EQ(result.runtime_id, "rt-1");
  EXPECT_EQ(result.session_id, "s1");
}

// The answer queue is left empty, so the start succeeds by default and only the recorded arguments
// matter.
TEST_F(RpcRuntimeTest, ForkOriginIsTrimmedWhenBothPartsAreGiven) {
  quorval::RuntimeStartRequest start;
  start.fork_from = quorval::RuntimeForkFrom{" parent ", " root "};
  drive(io_, spawn(io_, handlers_.handle_start_runtime(request(), start)));
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].fork, (std::pair<std::string, std::string>{"parent", "root"}));
}

// An empty request is enough, because the scripted error is returned whatever was asked. The
// message must appear both on the response and as the rejection reason, while the code is found in
// the typed result alone.
TEST_F(RpcRuntimeTest, FailedStartAnswersCodeAndMessage) {
  start_answers_.push_back(
      std::unexpected(StartRuntimeError::make("WORKSPACE_NOT_FOUND", "resolve w: gone", "validation")));
  quorval::RpcResponse response =
      drive(io_, spawn(io_, handlers_.handle_start_runtime(request(), quorval::RuntimeStartRequest{})));
  EXPECT_FALSE(response.success);
  EXPECT_EQ(response.error, "resolve w: gone");
  const auto& result = typed<quorval::RpcResponse::RuntimeStartResult>(response);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.rejected_reason, "resolve w: gone");
  EXPECT_EQ(result.error_code, "WORKSPACE_NOT_FOUND");
  EXPECT_EQ(result.runtime_id, "");
}

TEST_F(RpcRuntimeTest, HostCapacityWithoutIdleAttachmentKeepsTheFirstError) {
  add_runtime("mine", "s1");  // the requesting session's own runtime is never evicted
  // Only one error is queued. A second attempt would get the default success and replace the error
  // expected below.
  start_answers_.push_back(std::unexpected(capacity_error("first")));
  quorval::RuntimeStartRequest start;
  // The blanks matter: " s1 " must still be recognised as the session that owns "mine", or that
  // runtime would count as another session's and could be evicted.
  start.session_id = " s1 ";
  quorval::RpcResponse response = drive(io_, spawn(io_, handlers_.handle_start_runtime(request(), start)));
  EXPECT_EQ(starts_.size(), 1u);
  EXPECT_EQ(response.error, "start_runtime failed: host_capacity_timeout first");
  auto locked = shared_.try_lock();
  EXPECT_NE((*locked)->get_handle("mine"), nullptr);
}

// The idle runtime of session "s2" is given up to make room for "s1". The retry fails too, so its
// error, tagged "second", is the one answered, and "other" stays evicted.
TEST_F(RpcRuntimeTest, HostCapacityEvictsAnIdleAttachmentAndRetriesOnce) {
  add_runtime("other", "s2");
  start_answers_.push_back(std::unexpected(capacity_error("first")));
  start_answers_.push_back(std::unexpected(capacity_error("second")));
  // Reached only by a third attempt, which would turn the answer into a success. Two recorded
  // starts show that it was left in the queue.
  start_answers_.push_back(StartRuntimeOutcome{"never", "s1"});
  quorval::RuntimeStartRequest start;
  start.session_id = "s1";
  quorval::RpcResponse response = drive(io_, spawn(io_, handlers_.handle_start_runtime(request(), start)));
  EXPECT_EQ(starts_.size(), 2u);
  EXPECT_EQ(response.error, "start_runtime failed: host_capacity_timeout second");
  auto locked = shared_.try_lock();
  EXPECT_EQ((*locked)->get_handle("other"), nullptr);
}

TEST_F(RpcRuntimeTest, StopRejections) {
  // One known runtime is registered, so "nobody" is refused although the table is not empty.
  add_runtime("rt-1", "rt-1");
  struct Case {
    std::string runtime_id;
    std::string error;
  };
  for (const Case& c :
       std::vector<Case>{{"", "runtime_id required"}, {"nobody", "unknown runtime address: nobody"}}) {
    quorval::RuntimeStopRequest stop;
    stop.runtime_id = c.runtime_id;
    quorval::RpcResponse response = drive(io_, spawn(io_, handlers_.handle_stop_runtime(request(), stop)));
    EXPECT_FALSE(response.success) << c.runtime_id;
    EXPECT_EQ(response.error, c.error);
    EXPECT_EQ(typed<quorval::RpcResponse::RuntimeStopResult>(response).rejected_reason, c.error);
  }
  // A refused stop must not tell clients that a runtime was detached.
  EXPECT_TRUE(detached_.empty());
}

TEST_F(RpcRuntimeTest, StopUnderTranslatedAddressPurgesEveryBindingOfTheSession) {
  add_runtime("rt-1", "rt-1");
  store_.upsert(SessionBinding::make("rt-1", "ws-a", 4, "acp-a"));
  store_.upsert(SessionBinding::make("rt-1", "ws-b", 1, "acp-b"));
  store_.upsert(SessionBinding::make("other", "ws-a", 4, "acp-c"));
  quorval::RuntimeStopRequest stop;
  // The address is the daemon's actor id, "::" and the runtime id. It has to resolve to plain
  // "rt-1", which is also the id published as detached.
  stop.runtime_id = "daemon-actor::rt-1";
  stop.purge_binding = true;
  // A blank workspace counts as none given, so the purge takes the bindings of "rt-1" in both
  // "ws-a" and "ws-b" and leaves the one of "other".
  stop.workspace_id = "  ";
  quorval::RpcResponse response = drive(io_, spawn(io_, handlers_.handle_stop_runtime(request(), stop)));
  EXPECT_TRUE(response.success) << response.error;
  EXPECT_TRUE(typed<quorval::RpcResponse::RuntimeStopResult>(response).accepted);
  EXPECT_EQ(detached_, std::vector<std::string>{"rt-1"});
  // Loaded from disk instead of read from store_, so the test also covers that the purge was
  // saved.
  auto saved = config::session_store::SessionStore::load(store_path_);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->bindings().size(), 1u);
  EXPECT_EQ(saved->bindings()[0].cloud_session_id, "other");
}

TEST_F(RpcRuntimeTest, StopWithWorkspacePurgesOnlyThatBinding) {
  add_runtime("rt-1", "rt-1");
  store_.upsert(SessionBinding::make("rt-1", "ws-a", 4, "acp-a"));
  store_.upsert(SessionBinding::make("rt-1", "ws-b", 4, "acp-b"));
  quorval::RuntimeStopRequest stop;
  stop.runtime_id = "rt-1";
  stop.purge_binding = true;
  // Trimmed to "ws-a" before the comparison. Were it compared as given, it would match neither
  // binding and both would remain.
  stop.workspace_id = " ws-a ";
  EXPECT_TRUE(drive(io_, spawn(io_, handlers_.handle_stop_runtime(request(), stop))).success);
  ASSERT_EQ(store_.bindings().size(), 1u);
  EXPECT_EQ(store_.bindings()[0].workspace_id, "ws-b");
}

// Each refusal has the same text on the response and in the typed result, and none of them
// publishes a new actor state.
TEST_F(RpcRuntimeTest, SetModelRejections) {
  add_runtime("rt-1", "rt-1");
  struct Case {
    std::string runtime_id;
    std::string model_id;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"", "m", "runtime_id required"},
                                         {"rt-1", "", "model_id required"},
                                         {"nobody", "m", "unknown runtime address: nobody"}}) {
    quorval::SetModelRequest set{c.runtime_id, c.model_id};
    quorval::RpcResponse response = drive(io_, spawn(io_, handlers_.handle_set_model(request(), set)));
    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.error, c.error);
    EXPECT_EQ(typed<quorval::RpcResponse::SetModelResult>(response).error, c.error);
  }
  EXPECT_EQ(actor_states_, 0);
}

TEST_F(RpcRuntimeTest, SetModelSendsTheModelUnchangedAndRecordsIt) {
  // The receiver is kept for the whole test, because the channel must be open for the handler's
  // send to succeed.
  runtime::backend::CommandReceiver received = add_runtime("rt-1", "rt-1");
  // Two blanks are not an empty model id, so they pass the check that refuses "" and must arrive
  // untrimmed, both in the command and in the manager's record.
  quorval::SetModelRequest set{"rt-1", "  "};
  quorval::RpcResponse response = drive(io_, spawn(io_, handlers_.handle_set_model(request(), set)));
  EXPECT_TRUE(response.success) << response.error;
  EXPECT_TRUE(typed<quorval::RpcResponse::SetModelResult>(response).success);
  EXPECT_EQ(actor_states_, 1);
  // The handler has already finished, so the command is waiting in the channel.
  runtime::backend::AcpCommand command = receive_next(io_, received);
  const auto* sent = std::get_if<runtime::backend::SetModel>(&command);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->model_id, "  ");
  auto locked = shared_.try_lock();
  EXPECT_EQ((*locked)->agent_state().model("rt-1"), "  ");
}

TEST_F(RpcRuntimeTest, SetModelFailureAnswersTheManagersError) {
  { auto closed = add_runtime("rt-1", "rt-1"); }  // the command channel's receiver is gone
  quorval::SetModelRequest set{"rt-1", "m"};
  quorval::RpcResponse response = drive(io_, spawn(io_, handlers_.handle_set_model(request(), set)));
  EXPECT_FALSE(response.success);
  // The wording belongs to the manager, so the test asks only that there is a text and that both
  // places carry the same one.
  EXPECT_FALSE(response.error.empty());
  EXPECT_EQ(typed<quorval::RpcResponse::SetModelResult>(response).error, response.error);
  EXPECT_EQ(actor_states_, 0);
}

}  // namespace
}  // namespace keshd::daemon::server::runtime_lifecycle
