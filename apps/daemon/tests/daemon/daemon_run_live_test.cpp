// The real `keshd start` through its start-up to a running main loop, against
// a loopback fake cloud and the real mosquitto broker, and its stop.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "config/daemon_config.hpp"
#include "config/provider_config/provider_config.hpp"
#include "core/error.hpp"
#include "core/layout.hpp"
#include "daemon/server/control_socket/sock_command.hpp"
#include "fakes/files.hpp"
#include "quorval/proto/quorval/rpc.pb.hpp"
#include "quorval/proto/quorval/runtime_control.pb.hpp"
#include "quorval/testing/fake_http_server.hpp"
#include "quorval/testing/mosquitto_broker.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"
#include "server/control_socket/socket_fixture.hpp"

namespace keshd::daemon_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config::provider_config::ProviderConfig;
using quorval::testing::CannedResponse;
using quorval::testing::Child;
using quorval::testing::RecordedRequest;

constexpr std::string_view kRefreshPath = "/v1/auth/refresh";

class DaemonRunLive : public ::testing::Test {
 protected:
  DaemonRunLive() : layout_(home_.keshd_home()) {}

  // The daemon's own account of a failed run goes with the test's.
  void TearDown() override {
    if (HasFailure()) std::cerr << "keshd.log:\n" << log_text();
  }

  fs::path run_dir() const { return layout_.run_dir(); }
  fs::path socket_path() const { return run_dir() / "keshd.sock"; }
  std::string log_text() const {
    std::error_code error;
    if (!fs::exists(layout_.logs_dir() / "keshd.log", error)) return "";
    return test_files::read_file(layout_.logs_dir() / "keshd.log");
  }
  bool wait_for_log(const std::string& needle, std::chrono::seconds limit = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log_text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // A claimed home: the team's backend.toml names the fake cloud, daemon.toml
  // the team, the actor and the broker.
  void claim(const std::string& broker_url) {
    cloud_ = quorval::testing::FakeHttpServer::start().value();
    cloud_->set_handler([](const RecordedRequest& request) {
      if (request.target == kRefreshPath) {
        const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() +
                             3600;
        return CannedResponse{
            .status = 200,
            .headers = {{"Content-Type", "application/json"}},
            .body = R"({"accessToken":"AT-1","expiresAt":)" + std::to_string(expires) + "}"};
      }
      return CannedResponse{.status = 404, .headers = {{"Content-Type", "application/json"}}, .body = "{}"};
    });
    // A home that already went through its one-time layout clean-up, which
    // would take daemon.toml for a file of the old layout.
    test_files::write_file(layout_.home() / "teams" / ".v1-purged", "v1 layout removed\n");
    config::DaemonConfig daemon_config = config::DaemonConfig::bootstrap();
    daemon_config.active_team = "team-1";
    daemon_config.actor.id = "actor-1";
    daemon_config.mqtt.broker_url = broker_url;
    ASSERT_TRUE(daemon_config.save(layout_.daemon_toml()).has_value());
    const ProviderConfig provider{
        .url = cloud_->url(), .refresh_token = "refresh-secret", .team_id = "team-1", .actor_id = "actor-1"};
    ASSERT_TRUE(
        ProviderConfig::write_backend_toml(layout_.team_state_dir("team-1") / "backend.toml", provider)
            .has_value());
  }

  Child start() {
    Child daemon = Child::spawn({KESHD_BINARY, "start"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && !fs::is_socket(socket_path()) && daemon.running())
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::is_socket(socket_path())) << daemon.err() << log_text();
    return daemon;
  }

  quorval::testing::TempHome home_;
  Layout layout_;
  std::optional<quorval::testing::FakeHttpServer> cloud_;
};

TEST_F(DaemonRunLive, AnUnclaimedDaemonAnswersOnItsSocketAndStopsOnSigterm) {
  // A run folder left open to others by an earlier program is closed again.
  fs::create_directories(run_dir());
  fs::permissions(run_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  // A cron run that an earlier daemon left running.
  const fs::path run_log = layout_.team_dir("_unclaimed") / "cron" / "runs" / "j1.jsonl";
  test_files::write_file(
      run_log, R"({"runId":"r1","jobId":"j1","startedAt":"2026-03-01T08:00:00Z","status":"running"})"
               "\n");
  Child daemon = start();
  // The HTTP API is up before any team is known.
  EXPECT_TRUE(wait_for_log("http listener bound addr=127.0.0.1:")) << log_text();
  EXPECT_TRUE(fs::exists(run_dir() / "keshd.http.token"));
  EXPECT_EQ(fs::status(run_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(socket_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  using daemon::server::control_socket::testing::exchange;
  EXPECT_EQ(exchange(socket_path(), R"({"cmd":"resolve-reply-token","reply_token":" rt-9 "})"
                                    "\n")
                .text,
            R"({"ok":false,"error":"unknown reply_token — use the token from this chat's prompt"})"
            "\n");
  EXPECT_EQ(exchange(socket_path(), R"({"cmd":"resolve-reply-token"})"
                                    "\n")
                .text,
            R"({"ok":false,"error":"missing reply_token"})"
            "\n");

  // Cron came up with the local services: the interrupted run is closed.
  EXPECT_TRUE(wait_for_log("cron: scheduler started (tick every 15s) generation=1")) << log_text();
  EXPECT_NE(log_text().find("cron: reconciling interrupted runs as stale count=1"), std::string::npos)
      << log_text();
  EXPECT_NE(test_files::read_file(run_log).find(R"("status":"stale")"), std::string::npos)
      << test_files::read_file(run_log);

  daemon.signal(SIGTERM);
  auto ended = daemon.wait(15s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  EXPECT_FALSE(fs::exists(socket_path()));
  // The port file goes with the listener; the root token stays, owner-only,
  // for the next start.
  EXPECT_FALSE(fs::exists(run_dir() / "keshd.http.port"));
  EXPECT_TRUE(fs::exists(run_dir() / "keshd.http.token"));
  EXPECT_EQ(test_files::mode_of(run_dir() / "keshd.http.token"), 0600u);
  const std::string log = log_text();
  EXPECT_NE(log.find("shutdown signal received while awaiting team_id"), std::string::npos) << log;
  // The exit sequence is for a daemon that reached its loop.
  EXPECT_EQ(log.find("daemon shutdown: draining channels and local runtimes"), std::string::npos) << log;
}

TEST_F(DaemonRunLive, AClaimedDaemonConnectsRunsItsLoopAndStopsInOrder) {
  auto broker = quorval::testing::MosquittoBroker::start();
  ASSERT_TRUE(broker.has_value()) << broker.error().message;
  claim(broker->tcp_url());
  Child daemon = start();
  ASSERT_TRUE(wait_for_log("MQTT connected, listening for commands actor_id=actor-1")) << log_text();
  // The restore announced the daemon: its retained state is on the broker.
  auto retained = quorval::testing::run({"mosquitto_sub", "-p", std::to_string(broker->tcp_port()), "-t",
                                         "kesh/team-1/#", "-v", "-C", "1", "-W", "5"});
  EXPECT_NE(retained.out.find("kesh/team-1/"), std::string::npos) << retained.out << retained.err;
  EXPECT_NE(retained.out.find("actor-1"), std::string::npos) << retained.out << retained.err;

  // A runtime request from a member's desk reaches the runtime handlers over
  // the broker and is answered on the desk's response topic.
  {
    quorval::RpcRequest request;
    request.request_id = "r-live";
    request.requester_actor_id = "desk";
    request.method =
        quorval::RpcRequest::RuntimeStop{quorval::RuntimeStopRequest{.runtime_id = "no-such-runtime"}};
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(request.encode(bytes));
    const fs::path payload = home_.home() / "rpc-request.bin";
    test_files::write_file(payload, std::string(bytes.begin(), bytes.end()));
    const std::string port = std::to_string(broker->tcp_port());
    Child answers = Child::spawn(
        {"mosquitto_sub", "-p", port, "-t", "kesh/team-1/desk/rpc/res", "-C", "1", "-W", "15", "-N"});
    // Published until the subscriber, which may still be connecting, has
    // its answer.
    for (int i = 0; i < 50 && answers.running(); ++i) {
      (void)quorval::testing::run({"mosquitto_pub", "-p", port, "-t", "kesh/team-1/actor-1/rpc/req", "-q",
                                   "1", "-f", payload.string()});
      std::this_thread::sleep_for(200ms);
    }
    auto answered = answers.wait(15s);
    ASSERT_TRUE(answered.has_value());
    const std::string& raw = answered->out;
    auto response = quorval::RpcResponse::decode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    ASSERT_TRUE(response.has_value()) << raw;
    EXPECT_EQ(response->request_id, "r-live");
    EXPECT_EQ(response->requester_actor_id, "desk");
  }

  // The loop serves the control socket now: a command the loop handles gets
  // its answer, the control word "shutdown" ends the daemon in order.
  using daemon::server::control_socket::testing::exchange;
  const auto reply = exchange(socket_path(), "channel-status\n");
  EXPECT_FALSE(reply.timed_out);
  EXPECT_TRUE(reply.text.starts_with(
      R"([{"platform":"discord","enabled":false,"connected":false,"last_error":null},)"))
      << reply.text;
  EXPECT_TRUE(
      reply.text.ends_with(R"({"platform":"seatalk","enabled":false,"connected":false,"last_error":null}])"
                           "\n"))
      << reply.text;
  const auto prepared = exchange(socket_path(), R"({"cmd":"cron-prepare-session","session_key":"job-1"})"
                                                "\n");
  EXPECT_EQ(prepared.text,
            R"({"ok":false,"error":"cron-prepare-session: session_key must start with 'cron/'"})"
            "\n");
  // "prompt-await" is prepared by the loop: a payload it refuses is answered at once.
  const auto awaited =
      exchange(socket_path(), R"({"cmd":"prompt-await","session_key":"job-1","message":"hi"})"
                              "\n");
  EXPECT_EQ(awaited.text,
            R"x({"ok":false,"error":"prompt-await: session_key must start with 'cron/' (got \"job-1\")"})x"
            "\n");
  (void)exchange(socket_path(), "shutdown\n");
  auto ended = daemon.wait(20s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  const std::string log = log_text();
  EXPECT_NE(log.find("shutdown control command received, draining channels"), std::string::npos) << log;
  EXPECT_NE(log.find("daemon shutdown: draining channels and local runtimes"), std::string::npos) << log;
  if (std::getenv("SHOW_LOG")) std::cerr << log;
  EXPECT_NE(log.find("local agent backends shut down for daemon exit removed_hosts=0"), std::string::npos)
      << log;
  EXPECT_NE(log.find("http listener shut down cleanly"), std::string::npos) << log;
  for (const char* name : {"keshd.sock", "keshd.http.port", "keshd.pid"})
    EXPECT_FALSE(fs::exists(run_dir() / name)) << name;
  EXPECT_TRUE(fs::exists(run_dir() / "keshd.http.token"));
}

}  // namespace
}  // namespace keshd::daemon_tests
