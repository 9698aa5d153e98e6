#pragma once

// Shared set-up of the offline restart tests: a scripted team cloud, a real
// runtime manager over a fake agent backend, and session messages with
// mentions.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/records/stored_message.hpp"
#include "core/layout.hpp"
#include "fakes/fake_agent_backend.hpp"
#include "fakes/fake_backend.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/launch_config.hpp"
#include "runtime/manager.hpp"
#include "runtime/shared_manager.hpp"

namespace keshd::daemon::server::offline_restart::testing {

inline constexpr std::string_view kAgent = "daemon-actor";

// A message from `sender` mentioning `mentions`.
inline backend::records::StoredMessage message(std::string id, std::string sender,
                                               std::vector<std::string> mentions = {}) {
  backend::records::StoredMessage out;
  out.message_id = std::move(id);
  out.session_id = "s1";
  out.sender_actor_id = std::move(sender);
  out.kind = "text";
  std::string list;
  for (const std::string& actor : mentions)
    list += (list.empty() ? "\"" : ",\"") + actor + "\"";
  out.metadata_json = R"({"mention_actor_ids":[)" + list + "]}";
  return out;
}

// Owns what a planner or an apply needs; `CloudT` is the cloud fake.
template <class CloudT = keshd::testing::FakeBackend>
class World {
 public:
  World() : layout_(home_.keshd_home()) {
    cloud->team = "team-1";
    cloud->actor = std::string(kAgent);
    auto fake = std::make_unique<keshd::testing::FakeAgentBackend>();
    agent = fake.get();
    manager = std::make_shared<runtime::SharedRuntimeManager>(std::make_unique<runtime::RuntimeManager>(
        layout_, runtime::default_launch_configs(), cloud, std::move(fake)));
  }

  // Registers an idle runtime serving `session_id` (its id too).
  runtime::backend::CommandReceiver add_runtime(const std::string& session_id, const std::string& worktree,
                                                const std::string& workspace_id) {
    auto [commands, received] = runtime::backend::command_channel();
    runtime::RuntimeHandle handle(session_id, kesh::AgentType::AGENT_TYPE_PI, worktree, workspace_id);
    handle.commands = std::move(commands);
    handle.session_id = session_id;
    handle.acp_session_id = "acp-" + session_id;
    handle.status = kesh::AgentStatus::AGENT_STATUS_IDLE;
    auto locked = manager->try_lock();
    if (!locked || !(*locked)->register_runtime(std::move(handle))) throw std::runtime_error("register");
    return std::move(received);
  }

  quorval::testing::TempHome home_;
  Layout layout_;
  boost::asio::io_context io;
  std::shared_ptr<CloudT> cloud = std::make_shared<CloudT>();
  keshd::testing::FakeAgentBackend* agent = nullptr;
  std::shared_ptr<runtime::SharedRuntimeManager> manager;
};

}  // namespace keshd::daemon::server::offline_restart::testing
