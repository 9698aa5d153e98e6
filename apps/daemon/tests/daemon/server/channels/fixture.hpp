#pragma once

// A daemon home with an active team "t1", the server state the channel
// commands use, and a way to run one command and read its reply.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "config/daemon_config.hpp"
#include "core/error.hpp"
#include "core/sync/oneshot.hpp"
#include "daemon/server/channels/handle_command.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/records/json_value.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon::server::channels::test {

namespace cmd = control_socket::command;

inline quorval::records::JsonValue json(const std::string& text) {
  auto parsed = quorval::records::parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : quorval::records::JsonValue();
}

class ChannelCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.active_team = "t1";
    ASSERT_TRUE(config_.save(layout_.daemon_toml()));
  }

  // Runs the command that `make` builds around a reply sender; its reply.
  template <class Make>
  std::string ask(Make make) {
    auto [sender, receiver] = core::sync::oneshot<std::string>();
    run(make(std::move(sender)));
    auto settled = receiver.try_receive();
    if (!settled || !*settled) return "<no reply>";
    return **settled;
  }

  void run(control_socket::SockCommand command) {
    keshd::testing::run_awaitable(handle_channel_command(std::move(command), services_));
  }

  quorval::testing::TempHome temp_;
  Layout layout_{temp_.keshd_home()};
  config::DaemonConfig config_ = config::DaemonConfig::bootstrap();
  std::shared_ptr<ChannelManager> manager_;
  ChannelCommandServices services_{.config = config_, .layout = layout_, .channel_manager = manager_};
};

}  // namespace keshd::daemon::server::channels::test
