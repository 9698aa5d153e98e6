// The team wait's adoption of a team on disk and the rebuild that follows,
// on a server built unclaimed over a real daemon home.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>

#include "config/provider_config/provider_config.hpp"
#include "daemon/server.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon {
namespace {

using config::provider_config::ProviderConfig;

// Members are built in the order they are declared: layout_ reads home_, so home_ must come first.
// They are destroyed in reverse, so the server goes before the io_context it was created on and
// before the temporary home.
class ServerTeamTest : public ::testing::Test {
 protected:
  // Replaces the whole file, starting from a fresh bootstrap config, so two calls differ only in
  // team and actor. It returns void because ASSERT_TRUE can only be used in a void function.
  void write_daemon_toml(std::optional<std::string> team, std::string actor_id) {
    config::DaemonConfig config = config::DaemonConfig::bootstrap();
    config.active_team = std::move(team);
    config.actor.id = std::move(actor_id);
    ASSERT_TRUE(config.save(layout_.daemon_toml()).has_value());
  }

  DaemonServer& create_unclaimed() {
    write_daemon_toml(std::nullopt, "");
    auto loaded = config::DaemonConfig::load(layout_.daemon_toml());
    EXPECT_TRUE(loaded.has_value());
    std::exception_ptr failure;
    // The coroutine's outcome arrives through the handler, and failure is rethrown below once
    // run() has returned, so an exception from create reaches the test.
    boost::asio::co_spawn(io_, build(this, std::move(*loaded)),
                          [&](std::exception_ptr error) { failure = error; });
    io_.run();
    // run() leaves the context stopped when its work is done; without restart() a later run()
    // would return at once.
    io_.restart();
    if (failure) std::rethrow_exception(failure);
    EXPECT_TRUE(server_ && server_->has_value());
    return **server_;
  }

  // Static, with the config taken by value, so the coroutine frame owns the config while create is
  // suspended.
  static boost::asio::awaitable<void> build(ServerTeamTest* self, config::DaemonConfig config) {
    self->server_.emplace(
        co_await DaemonServer::create(std::move(config), self->layout_, self->layout_.daemon_toml()));
  }

  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
  boost::asio::io_context io_;
  std::optional<std::expected<DaemonServer, KeshError>> server_;
};

TEST_F(ServerTeamTest, ADaemonStartedUnclaimedTalksOnTheTopicsOfTheActorItAdopted) {
  DaemonServer& server = create_unclaimed();
  ASSERT_EQ(server.actor_id, "");

  // Onboarding outside the daemon: daemon.toml names the team, its
  // backend.toml the actor.
  write_daemon_toml("team-b", "");
  const ProviderConfig provider{.url = "http://127.0.0.1:1",
                                .refresh_token = "refresh-secret",
                                .team_id = "team-b",
                                .actor_id = "agent-9"};
  ASSERT_TRUE(ProviderConfig::write_backend_toml(layout_.team_state_dir("team-b") / "backend.toml", provider)
                  .has_value());

  server.adopt_team_from_disk(layout_);
  server.rebuild_for_team(layout_);

  // daemon.toml still has an empty actor id here, so "agent-9" can only have come from
  // backend.toml.
  EXPECT_EQ(server.topics.team_id(), "team-b");
  EXPECT_EQ(server.topics.actor_id(), "agent-9");
  EXPECT_EQ(server.topics.actor_inbox(), "kesh/team-b/agent-9/inbox");
  EXPECT_EQ(server.topics.actor_rpc_req(), "kesh/team-b/agent-9/rpc/req");
  ASSERT_NE(server.session_manager, nullptr);
  EXPECT_EQ(server.session_manager->team_id(), "team-b");
  EXPECT_EQ(server.session_manager->configured_actor_id(), "agent-9");
  // The store path must follow the adopted team too, or sessions would be kept under the state of
  // no team.
  EXPECT_EQ(server.session_store_path, layout_.team_state_dir("team-b") / "runtimes.toml");
}

}  // namespace
}  // namespace keshd::daemon
