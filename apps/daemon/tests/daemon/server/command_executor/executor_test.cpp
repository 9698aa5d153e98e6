/*
 * Checks how handle_command turns one socket command into service calls and an answer on the
 * command's oneshot channel. The fixture fills a CommandServices with recording callbacks, runs
 * the handler on its own io_context, and then reads the answer and the recorded calls. Some
 * answers are ready when the handler returns; others come from work it hands off, so the context
 * has to keep running until they arrive. A service a test needs must be set before the command is
 * handled, since most start out empty.
 */
#include "daemon/server/command_executor/executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "daemon/server/command_executor/knowledge.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/spawned.hpp"

namespace keshd::daemon::server::command_executor {
namespace {

namespace asio = boost::asio;
namespace command = control_socket::command;
using control_socket::SockCommand;
using keshd::testing::drive;
using keshd::testing::drive_until;
using keshd::testing::FakeBackend;
using keshd::testing::spawn;
using quorval::records::JsonValue;

// For answers that must already be there when the handler has returned. It never runs the context,
// so a command that answers later makes it throw, and the test fails instead of waiting.
template <class T>
T settled(core::sync::OneshotReceiver<T>& answer) {
  auto outcome = answer.try_receive();
  if (!outcome || !outcome->has_value()) throw std::runtime_error("no answer");
  return std::move(**outcome);
}

// Runs `io` until the answer comes (work handed off the loop step) and gives it.
template <class T>
T answered(asio::io_context& io, core::sync::OneshotReceiver<T>& answer) {
  // The outer optional means "not answered yet", the inner expected "answered or failed". Only the
  // outer one ends the wait, so a failed channel stops the loop at once and is reported by the
  // throw below.
  std::optional<std::expected<T, core::sync::OneshotError>> outcome;
  drive_until(io, [&] {
    // drive_until asks once more after the answer came; keep the first.
    if (!outcome) outcome = answer.try_receive();
    return outcome.has_value();
  });
  if (!outcome || !outcome->has_value()) throw std::runtime_error("no answer");
  return std::move(**outcome);
}

// Shares one list of recorded calls among the callbacks, so a test can check both what was called
// and in which order. The answer and the calls are checked together: a right answer with an extra
// notification still fails.
class Executor : public ::testing::Test {
 protected:
  // The services take the executor, the backend and the cache from other members, which are
  // declared before services_ and so are ready when it is initialised.
  Executor()
      : services_{.executor = io_.get_executor(),
                  .backend = backend_,
                  .rpc = {},
                  .live_ingest = {},
                  .skills = {},
                  .spawn_knowledge = {},
                  .prepare_cron_turn = {},
                  .start_prompt_await = {},
                  .cron = {.cache = cache_, .team_id = {}, .create_cron_cloud_session = {}},
                  .kick_prewarm = {},
                  .workspaces = {}} {
    // Records the path exactly as it came and gives back outcome_, which the test has to set
    // before it sends the command.
    services_.workspaces.apply_add_workspace = [this](std::string path) -> asio::awaitable<Outcome> {
      calls_.push_back("add:" + path);
      co_return outcome_;
    };
    services_.workspaces.publish_notify = [this](std::string type,
                                                 std::string hint) -> asio::awaitable<void> {
      calls_.push_back("notify:" + type + ":" + hint);
      co_return;
    };
  }

  using Outcome = peers_workspaces::WorkspaceAddOutcome;

  // Returns when the handler's coroutine has been driven, which is one loop step. Work the handler
  // passed on to another task may still be pending then.
  void handle(SockCommand command) { drive(io_, spawn(io_, handle_command(std::move(command), services_))); }

  std::string add_workspace(const std::string& path) {
    auto [reply, answer] = core::sync::oneshot<std::string>();
    handle(command::AddWorkspace{.path = path, .reply = std::move(reply)});
    return settled(answer);
  }

  asio::io_context io_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  keshd::cron::CronSessionCache cache_;
  CommandServices services_;
  Outcome outcome_;
  std::vector<std::string> calls_;
};

// Pins the split between the commands handled here and those left to others: nine of the fifteen
// listed are expected to be true, six false. A command added to the variant needs its own row,
// because the list is written by hand and doesn't grow with it.
TEST(ExecutorCommands, ExactlyTheNineCommandsAreHandledHere) {
  // Built with emplace_back so that each command is moved in; a braced list would have to copy
  // them, reply senders included.
  const std::vector<std::pair<SockCommand, bool>> cases = [] {
    std::vector<std::pair<SockCommand, bool>> out;
    out.emplace_back(command::Shutdown{}, false);
    out.emplace_back(command::ChannelReload{}, false);
    out.emplace_back(command::GatewayModel{}, false);
    out.emplace_back(command::Unknown{}, false);
    // Only the sending half is kept and the receiver is dropped at once. That does no harm,
    // because these commands are classified and never run.
    out.emplace_back(
        command::LocalRpc{
            .request = {},
            .reply = core::sync::oneshot<std::expected<control_socket::Bytes, std::string>>().first},
        true);
    out.emplace_back(
        command::LiveIngest{.session_id = {},
                            .payload = {},
                            .reply = core::sync::oneshot<std::expected<void, std::string>>().first},
        true);
    out.emplace_back(command::SkillsManage{.request = {}, .reply = core::sync::oneshot<std::string>().first},
                     true);
    out.emplace_back(command::Knowledge{.request = {}, .reply = core::sync::oneshot<std::string>().first},
                     true);
    out.emplace_back(
        command::AppGitCredential{.request = {}, .reply = core::sync::oneshot<std::string>().first}, true);
    out.emplace_back(command::PromptAwait{.request = {}, .reply = core::sync::oneshot<std::string>().first},
                     true);
    out.emplace_back(
        command::CronPrepareSession{.request = {}, .reply = core::sync::oneshot<std::string>().first}, true);
    out.emplace_back(command::PrewarmWorkspace{}, true);
    out.emplace_back(command::AddWorkspace{.path = {}, .reply = core::sync::oneshot<std::string>().first},
                     true);
    out.emplace_back(command::ChannelSend{.request = {}, .reply = core::sync::oneshot<std::string>().first},
                     false);
    out.emplace_back(command::WecomQrStart{.reply = core::sync::oneshot<std::string>().first}, false);
    return out;
  }();
  for (const auto& [command, handled] : cases) {
    // The variant index is printed on failure, since the commands have no name to show.
    EXPECT_EQ(is_executor_command(command), handled) << command.index();
  }
}

// The service's error text goes into the answer as it is, and "add:/nope" stays the only call, so
// nobody is told about a workspace that was not added.
TEST_F(Executor, AddWorkspaceFailureAnswersTheErrorAndPublishesNothing) {
  outcome_ = {.ok = false, .error = "path is not a directory: /nope", .workspace = std::nullopt};
  EXPECT_EQ(add_workspace("/nope"), R"({"ok":false,"error":"path is not a directory: /nope"})");
  EXPECT_EQ(calls_, (std::vector<std::string>{"add:/nope"}));
}

// Success without a record is a case of its own: the result is an explicit null, and with nothing
// to announce no notification goes out.
TEST_F(Executor, AddWorkspaceWithoutARecordAnswersNullAndPublishesNothing) {
  outcome_ = {.ok = true, .error = {}, .workspace = std::nullopt};
  EXPECT_EQ(add_workspace("/w"), R"({"ok":true,"result":null})");
  EXPECT_EQ(calls_, (std::vector<std::string>{"add:/w"}));
}

TEST_F(Executor, AddedWorkspaceIsAnnouncedAndAnswered) {
  kesh::WorkspaceInfo info;
  info.workspace_id = "ws-1";
  info.path = "/home/u/proj";
  info.display_name = "proj";
  outcome_ = {.ok = true, .error = {}, .workspace = info};
  // The path in the answer comes from the record, not from the request: "/home/u/proj/" went in
  // with its slash, and the record's "/home/u/proj" comes out.
  EXPECT_EQ(add_workspace("/home/u/proj/"),
            R"({"ok":true,"result":{"workspace_id":"ws-1","path":"/home/u/proj","display_name":"proj"}})");
  // The add must come before the notification, or listeners would hear of a change not yet made.
  // The trailing colon is the recorder's separator before an empty hint.
  EXPECT_EQ(calls_, (std::vector<std::string>{"add:/home/u/proj/", "notify:workspaces.changed:"}));
}

// The command names the id first while the service takes the path first. Both are strings, so a
// swap would compile, and only this order check catches it.
TEST_F(Executor, PrewarmPassesTheWorktreeFirst) {
  services_.kick_prewarm = [this](std::string worktree, std::string id) -> asio::awaitable<void> {
    calls_.push_back("prewarm:" + worktree + ";" + id);
    co_return;
  };
  handle(command::PrewarmWorkspace{.workspace_id = "ws-1", .workspace_path = "/w/1"});
  EXPECT_EQ(calls_, (std::vector<std::string>{"prewarm:/w/1;ws-1"}));
}

TEST_F(Executor, LocalRpcAnswersTheEncodedResponseOrADecodeError) {
  auto [bad_reply, bad_answer] = core::sync::oneshot<std::expected<control_socket::Bytes, std::string>>();
  // A length prefix that promises nine bytes with none after it, so decoding has to fail.
  handle(command::LocalRpc{.request = {0x0a, 0x09}, .reply = std::move(bad_reply)});
  auto bad = settled(bad_answer);
  ASSERT_FALSE(bad.has_value());
  // Only the beginning is compared, because the rest of the text comes from the Protobuf decoder.
  EXPECT_TRUE(bad.error().starts_with("failed to decode RpcRequest: failed to decode Protobuf message"))
      << bad.error();

  quorval::RpcRequest request;
  request.request_id = "r-9";
  request.method = quorval::RpcRequest::Ping{};
  control_socket::Bytes bytes;
  ASSERT_TRUE(request.encode(bytes).has_value());
  auto [reply, answer] = core::sync::oneshot<std::expected<control_socket::Bytes, std::string>>();
  handle(command::LocalRpc{.request = bytes, .reply = std::move(reply)});
  auto encoded = settled(answer);
  ASSERT_TRUE(encoded.has_value()) << encoded.error();
  auto response = quorval::RpcResponse::decode(*encoded);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->request_id, "r-9");
  // A method that is refused is still a delivered response: the channel carries encoded bytes, and
  // the failure sits inside them next to the echoed request id. Only undecodable input uses the
  // channel's own error.
  EXPECT_FALSE(response->success);
  EXPECT_EQ(response->error, "Ping not yet implemented");
}

// Covers both ways out of the preparation. An error is answered within the loop step, while a
// prepared turn takes the reply sender with it and leaves the handler with nothing to answer.
TEST_F(Executor, PromptAwaitAnswersAFailedPreparationAndHandsAPreparedTurnOn) {
  services_.prepare_cron_turn =
      [](JsonValue request) -> asio::awaitable<std::expected<PreparedCronTurn, std::string>> {
    if (!request.contains("message"))
      co_return std::unexpected(std::string("prompt-await: missing 'message'"));
    co_return PreparedCronTurn{.session_id = "s1", .acp_session_id = "acp-1", .prompt = "hi"};
  };
  // Holds the reply sender past the handler, as the real drive would. It lives in the test body,
  // so the callback that captures it by reference must not be called after the test ends.
  std::vector<control_socket::TextReply> started;
  services_.start_prompt_await = [&](PreparedCronTurn turn, control_socket::TextReply reply) {
    EXPECT_EQ(turn.acp_session_id, "acp-1");
    started.push_back(std::move(reply));
  };

  auto [failed_reply, failed_answer] = core::sync::oneshot<std::string>();
  handle(command::PromptAwait{.request = JsonValue::object(), .reply = std::move(failed_reply)});
  EXPECT_EQ(settled(failed_answer), R"({"ok":false,"error":"prompt-await: missing 'message'"})");
  EXPECT_TRUE(started.empty());

  auto [reply, answer] = core::sync::oneshot<std::string>();
  handle(command::PromptAwait{.request = JsonValue{{"message", "hi"}}, .reply = std::move(reply)});
  ASSERT_EQ(started.size(), 1u);
  // The loop step is over, and the answer is the task's to give.
  EXPECT_FALSE(answer.try_receive().has_value());
  started[0].send("done");
  EXPECT_EQ(settled(answer), "done");
}

TEST_F(Executor, KnowledgeAndAppGitCredentialAreAnsweredOffTheLoopStep) {
  services_.spawn_knowledge = [this](JsonValue request, control_socket::TextReply reply) {
    // The layout points at a directory that doesn't exist, so no team can be found and the request
    // ends in the no_team answer whatever its action is.
    spawn_knowledge(io_.get_executor(), Layout(std::filesystem::path("/nonexistent/keshd")),
                    std::move(request), std::move(reply));
  };
  auto [knowledge_reply_tx, knowledge_answer] = core::sync::oneshot<std::string>();
  handle(
      command::Knowledge{.request = JsonValue{{"action", "read"}}, .reply = std::move(knowledge_reply_tx)});
  // Read with answered() and not settled(), because the reply is sent by a separate task that
  // needs the context to run further.
  EXPECT_EQ(answered(io_, knowledge_answer),
            R"({"ok":false,"error":"daemon is not onboarded to a team; knowledge vault is team-scoped",)"
            R"("errorCode":"no_team"})");

  auto [credential_reply, credential_answer] = core::sync::oneshot<std::string>();
  handle(command::AppGitCredential{.request = JsonValue::object(), .reply = std::move(credential_reply)});
  EXPECT_EQ(answered(io_, credential_answer), R"({"ok":false,"error":"appId is required"})");
}

// Calls the reply function directly with a team id, which gets past the no_team answer of the test
// above and reaches the next refusal.
TEST(KnowledgeReply, ATeamWithoutVaultIsUnavailable) {
  EXPECT_EQ(
      knowledge_reply("team-1", JsonValue::object()),
      R"({"ok":false,"error":"knowledge vault is not available on this daemon","errorCode":"unavailable"})");
}

}  // namespace
}  // namespace keshd::daemon::server::command_executor
