#pragma once

// A runtime manager over the scripted agent backend and the in-memory cloud,
// driven on an io_context of the test's own. The test plays the backend's
// command loop: either it reads the commands itself (`loop()`), or it starts
// `acknowledge_commands()`, a loop that records every command and answers
// the one-shot replies as the real loop does.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fakes/fake_agent_backend.hpp"
#include "fakes/fake_backend.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/context/service.hpp"
#include "runtime/manager.hpp"
#include "fakes/spawned.hpp"

namespace keshd::runtime::testing_ops {

using kesh::AgentStatus;
using kesh::AgentType;

// An attach result with every field a pi session has.
inline backend::AcpStartupMetadata attached_as(const std::string& session,
                                               const std::string& generation = "pi-gen-1") {
  backend::AcpStartupMetadata metadata;
  metadata.acp_session_id = "pi:/sessions/" + session + ".jsonl";
  metadata.host_generation_id = generation;
  metadata.models = {kesh::ModelInfo{"gpt-5", "GPT-5", "openai"}};
  return metadata;
}

inline kesh::AcpEvent output_event(const std::string& text) {
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::Output{kesh::AcpOutput{text, false}};
  return event;
}

// The agent's status change from active to idle: the end of a turn.
inline kesh::AcpEvent became_idle() {
  kesh::AcpEvent event;
  kesh::AcpStatusChange change;
  change.old_status = kesh::AgentStatus::AGENT_STATUS_ACTIVE;
  change.new_status = kesh::AgentStatus::AGENT_STATUS_IDLE;
  event.event = kesh::AcpEvent::StatusChange{change};
  return event;
}

class RuntimeOps : public ::testing::Test {
 protected:
  RuntimeOps() : layout_(home_.keshd_home()) {
    auto fake = std::make_unique<testing::FakeAgentBackend>();
    fake_ = fake.get();
    cloud_ = std::make_shared<testing::FakeBackend>();
    cloud_->actor = "agent-actor";
    manager_ = std::make_unique<RuntimeManager>(layout_, default_launch_configs(), cloud_, std::move(fake));
  }

  RuntimeManager& manager() { return *manager_; }

  // Runs `task` and whatever it sets going until it is done or nothing is
  // left to run without waiting. Nothing here waits for a clock.
  template <class T>
  std::shared_ptr<testing::Spawned<T>> drive(boost::asio::awaitable<T> task) {
    auto outcome = testing::spawn(io_, std::move(task));
    settle();
    return outcome;
  }

  // Runs every handler that is ready, repeatedly, until none is.
  void settle() {
    for (;;) {
      if (io_.stopped()) io_.restart();
      if (io_.poll() == 0) return;
    }
  }

  // Runs `task` to its end; fails the test when it is left waiting.
  template <class T>
  T finish(boost::asio::awaitable<T> task) {
    auto outcome = drive(std::move(task));
    if (!outcome->done()) throw std::logic_error("the coroutine is still waiting");
    if constexpr (std::is_void_v<T>)
      outcome->value();
    else
      return std::move(outcome->value());
  }

  // The options of a start in workspace `ws` at `worktree`.
  RuntimeStart start_of(const std::string& session, std::string initial_prompt = "",
                        std::string worktree = "/w/a") {
    RuntimeStart start;
    start.context.worktree = worktree;
    start.context.isolation = IsolationDomainKey::workspace("ws-a");
    start.session_id = session;
    start.workspace_id = "ws-a";
    start.initial_prompt = std::move(initial_prompt);
    return start;
  }

  // Starts a runtime for `session` through the scripted backend.
  RuntimeHandle& started(const std::string& session, std::string initial_prompt = "") {
    fake_->attach_answers.push_back(attached_as(session));
    cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);
    auto id = finish(manager().start_runtime_with_model(start_of(session, std::move(initial_prompt))));
    if (!id) throw std::logic_error("start failed: " + id.error().message());
    return *manager().get_handle(*id);
  }

  // The command loop's end of the channel (made by the first attach).
  backend::CommandReceiver& loop() {
    if (!loop_) {
      auto receiver = fake_->take_command_receiver();
      if (!receiver) throw std::logic_error("no attach has made the command channel yet");
      loop_ = std::move(*receiver);
    }
    return *loop_;
  }

  // Every command queued on the loop's end now, oldest first.
  std::vector<backend::AcpCommand> queued_commands() {
    std::vector<backend::AcpCommand> out;
    for (;;) {
      auto command = loop().try_receive();
      if (!command) return out;
      out.push_back(std::move(*command));
    }
  }

  // Ends the backend's command loop: every later send fails.
  void close_loop() { loop().close(); }

  // Plays the command loop from now on: records each command in `handled_`
  // and completes its reply (a Detach's acknowledgement, no approved
  // requests for a permission policy).
  void acknowledge_commands() {
    auto receiver = std::make_shared<backend::CommandReceiver>(std::move(loop()));
    loop_.reset();
    testing::spawn(io_, acknowledging_loop(receiver, &handled_));
  }

  static boost::asio::awaitable<void> acknowledging_loop(std::shared_ptr<backend::CommandReceiver> receiver,
                                                         std::vector<backend::AcpCommand>* handled) {
    for (;;) {
      std::optional<backend::AcpCommand> command = co_await receiver->receive();
      if (!command) co_return;
      if (auto* detach = std::get_if<backend::Detach>(&*command); detach && detach->done)
        detach->done->send(std::monostate{});
      if (auto* policy = std::get_if<backend::SetPermissionPolicy>(&*command); policy && policy->done)
        policy->done->send({});
      handled->push_back(std::move(*command));
    }
  }

  std::shared_ptr<context::RuntimeContextService> with_context_service() {
    auto service = std::make_shared<context::RuntimeContextService>();
    manager().set_context_service(service);
    return service;
  }

  // Whether the context service resolves the session, as an agent host of
  // `generation` presenting its token would.
  static bool context_resolves(context::RuntimeContextService& service, const std::string& generation,
                               const std::string& acp_session_id) {
    const std::string token = service.issue_generation_token(generation);
    context::ResolveRuntimeContextRequest request;
    request.backend_session_id = acp_session_id;
    request.host_generation_id = generation;
    request.backend_kind = "pi";
    return service.resolve_with_token(token, request).has_value();
  }

  quorval::testing::TempHome home_;
  Layout layout_;
  // Outlives the coroutines parked in io_.
  std::vector<backend::AcpCommand> handled_;
  boost::asio::io_context io_;
  testing::FakeAgentBackend* fake_ = nullptr;
  std::shared_ptr<testing::FakeBackend> cloud_;
  std::unique_ptr<RuntimeManager> manager_;
  std::optional<backend::CommandReceiver> loop_;
};

}  // namespace keshd::runtime::testing_ops
