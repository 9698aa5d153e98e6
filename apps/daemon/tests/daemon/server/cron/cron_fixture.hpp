#pragma once

// A runtime table for the cron arms: a real manager (scripted agent backend,
// no cloud) behind its lock, in a temporary home, with runtimes registered
// directly.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/fake_agent_backend.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/launch_config.hpp"
#include "runtime/shared_manager.hpp"

namespace keshd::daemon::server::cron {

class CronRuntimes : public ::testing::Test {
 protected:
  CronRuntimes()
      : layout_(home_.keshd_home()),
        runtimes_(std::make_unique<runtime::RuntimeManager>(layout_, runtime::default_launch_configs(),
                                                            nullptr,
                                                            std::make_unique<testing::FakeAgentBackend>())) {}

  // The locked manager; the test body is not a coroutine, so nothing waits.
  runtime::RuntimeManager& manager() {
    auto locked = runtimes_.try_lock();
    EXPECT_TRUE(locked.has_value());
    return **locked;
  }

  // Registers runtime `id` whose agent session is `acp_session_id`.
  runtime::RuntimeHandle& add(const std::string& id, const std::string& acp_session_id = "") {
    runtime::RuntimeHandle handle(id, kesh::AgentType::AGENT_TYPE_PI, "/w/" + id, "ws-" + id);
    handle.session_id = id;
    handle.acp_session_id = acp_session_id;
    EXPECT_TRUE(manager().register_runtime(std::move(handle)));
    return *manager().get_handle(id);
  }

  quorval::testing::TempHome home_;
  Layout layout_;
  runtime::SharedRuntimeManager runtimes_;
};

}  // namespace keshd::daemon::server::cron
