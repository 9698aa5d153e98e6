// DaemonServer::create over a real daemon home: which backend it starts
// with, the identity it settles on, and what it refuses.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <regex>
#include <string>

#include "config/provider_config/provider_config.hpp"
#include "daemon/server.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon {
namespace {

using config::provider_config::ProviderConfig;

// A cloud address nothing listens on: the bootstrap lookup fails at once.
constexpr std::string_view kDeadCloud = "http://127.0.0.1:1";

// Fixture that writes real configuration files under a temporary home and runs the asynchronous
// DaemonServer::create to its end on a private io_context. A test writes backend.toml first if it
// needs one, then passes the result of write_daemon_toml to create(), so the config in memory and
// the file on disk agree.
class ServerConstructionTest : public ::testing::Test {
 protected:
  // daemon.toml naming `team` (or none), with the actor id given.
  config::DaemonConfig write_daemon_toml(std::optional<std::string> team, std::string actor_id) {
    config::DaemonConfig config = config::DaemonConfig::bootstrap();
    config.active_team = std::move(team);
    config.actor.id = std::move(actor_id);
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and this helper
    // returns the config.
    EXPECT_TRUE(config.save(layout_.daemon_toml()).has_value());
    return config;
  }

  // backend.toml in the state directory of `dir_team`, saying `team_id`.
  void write_backend_toml(std::string_view dir_team, std::string team_id, std::string actor_id) {
    // The directory and the team_id inside the file are separate arguments so that a test can make
    // them disagree. A failed ASSERT below leaves only this helper; the calling test carries on.
    const ProviderConfig provider{.url = std::string(kDeadCloud),
                                  .refresh_token = "refresh-secret",
                                  .team_id = std::move(team_id),
                                  .actor_id = std::move(actor_id)};
    ASSERT_TRUE(
        ProviderConfig::write_backend_toml(layout_.team_state_dir(dir_team) / "backend.toml", provider)
            .has_value());
  }

  // Returns a reference into result_, so it holds only until the next create() call, which
  // destroys the previous server before building a new one.
  std::expected<DaemonServer, KeshError>& create(config::DaemonConfig config) {
    result_.reset();
    std::exception_ptr failure;
    // The handler writes to a local by reference; that works because io_.run() below finishes the
    // coroutine before this function returns.
    boost::asio::co_spawn(io_, build(this, std::move(config)),
                          [&](std::exception_ptr error) { failure = error; });
    io_.run();
    // An io_context that has run out of work stays stopped. Without the restart, a second create()
    // in the same test would return from run() at once and leave result_ empty.
    io_.restart();
    // This must come before the dereference: if build threw, result_ was never filled.
    if (failure) std::rethrow_exception(failure);
    return *result_;
  }

  // Static with an explicit self, and config taken by value, so the coroutine frame owns the
  // config across suspensions. The outcome goes into result_, whether it is a server or an error.
  static boost::asio::awaitable<void> build(ServerConstructionTest* self, config::DaemonConfig config) {
    self->result_.emplace(
        co_await DaemonServer::create(std::move(config), self->layout_, self->layout_.daemon_toml()));
  }

  std::string error_text(const std::expected<DaemonServer, KeshError>& result) {
    if (result) return "(built)";
    return result.error().message();
  }

  // Member order matters. layout_ is initialised from home_, and destruction runs in reverse: the
  // server goes first, then the io_context, and the temporary home last.
  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
  // The server is bound to this io_context and dies before it.
  boost::asio::io_context io_;
  std::optional<std::expected<DaemonServer, KeshError>> result_;
};

// regex_match needs the whole string to match, so surrounding text or uppercase digits fail. The
// fixed 4 is the UUID version and [89ab] the variant.
bool is_lower_uuid_v4(const std::string& text) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, uuid);
}

// Two identities are told apart here: config.actor.id gets a generated UUID, while
// server->actor_id and the topics stay empty because no backend.toml supplied an actor.
TEST_F(ServerConstructionTest, WithoutBackendTomlStartsUnclaimedWithARandomActorForABlankOne) {
  for (const std::string configured : {"", "   ", "\t\n"}) {
    SCOPED_TRACE("actor id \"" + configured + "\"");
    // A fresh capture for each pass, so the warning found below was logged by this server and not
    // by an earlier one.
    testing::LogCapture logs;
    auto& server = create(write_daemon_toml(std::nullopt, configured));
    ASSERT_TRUE(server.has_value()) << error_text(server);
    EXPECT_FALSE(server->deferred_backend->is_claimed());
    // Both pointers name the same object, so the unclaimed server already works through the
    // deferred backend.
    EXPECT_EQ(server->backend.get(), server->deferred_backend.get());
    EXPECT_EQ(server->actor_id, "");
    EXPECT_TRUE(is_lower_uuid_v4(server->config.actor.id)) << server->config.actor.id;
    EXPECT_EQ(server->topics.team_id(), "");
    EXPECT_EQ(server->topics.actor_id(), "");
    EXPECT_NE(
        logs.text().find("warning no backend.toml — starting unclaimed; the HTTP control plane will serve "
                         "setup at /v1/setup (run `keshd setup` for the URL), or run `keshd init "
                         "<invite-url>`"),
        std::string::npos)
        << logs.text();
  }
}

TEST_F(ServerConstructionTest, AnUnclaimedStartKeepsAConfiguredActorId) {
  auto& server = create(write_daemon_toml(std::nullopt, "actor-from-toml"));
  ASSERT_TRUE(server.has_value()) << error_text(server);
  EXPECT_EQ(server->config.actor.id, "actor-from-toml");
  EXPECT_EQ(server->actor_id, "");
}

TEST_F(ServerConstructionTest, BuildsNoSessionManagerWithoutATeam) {
  auto& server = create(write_daemon_toml(std::nullopt, "a1"));
  ASSERT_TRUE(server.has_value()) << error_text(server);
  EXPECT_EQ(server->session_manager, nullptr);
  // try_lock gives an empty result when the client is already held, so this also shows that
  // construction left it unlocked.
  auto client = server->rpc_client->try_lock();
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->team_id(), std::nullopt);
}

// A team in daemon.toml is enough for a session manager, even with no backend.toml. The actor a1
// is then only the configured one, and the manager's actor_id() stays empty.
TEST_F(ServerConstructionTest, BuildsTheSessionManagerForTheNamedTeamWithTheLiveTee) {
  auto& server = create(write_daemon_toml("team-a", "a1"));
  ASSERT_TRUE(server.has_value()) << error_text(server);
  ASSERT_NE(server->session_manager, nullptr);
  EXPECT_EQ(server->session_manager->team_id(), "team-a");
  EXPECT_EQ(server->session_manager->configured_actor_id(), "a1");
  EXPECT_EQ(server->session_manager->actor_id(), "");
  EXPECT_EQ(server->topics.team_id(), "team-a");
  EXPECT_EQ((*server->rpc_client->try_lock())->team_id(), std::optional<std::string>("team-a"));

  // The tee the manager holds is the server's: what it sends reaches a
  // subscriber of the server's tee.
  ASSERT_TRUE(server->session_manager->live_tee().has_value());
  EXPECT_EQ(server->live_tee.receiver_count(), 0u);
  // Subscribing comes before the send, so the event has a receiver to reach; the count of 0 above
  // shows that nobody else was listening.
  auto receiver = server->live_tee.subscribe();
  EXPECT_TRUE(server->session_manager->live_tee()->send({"kesh/team-a/session/s1/live", {1, 2}}));
  EXPECT_EQ(std::get<http::live_events::LiveTeeEvent>(receiver.try_receive()).topic,
            "kesh/team-a/session/s1/live");
}

// The file sits in the directory of the active team, team-a, but its content says team-b. The
// content decides, and construction is refused.
TEST_F(ServerConstructionTest, RefusesABackendTomlOfAnotherTeam) {
  write_backend_toml("team-a", "team-b", "agent-1");
  auto& server = create(write_daemon_toml("team-a", "a1"));
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(
      server.error().message(),
      "config error: active_team points at team-a but teams/team-a/state/backend.toml says team_id=team-b — "
      "that backend.toml belongs to a different team's directory. Stop keshd and run `keshd init` to "
      "re-onboard");
}

TEST_F(ServerConstructionTest, ComparesABackendTomlWithNoTeamNamedAgainstNone) {
  write_backend_toml("_unclaimed", "team-b", "agent-1");
  // A team of only spaces counts as no team and must give the same message as an absent one.
  for (const std::optional<std::string>& team :
       {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    SCOPED_TRACE(team ? "blank team" : "no team");
    auto& server = create(write_daemon_toml(team, "a1"));
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(
        server.error().message(),
        "config error: active_team points at <none> but teams/<none>/state/backend.toml says "
        "team_id=team-b — that backend.toml belongs to a different team's directory. Stop keshd and run "
        "`keshd init` to re-onboard");
  }
}

TEST_F(ServerConstructionTest, AcceptsABackendTomlWhoseTeamIsLiterallyNone) {
  write_backend_toml("_unclaimed", "<none>", "agent-1");
  auto& server = create(write_daemon_toml(std::nullopt, "a1"));
  ASSERT_TRUE(server.has_value()) << error_text(server);
  EXPECT_EQ(server->config.actor.id, "agent-1");
  EXPECT_EQ(server->session_manager, nullptr);
}

// When the teams match, the actor from backend.toml replaces a1 from daemon.toml everywhere it is
// kept. The cloud address is dead, so a failed lookup must not stop construction.
TEST_F(ServerConstructionTest, AdoptsTheActorOfAMatchingBackendToml) {
  write_backend_toml("team-a", "team-a", "agent-1");
  testing::LogCapture logs;
  auto& server = create(write_daemon_toml("team-a", "a1"));
  ASSERT_TRUE(server.has_value()) << error_text(server);
  EXPECT_TRUE(server->deferred_backend->is_claimed());
  EXPECT_EQ(server->config.actor.id, "agent-1");
  EXPECT_EQ(server->actor_id, "agent-1");
  EXPECT_EQ(server->topics.actor_id(), "agent-1");
  EXPECT_EQ(server->session_manager->configured_actor_id(), "agent-1");
  EXPECT_NE(logs.text().find("info backend client initialised"), std::string::npos) << logs.text();
  // The refresh token written to backend.toml must not reach the log.
  EXPECT_EQ(logs.text().find("refresh-secret"), std::string::npos) << logs.text();
}

TEST_F(ServerConstructionTest, PassesOnWhatStopsConstruction) {
  struct Case {
    const char* name;
    std::function<void(const Layout&)> prepare;
    std::string prefix;
  };
  const Case cases[] = {
      {"backend.toml that does not parse",
       [](const Layout& layout) {
         test_files::write_file(layout.team_state_dir("team-a") / "backend.toml", "kind = \n");
       },
       "config error: backend config init failed: parse backend.toml: "},
      {"backend.toml that is a directory",
       [](const Layout& layout) {
         // The path exists but cannot be read as a file. Only the general prefix is checked,
         // without the parse wording of the case before.
         std::filesystem::create_directories(layout.team_state_dir("team-a") / "backend.toml");
       },
       "config error: backend config init failed: "},
      {"runtimes.toml that does not parse",
       [](const Layout& layout) {
         // No backend.toml is written here, so construction gets past the backend step and fails
         // on the runtimes file.
         test_files::write_file(layout.team_state_dir("team-a") / "runtimes.toml", "bindings = \n");
       },
       "config error: parse "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left behind. Otherwise the backend.toml directory would still
    // be there in the last case and fail it before runtimes.toml was read.
    std::filesystem::remove_all(layout_.teams_dir());
    c.prepare(layout_);
    auto& server = create(write_daemon_toml("team-a", "a1"));
    ASSERT_FALSE(server.has_value());
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the prefix.
    EXPECT_EQ(server.error().message().rfind(c.prefix, 0), 0u) << server.error().message();
  }
}

// The four receivers must still be in the server after construction, ready to be taken, while the
// parts checked for nullptr are not set by create.
TEST_F(ServerConstructionTest, HandsOverEveryReceiverAndBoundsTheLoopQueues) {
  auto& server = create(write_daemon_toml(std::nullopt, "a1"));
  ASSERT_TRUE(server.has_value()) << error_text(server);
  EXPECT_TRUE(server->mqtt_command_rx.has_value());
  EXPECT_TRUE(server->mqtt_recovery_rx.has_value());
  EXPECT_TRUE(server->cron_turn_event_rx.has_value());
  EXPECT_TRUE(server->cold_attach_rx.has_value());
  EXPECT_EQ(server->channel_manager, nullptr);
  EXPECT_EQ(server->runtime_supervisor, nullptr);
  EXPECT_EQ(server->http, nullptr);
  EXPECT_EQ(server->mqtt_connected, nullptr);

  // Counts how many items a queue takes before try_send refuses one. Nothing reads meanwhile, so
  // the count is the capacity. The 4096 limit ends the loop if a queue has no bound, and the
  // comparison then fails.
  auto fill = [](const auto& sender, auto make) {
    std::size_t sent = 0;
    while (sent < 4096 && sender.try_send(make(sent)).has_value())
      ++sent;
    return sent;
  };
  // Records 0 to 15 are accepted and the seventeenth is refused, giving 16.
  EXPECT_EQ(fill(server->cold_attach_tx,
                 [](std::size_t n) {
                   return server::runtime_lifecycle::ColdAttach(
                       server::runtime_lifecycle::cold_attach::Record{std::to_string(n), "w", "acp"});
                 }),
            16u);
  EXPECT_EQ(
      fill(server->cron_turn_event_tx, [](std::size_t) { return runtime::events::CheckedOutTurnEvent{}; }),
      1024u);

  // The runtime manager and its agent backend both know the context service.
  auto manager = server->runtime_manager->try_lock();
  ASSERT_TRUE(manager.has_value());
  EXPECT_EQ((*manager)->context_service(), server->context_service);
}

TEST_F(ServerConstructionTest, RefreshingTheRpcPublisherSkipsAHeldClient) {
  auto& server = create(write_daemon_toml(std::nullopt, "a1"));
  ASSERT_TRUE(server.has_value()) << error_text(server);
  auto [other, other_rx] = mqtt::publisher::MqttPublisher::channel();
  // A separate publisher object, so comparing pointers shows whether a refresh replaced it.
  auto stale = std::make_shared<mqtt::publisher::MqttPublisher>(std::move(other));
  (*server->rpc_client->try_lock())->set_publisher(stale);

  {
    // The lock is held across the refresh, which must return without waiting and leave the stale
    // publisher in place.
    auto held = server->rpc_client->try_lock();
    server->refresh_rpc_client_publisher();
    EXPECT_EQ((*held)->publisher(), stale);
  }
  // The guard was released at the end of the block, so this second refresh gets the client and
  // installs the server's own publisher. A skipped refresh is made good by calling it again.
  server->refresh_rpc_client_publisher();
  EXPECT_EQ((*server->rpc_client->try_lock())->publisher(), server->publisher);
}

}  // namespace
}  // namespace keshd::daemon
