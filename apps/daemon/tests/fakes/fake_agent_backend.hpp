#pragma once

// A scripted agent backend for tests, implementing every AgentBackend
// operation.
//
// Each operation records "name" or "name:arg;arg;..." in `calls` when it
// runs (lists joined with ",", none as "<none>", an isolation domain by its
// text form), so a test can check what reached the backend and in which
// order. attach_session also keeps its whole request in `attach_requests`.
//
// Answers: attach_session takes the next of `attach_answers` (a metadata
// record or an error) and, like the real backend, creates the one command
// channel on its first success and hands every attach a copy of its sending
// end; the test plays the command loop through `take_command_receiver()`.
// The other failing operations answer their member below, and an operation
// the test did not script fails with not_set_up(name), so a test never passes
// on an answer it did not choose.

#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/backend/agent_backend.hpp"

namespace keshd::testing {

class FakeAgentBackend : public runtime::backend::AgentBackend {
 public:
  using AcpStartupMetadata = runtime::backend::AcpStartupMetadata;
  using AttachRequest = runtime::backend::AttachRequest;
  using AttachedSession = runtime::backend::AttachedSession;
  using ForkSpec = runtime::backend::ForkSpec;
  using JsonValue = runtime::backend::JsonValue;
  using SpawnEnv = runtime::backend::SpawnEnv;
  using IsolationDomainKey = runtime::IsolationDomainKey;
  template <class T>
  using Pending = runtime::backend::Pending<T>;

  std::vector<std::string> calls;
  std::vector<AttachRequest> attach_requests;

  std::deque<std::expected<AcpStartupMetadata, KeshError>> attach_answers;
  std::optional<std::expected<std::vector<kesh::ModelInfo>, KeshError>> catalog_answer;
  std::optional<std::expected<std::vector<kesh::ModelInfo>, KeshError>> context_catalog_answer;
  std::optional<std::expected<JsonValue, KeshError>> auth_answer;
  std::optional<std::expected<std::string, KeshError>> fork_answer;
  // Leaf ids by acp session id.
  std::map<std::string, std::string, std::less<>> leaf_ids;
  std::size_t evicted = 0;
  bool invalidated_domain = false;
  std::size_t invalidated_all = 0;
  std::size_t invalidated_unattached = 0;
  std::size_t hosts = 0;
  std::shared_ptr<runtime::context::RuntimeContextService> context_service;

  static KeshError not_set_up(std::string_view name) {
    return KeshError::agent(std::string(name) + " was not set up by the test");
  }

  // The receiving end of the command channel (once an attach made it).
  std::optional<runtime::backend::CommandReceiver> take_command_receiver() {
    return std::exchange(command_receiver_, std::nullopt);
  }

  Pending<AttachedSession> attach_session(AttachRequest request) override {
    calls.push_back("attach_session:" + request.session_id + ";" + request.isolation.text() + ";" +
                    request.working_dir + ";" + request.resume_acp_session_id.value_or("<none>"));
    attach_requests.push_back(request);
    if (attach_answers.empty()) co_return std::unexpected(not_set_up("attach_session"));
    auto answer = std::move(attach_answers.front());
    attach_answers.pop_front();
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!command_sender_) {
      auto [sender, receiver] = runtime::backend::command_channel();
      command_sender_ = std::move(sender);
      command_receiver_ = std::move(receiver);
    }
    co_return AttachedSession{*command_sender_, std::move(*answer)};
  }

  boost::asio::awaitable<void> prewarm() override {
    calls.push_back("prewarm");
    co_return;
  }

  boost::asio::awaitable<void> prewarm_with_env(SpawnEnv spawn_env, bool force_env_override,
                                                std::optional<std::string> worktree) override {
    calls.push_back("prewarm_with_env:" + keys(spawn_env) + ";" + flag(force_env_override) + ";" +
                    worktree.value_or("<none>"));
    co_return;
  }

  boost::asio::awaitable<void> prewarm_workspace(IsolationDomainKey isolation, std::string env_fingerprint,
                                                 SpawnEnv spawn_env, bool force_env_override,
                                                 std::filesystem::path worktree) override {
    calls.push_back("prewarm_workspace:" + isolation.text() + ";" + env_fingerprint + ";" + keys(spawn_env) +
                    ";" + flag(force_env_override) + ";" + worktree.string());
    co_return;
  }

  std::size_t evict_agent_types(std::span<const kesh::AgentType> agent_types) override {
    std::string list;
    for (kesh::AgentType type : agent_types)
      list += (list.empty() ? "" : ",") + std::to_string(static_cast<int>(type));
    calls.push_back("evict_agent_types:" + list);
    return evicted;
  }

  bool invalidate_workspace_host(const IsolationDomainKey& isolation) override {
    calls.push_back("invalidate_workspace_host:" + isolation.text());
    return invalidated_domain;
  }

  std::size_t invalidate_all_workspace_hosts() override {
    calls.push_back("invalidate_all_workspace_hosts");
    return invalidated_all;
  }

  std::size_t invalidate_unattached_workspace_hosts() override {
    calls.push_back("invalidate_unattached_workspace_hosts");
    return invalidated_unattached;
  }

  boost::asio::awaitable<void> shutdown_for_exit() override {
    calls.push_back("shutdown_for_exit");
    co_return;
  }

  std::size_t host_count() const override { return hosts; }

  Pending<std::vector<kesh::ModelInfo>> model_catalog(std::filesystem::path working_dir) override {
    calls.push_back("model_catalog:" + working_dir.string());
    if (!catalog_answer) co_return std::unexpected(not_set_up("model_catalog"));
    co_return *catalog_answer;
  }

  Pending<std::vector<kesh::ModelInfo>> model_catalog_for_context(std::filesystem::path working_dir,
                                                                  IsolationDomainKey isolation,
                                                                  std::string env_fingerprint,
                                                                  SpawnEnv spawn_env) override {
    calls.push_back("model_catalog_for_context:" + working_dir.string() + ";" + isolation.text() + ";" +
                    env_fingerprint + ";" + keys(spawn_env));
    if (!context_catalog_answer) co_return std::unexpected(not_set_up("model_catalog_for_context"));
    co_return *context_catalog_answer;
  }

  Pending<JsonValue> pi_auth_request(std::filesystem::path working_dir, JsonValue request) override {
    calls.push_back("pi_auth_request:" + working_dir.string() + ";" + request.dump());
    if (!auth_answer) co_return std::unexpected(not_set_up("pi_auth_request"));
    co_return *auth_answer;
  }

  void attach_context_service(std::shared_ptr<runtime::context::RuntimeContextService> service) override {
    calls.push_back("attach_context_service");
    context_service = std::move(service);
  }

  Pending<std::string> fork_session_at(ForkSpec spec) override {
    calls.push_back("fork_session_at:" + spec.parent_acp_session_id + ";" +
                    spec.fork_leaf_id.value_or("<none>") + ";" + spec.working_dir + ";" +
                    spec.isolation.text());
    if (!fork_answer) co_return std::unexpected(not_set_up("fork_session_at"));
    co_return *fork_answer;
  }

  std::optional<std::string> completed_turn_leaf_id(std::string_view acp_session_id) const override {
    auto found = leaf_ids.find(acp_session_id);
    if (found == leaf_ids.end()) return std::nullopt;
    return found->second;
  }

 private:
  static std::string flag(bool value) { return value ? "true" : "false"; }
  static std::string keys(const SpawnEnv& env) {
    std::string out;
    for (const auto& [name, value] : env)
      out += (out.empty() ? "" : ",") + name;
    return out;
  }

  std::optional<runtime::backend::CommandSender> command_sender_;
  std::optional<runtime::backend::CommandReceiver> command_receiver_;
};

}  // namespace keshd::testing
