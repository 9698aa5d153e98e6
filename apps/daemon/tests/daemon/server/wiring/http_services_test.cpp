// The HTTP API as the daemon starts it: the services of http_services over
// the real forwarder queues, served over a real socket, with the forwarders
// carrying each request onto the main loop's command queue.
#include "daemon/server/wiring/http_services.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "backend/deferred/deferred_backend.hpp"
#include "daemon/server/control_socket/sock_command.hpp"
#include "daemon/server/onboarding/daemon_onboarding.hpp"
#include "daemon/server/periodic/forwarders.hpp"
#include "fakes/future_within.hpp"
#include "http/server/http_server_fixture.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/records/json_value.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::wiring {
namespace {

namespace asio = boost::asio;
namespace command = control_socket::command;
using http::server::testing::Answer;
using http::server::testing::call;
using http::server::testing::ServerThread;
using keshd::testing::get_within;

constexpr const char* kJson = "Content-Type: application/json";

std::string bearer(const std::string& token) {
  return "Authorization: Bearer " + token;
}

// The main loop's side: the next command, answered when it is a workspace
// add; what it was.
asio::awaitable<std::string> serve_one_command(control_socket::CommandReceiver* loop, std::string reply) {
  auto next = co_await loop->receive();
  // A closed queue gives a text of its own, so a test that compares the result fails with a
  // readable value.
  if (!next) co_return std::string("<closed>");
  if (auto* add = std::get_if<command::AddWorkspace>(&*next)) {
    std::string path = add->path;
    // The waiting HTTP request gets its answer from this reply. Without it the request would have
    // nothing to return.
    add->reply.send(std::move(reply));
    co_return "add " + path;
  }
  // A reload is only reported, not answered, so the reply text passed in goes unused for it.
  if (std::holds_alternative<command::ChannelReload>(*next)) co_return std::string("channel reload");
  co_return "command " + std::to_string(next->index());
}

// A request travels from the test thread over the socket to the server's thread, into one of the
// queues_, through a forwarder coroutine and onto loop_. The tests play the main loop by reading
// loop_.second. SetUp starts the server before the forwarders, and TearDown takes them down in the
// same order.
class DaemonHttpApi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto onboarding = std::make_shared<onboarding::DaemonOnboarding>(
        backend_, Layout(server_.home().keshd_home()), onboarding::invite_claim_not_available());
    advertise_->set({.advertised = false, .last_error = std::string("cloud down")});
    auto services = http_services(queues_, {.actor_id = "actor-1",
                                            .device_id = "device-1",
                                            .advertise = advertise_,
                                            .mqtt_connected = connected_,
                                            .config_path = server_.home().keshd_home() / "daemon.toml",
                                            .onboarding = onboarding});
    // Copied out before services is moved into the server, as the tests compare it later.
    metadata_ = services.metadata;
    auto spawned = server_.spawn(server_.settings(), std::move(services));
    ASSERT_TRUE(spawned) << spawned.error();
    handle_.emplace(std::move(*spawned));
    // The token file is read through the running server's handle, so this has to follow a
    // successful spawn.
    root_ = quorval::fileio::read_text(handle_->files().token_file).value();
    // The forwarder takes over the receiving half of its queue, and the future lets TearDown wait
    // for the coroutine's end.
    registrations_ = asio::co_spawn(
        server_.io(),
        periodic::forward_workspace_registrations(std::move(queues_.registrations.second), loop_.first),
        asio::use_future);
    reloads_ = asio::co_spawn(
        server_.io(),
        periodic::forward_channel_reloads(std::move(queues_.channel_reloads.second), loop_.first),
        asio::use_future);
  }

  // Every sender of the HTTP queues goes, so the forwarders end.
  void TearDown() override {
    // The server goes first, then the handle, then the fixture's own queue ends. A sender left
    // alive at any of these steps would keep a forwarder waiting and make the timed waits below
    // fail.
    if (handle_) server_.shutdown(*handle_);
    handle_.reset();
    queues_ = periodic::ForwarderQueues();
    // The futures are invalid when SetUp stopped early on a failed spawn, and waiting on such a
    // future is not allowed.
    if (registrations_.valid()) get_within(registrations_, "the end of the registration forwarder");
    if (reloads_.valid()) get_within(reloads_, "the end of the reload forwarder");
  }

  // Trades the root token for a session token with the given scopes, passed as a JSON array:
  // ["admin"] is sent as {"scopes":["admin"]}. It gives an empty string when the answer is not
  // JSON or has no token.
  std::string session_token(const std::string& scopes_json) {
    const Answer answer = call(handle_->port(), "POST", "/v1/auth/exchange", {bearer(root_), kJson},
                               R"({"scopes":)" + scopes_json + "}");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    auto body = quorval::records::parse_json(answer.body);
    return body ? body->value("token", std::string()) : std::string();
  }

  // Declared first and so destroyed last, after the queues, handle and futures that work with its
  // io_context.
  ServerThread server_;
  std::shared_ptr<backend::deferred::DeferredBackend> backend_ = backend::deferred::DeferredBackend::create();
  std::shared_ptr<periodic::SharedAgentTypesAdvertise> advertise_ =
      std::make_shared<periodic::SharedAgentTypesAdvertise>();
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  periodic::ForwarderQueues queues_;
  std::pair<control_socket::CommandSender, control_socket::CommandReceiver> loop_ =
      control_socket::command_queue();
  http::state::DaemonMetadata metadata_;
  std::optional<http::server::HttpHandle> handle_;
  std::string root_;
  std::future<void> registrations_;
  std::future<void> reloads_;
};

TEST_F(DaemonHttpApi, TheMetadataCarriesTheServersIdentityAndSharesItsStatusHandles) {
  EXPECT_EQ(metadata_.version, "0.4.1-beta.135");
  EXPECT_EQ(metadata_.actor_id, "actor-1");
  EXPECT_EQ(metadata_.backend_kind, "keshd");
  EXPECT_EQ(metadata_.device_id, "device-1");
  EXPECT_EQ(metadata_.agent_types, std::vector<std::string>{"pi"});
  // The same objects the advertisement task and the MQTT link write.
  EXPECT_EQ(metadata_.agent_types_advertise, advertise_);
  EXPECT_EQ(metadata_.mqtt_connected, connected_);
}

TEST_F(DaemonHttpApi, AWorkspaceRegistrationReachesTheLoopsCommandQueueAndItsReplyComesBack) {
  const std::string token = session_token(R"(["workspace:write"])");
  // Spawned before the request, because call blocks this thread until the HTTP answer arrives, and
  // that answer depends on the loop's reply.
  auto loop = asio::co_spawn(
      server_.io(),
      serve_one_command(
          &loop_.second,
          R"({"ok":true,"result":{"workspace_id":"w-9","path":"/srv/proj","display_name":"proj"}})"),
      asio::use_future);
  const Answer answer =
      call(handle_->port(), "POST", "/v1/workspaces", {bearer(token), kJson}, R"({"path":" /srv/proj "})");
  // The request's path has a space on each side, and the loop sees it without them, so trimming
  // happens before the command is queued.
  EXPECT_EQ(get_within(loop, "the registration at the loop"), "add /srv/proj");
  EXPECT_EQ(answer.status, 200u) << answer.head << "\n" << answer.body;
  // The client gets just the object under "result"; the "ok" envelope of the loop's reply is taken
  // off.
  EXPECT_EQ(answer.body, R"({"workspace_id":"w-9","path":"/srv/proj","display_name":"proj"})");
}

// The API's token stays enforced: without it, or with the root token, the
// registration is refused and nothing reaches the loop.
TEST_F(DaemonHttpApi, ARegistrationWithoutASessionTokenIsRefusedBeforeTheLoop) {
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{kJson}, std::vector<std::string>{bearer(root_), kJson}}) {
    const Answer answer = call(handle_->port(), "POST", "/v1/workspaces", headers, R"({"path":"/srv/proj"})");
    EXPECT_EQ(answer.status, 401u) << answer.body;
    // A refusal also names the expected scheme, and it is the same for a missing token and for the
    // root token.
    EXPECT_EQ(answer.header("www-authenticate"), "Bearer realm=\"keshd\"");
  }
  // The next command the loop sees is a later reload: no registration went
  // ahead of it.
  const std::string admin = session_token(R"(["admin"])");
  // The reply is empty because a reload does not use it. Had a registration been let through, the
  // result here would start with "add".
  auto loop = asio::co_spawn(server_.io(), serve_one_command(&loop_.second, ""), asio::use_future);
  EXPECT_EQ(call(handle_->port(), "POST", "/v1/config/reload", {bearer(admin)}, std::string()).status, 200u);
  EXPECT_EQ(get_within(loop, "the reload at the loop"), "channel reload");
}

TEST_F(DaemonHttpApi, TheSetupRoutesAnswerFromTheDaemonsOnboarding) {
  // Sent without any token, so the status can be read before anything has been claimed.
  EXPECT_EQ(call(handle_->port(), "GET", "/v1/setup/status").body,
            R"({"claimed":false,"actorId":null,"teamId":null})");
  // The claim route takes the root token itself, unlike the workspace route, which wants a session
  // token made from it.
  const Answer claim = call(handle_->port(), "POST", "/v1/setup/claim", {bearer(root_), kJson},
                            R"({"inviteUrl":"quorval://invite?token=t"})");
  // The onboarding in SetUp was built with invite_claim_not_available, so a well-formed claim ends
  // in 422 with that text in its detail.
  EXPECT_EQ(claim.status, 422u) << claim.body;
  EXPECT_NE(claim.body.find(R"("detail":"invite claim failed: invite claim is not available yet")"),
            std::string::npos)
      << claim.body;
  // The failed claim must leave the deferred backend as it was.
  EXPECT_FALSE(backend_->is_claimed());
}

}  // namespace
}  // namespace keshd::daemon::server::wiring

#pragma GCC diagnostic pop
