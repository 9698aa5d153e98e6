#pragma once

// A runtime table whose runtimes are attached through the scripted agent
// backend, as a start attaches them: the first attach creates the backend's
// one command channel and every runtime holds a copy of its sending end. The
// test plays the command loop through loop().

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fakes/fake_agent_backend.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/manager.hpp"

namespace keshd::runtime::testing_support {

class AttachedRuntimes : public ::testing::Test {
 protected:
  AttachedRuntimes() : layout_(home_.keshd_home()) {}

  // The manager, built on first use with the scripted backend (or the one
  // put in `next_backend_`) and, unless without_cloud() came first, the fake
  // cloud.
  RuntimeManager& manager() {
    if (!manager_) {
      std::unique_ptr<testing::FakeAgentBackend> fake = std::move(next_backend_);
      if (!fake) fake = std::make_unique<testing::FakeAgentBackend>();
      fake_ = fake.get();
      manager_.emplace(layout_, default_launch_configs(), cloud_, std::move(fake));
    }
    return *manager_;
  }

  void without_cloud() { cloud_.reset(); }

  // Starts over for the next case of a table: no manager, no command loop,
  // no catalog file.
  void fresh() {
    loop_.reset();
    manager_.reset();
    fake_ = nullptr;
    std::filesystem::remove(workspace::model_catalog::DeviceModelCatalog::default_path(layout_));
  }

  // Attaches runtime `id` (also its session id) through the backend and
  // registers it; its agent session is "pi:/sessions/<id>.jsonl".
  RuntimeHandle& add(const std::string& id, const std::string& owner = "") {
    manager();
    fake_->attach_answers.push_back(
        backend::AcpStartupMetadata{{}, "pi:/sessions/" + id + ".jsonl", "pi-gen-" + id, std::nullopt});
    RuntimeHandle handle(id, kesh::AgentType::AGENT_TYPE_PI, "/w/" + id, "ws-" + id);
    handle.session_id = id;
    handle.owner_actor_id = owner;
    handle.status = kesh::AgentStatus::AGENT_STATUS_IDLE;
    auto attached = testing::run_awaitable(attach(manager(), handle.agent_id));
    EXPECT_TRUE(attached) << attached.error().message();
    if (attached) {
      handle.commands = attached->commands;
      handle.acp_session_id = attached->metadata.acp_session_id;
      handle.host_generation_id = attached->metadata.host_generation_id;
    }
    EXPECT_TRUE(manager().register_runtime(std::move(handle)));
    return *manager().get_handle(id);
  }

  // A runtime that has no command channel yet.
  RuntimeHandle& add_unattached(const std::string& id) {
    RuntimeHandle handle(id, kesh::AgentType::AGENT_TYPE_PI, "/w/" + id, "ws-" + id);
    handle.session_id = id;
    EXPECT_TRUE(manager().register_runtime(std::move(handle)));
    return *manager().get_handle(id);
  }

  // The receiving end of the backend's command channel (after an attach).
  backend::CommandReceiver& loop() {
    if (!loop_) loop_ = fake_->take_command_receiver();
    EXPECT_TRUE(loop_.has_value()) << "no runtime was attached";
    return *loop_;
  }

  // Ends the command loop: every later send fails.
  void end_loop() {
    loop();
    loop_.reset();
  }

  // The next command the manager queued, or none.
  std::optional<backend::AcpCommand> next_command() {
    auto command = loop().try_receive();
    if (!command) return std::nullopt;
    return std::move(*command);
  }

  quorval::testing::TempHome home_;
  Layout layout_;
  std::shared_ptr<testing::FakeBackend> cloud_ = std::make_shared<testing::FakeBackend>();
  std::unique_ptr<testing::FakeAgentBackend> next_backend_;
  testing::FakeAgentBackend* fake_ = nullptr;
  std::optional<RuntimeManager> manager_;
  std::optional<backend::CommandReceiver> loop_;

 private:
  static boost::asio::awaitable<std::expected<backend::AttachedSession, KeshError>> attach(
      RuntimeManager& table, std::string id) {
    auto locked = co_await table.agent_backend()->lock();
    if (!locked) co_return std::unexpected(KeshError::agent("backend lock abandoned"));
    backend::AttachRequest request;
    request.session_id = id;
    request.working_dir = "/w/" + id;
    auto attached = co_await (*locked)->attach_session(std::move(request));
    co_return attached;
  }
};

}  // namespace keshd::runtime::testing_support
