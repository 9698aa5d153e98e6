// The runtime manager and the coding-agent backend with the real agent:
// Node.js, the host script, the extension and the coding agent at the pinned
// versions, talking to a loopback model server through the team provider.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/files.hpp"
#include "fakes/pi_toolchain.hpp"
#include "quorval/testing/fake_model_server.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/launch_config.hpp"
#include "runtime/manager.hpp"
#include "runtime/pi_rpc/backend.hpp"
#include "runtime/pi_rpc/backend_rig.hpp"

namespace keshd::runtime {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Passed by name: the agent calls take their attachments by value, and a
// braced temporary inside a co_await was mis-copied by an earlier compiler.
const std::vector<std::string> no_attachments;
using quorval::testing::FakeModelServer;
using quorval::testing::ModelReply;
using quorval::testing::ModelToolCall;

// What one turn of a runtime showed, in the order it came.
struct Turn {
  // Output events are joined with nothing between them, so "Hello", " from" and " the model" read
  // "Hello from the model".
  std::string text;
  std::vector<kesh::AcpPermissionRequest> permission_requests;
  std::vector<kesh::AcpError> errors;
  // Set only on the Active to Idle change; it stays false when the guard ran out or when following
  // stopped at a permission request.
  bool idle = false;
};

class RealAgent : public ::testing::Test {
 protected:
  // Runs once for the suite. The failure text is only stored here, and SetUp turns it into a
  // failure of each test.
  static void SetUpTestSuite() {
    std::string failure;
    toolchain_ = testing::pi_toolchain(&failure);
    toolchain_failure_ = failure;
  }

  void SetUp() override {
    ASSERT_TRUE(toolchain_failure_.empty()) << toolchain_failure_;
    auto server = FakeModelServer::start();
    ASSERT_TRUE(server) << server.error().message;
    model_.emplace(std::move(*server));
    // The extension asks the model for a session title beside the turn; it
    // gets its own answer and takes nothing the test queued for the turn.
    model_->set_handler([](const quorval::testing::ModelRequest& request) -> std::optional<ModelReply> {
      // Nothing returned means the handler has no answer of its own for this request. The title
      // request is known only by this phrase in its body, so the phrase must match what the
      // extension sends.
      if (request.body.find("Write a short session title") == std::string::npos) return std::nullopt;
      return ModelReply{.text = {"A session title"}};
    });
    // home_ is a member, so it is already built when the layout is read from the environment.
    layout_.emplace(Layout::from_env());
    worktree_ = home_.home() / "work" / "repo";
    fs::create_directories(worktree_);
    // Names the Node.js binary and the package root to use. It is written before a test body can
    // make a backend from layout_.
    test_files::write_file(layout_->daemon_toml(), "[agents.pi]\nnode = \"" + toolchain_.node().string() +
                                                       "\"\npackage_root = \"" +
                                                       toolchain_.package_root().string() + "\"\n");
  }

  // Built afresh on each call but with the same values, so the resume test hands the second
  // manager the same worktree, isolation key and provider as the first.
  ExecutionContext context() const {
    ExecutionContext context;
    context.worktree = worktree_;
    context.isolation = IsolationDomainKey::workspace("ws-1");
    // The provider carries the name of the variable that holds the key, not the key itself; the
    // variable is bound beside it in the snapshot. The extra braces around the model make "models"
    // an array with one object.
    const nlohmann::json provider = {{"name", "Team"},
                                     {"baseUrl", model_->base_url()},
                                     {"apiKeyEnv", "qv_api_key"},
                                     {"models", {{{"id", "m1"}, {"name", "Model One"}}}}};
    context.spawn_env.snapshot.bindings = {{"QUORVAL_TEAM_PROVIDER", provider.dump()},
                                           {"qv_api_key", "sk-team-key"},
                                           {"PI_OFFLINE", "1"},
                                           {"PI_SKIP_VERSION_CHECK", "1"}};
    return context;
  }

  // The model is given as provider and id, "team/m1", while the request that reaches the model
  // server is expected to carry just "m1".
  RuntimeStart start_of(std::string session) const {
    return RuntimeStart{
        .context = context(), .session_id = std::move(session), .workspace_id = "ws-1", .model = "team/m1"};
  }

  // Each call gives a new backend and a new manager that owns it. Only the layout is common to
  // them, which lets the resume test stand in for a daemon restart by calling this twice.
  std::unique_ptr<RuntimeManager> make_manager(const asio::any_io_executor& executor) const {
    auto backend =
        std::make_unique<pi_rpc::PiRpcBackend>(executor, pi_rpc::PiBackendOptions{.layout = *layout_});
    return std::make_unique<RuntimeManager>(*layout_, default_launch_configs(), nullptr, std::move(backend));
  }

  // Drains the runtime's events until its turn goes Active -> Idle, or a
  // permission request arrives when `until_permission`; the guard only
  // stops a test that would otherwise hang.
  static asio::awaitable<Turn> follow_turn(RuntimeManager& manager, bool until_permission = false,
                                           std::chrono::seconds guard = 90s) {
    Turn turn;
    // The wait between polls suspends this coroutine instead of blocking its thread, so the
    // runtime's own work on the executor can go on.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + guard;
    // The guard is looked at between polls. When it passes, the turn gathered so far is returned
    // with idle still false, and the caller's check on idle fails.
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& [id, frame] : manager.poll_events()) {
        // A frame may carry no event; the dereference below needs one.
        if (!frame.event.event) continue;
        const auto& event = *frame.event.event;
        if (const auto* output = std::get_if<kesh::AcpEvent::Output>(&event)) turn.text += output->value.text;
        if (const auto* error = std::get_if<kesh::AcpEvent::Error>(&event))
          turn.errors.push_back(error->value);
        if (const auto* request = std::get_if<kesh::AcpEvent::PermissionRequest>(&event)) {
          turn.permission_requests.push_back(request->value);
          // The turn is still open here, waiting for its answer. A second call to follow_turn
          // picks up the rest of it in a new Turn.
          if (until_permission) co_return turn;
        }
        if (const auto* status = std::get_if<kesh::AcpEvent::StatusChange>(&event)) {
          // Both ends of the change are checked, so a status that turns idle from some other state
          // doesn't pass for the end of a turn.
          if (status->value.old_status == kesh::AgentStatus::AGENT_STATUS_ACTIVE &&
              status->value.new_status == kesh::AgentStatus::AGENT_STATUS_IDLE) {
            turn.idle = true;
            co_return turn;
          }
        }
      }
      timer.expires_after(20ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return turn;
  }

  // Stops every host, as the daemon does when it exits.
  static asio::awaitable<void> shut_down(RuntimeManager& manager) {
    // The backend is reached through its lock; if the lock can't be had, nothing is shut down.
    auto locked = co_await manager.agent_backend()->lock();
    if (locked) co_await (*locked)->shutdown_for_exit();
  }

  static inline testing::PiToolchain toolchain_;
  static inline std::string toolchain_failure_;
  // Declared before the layout and the server, so it is destroyed after them.
  quorval::testing::TempHome home_;
  std::optional<Layout> layout_;
  std::optional<FakeModelServer> model_;
  fs::path worktree_;
};

TEST_F(RealAgent, APromptStreamsItsReplyThroughTheTeamProviderUntilTheRuntimeIsIdle) {
  model_->enqueue({.text = {"Hello", " from", " the model"}});
  keshd::testing::run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto manager = make_manager(ex);
    auto started = co_await manager->start_runtime_with_model(start_of("s1"));
    // The ASSERT macros use a plain return, which a coroutine can't contain. Checks inside the rig
    // are therefore EXPECTs, followed by co_return where going on makes no sense.
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
    if (!started) co_return;
    // Looked up only after the start has succeeded, since the pointer is used without a check.
    const RuntimeHandle* handle = manager->get_handle("s1");
    EXPECT_TRUE(handle->acp_session_id.starts_with("pi:")) << handle->acp_session_id;

    auto sent = co_await manager->send_prompt("s1", "say hello", no_attachments);
    EXPECT_TRUE(sent.has_value());
    const Turn turn = co_await follow_turn(*manager);
    EXPECT_TRUE(turn.idle);
    EXPECT_EQ(turn.text, "Hello from the model");
    EXPECT_TRUE(turn.errors.empty());
    co_await shut_down(*manager);
  });

  const auto completions = model_->completions();
  // Outside the coroutine ASSERT works again, and it must stop the test here because back() on an
  // empty vector is undefined.
  ASSERT_FALSE(completions.empty());
  // Shows the key travelling from the spawn environment, through the variable the provider names,
  // to the request header.
  EXPECT_EQ(completions.back().authorization, "Bearer sk-team-key");
  const auto body = nlohmann::json::parse(completions.back().body);
  EXPECT_EQ(body["model"], "m1");
  EXPECT_NE(completions.back().body.find("say hello"), std::string::npos);
}

TEST_F(RealAgent, AResumedSessionCarriesItsEarlierTurnAfterARestart) {
  // One reply for each side of the restart. The server belongs to the fixture, so it outlives the
  // first manager and still has the second reply for the next one.
  model_->enqueue({.text = {"first answer"}});
  model_->enqueue({.text = {"second answer"}});
  std::string acp_session_id;
  keshd::testing::run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto manager = make_manager(ex);
    auto started = co_await manager->start_runtime_with_model(start_of("s1"));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
    if (!started) co_return;
    // Copied to a variable outside the coroutine, because the manager and its handle are gone when
    // the first rig ends.
    acp_session_id = manager->get_handle("s1")->acp_session_id;
    co_await manager->send_prompt("s1", "remember the word tangerine", no_attachments);
    EXPECT_TRUE((co_await follow_turn(*manager)).idle);
    // The first hosts are stopped before the second rig starts, so the resumed session can't lean
    // on a process left running.
    co_await shut_down(*manager);
  });
  ASSERT_FALSE(acp_session_id.empty());

  // A new daemon: a new backend and manager, the session resumed from its file.
  keshd::testing::run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto manager = make_manager(ex);
    auto resumed = co_await manager->resume_agent(context(), "s1", acp_session_id, "ws-1",
                                                  kesh::AgentType::AGENT_TYPE_PI, "", true);
    EXPECT_TRUE(resumed.has_value()) << (resumed ? "" : resumed.error().message());
    if (!resumed) co_return;
    // Resuming keeps the session's id instead of giving it a new one.
    EXPECT_EQ(*resumed, acp_session_id);
    co_await manager->send_prompt("s1", "which word?", no_attachments);
    const Turn turn = co_await follow_turn(*manager);
    EXPECT_TRUE(turn.idle);
    // Just the new reply: the earlier turn isn't replayed as output, although the model gets it as
    // history.
    EXPECT_EQ(turn.text, "second answer");
    co_await shut_down(*manager);
  });

  const auto completions = model_->completions();
  ASSERT_GE(completions.size(), 2u);
  const std::string& last = completions.back().body;
  EXPECT_NE(last.find("tangerine"), std::string::npos) << "the earlier turn reaches the model";
  EXPECT_NE(last.find("first answer"), std::string::npos);
}

TEST_F(RealAgent, ACancelMidStreamEndsTheTurnAsAborted) {
  // The held reply can't finish by itself, so the turn is still open when the cancel comes.
  model_->enqueue({.text = {"partial", " never finished"}, .hold = true});
  keshd::testing::run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto manager = make_manager(ex);
    auto started = co_await manager->start_runtime_with_model(start_of("s1"));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
    if (!started) co_return;
    co_await manager->send_prompt("s1", "write a long story", no_attachments);
    asio::steady_timer timer(ex);
    // Up to 1500 rounds of 20 ms, about 30 seconds. Asking with 0ms returns at once and the pause
    // is awaited, so the agent's traffic can move while the test waits.
    for (int i = 0; i < 1500 && !model_->wait_until_held(0ms); ++i) {
      timer.expires_after(20ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(model_->wait_until_held(0ms)) << "the model stream never started";
    auto cancelled = co_await manager->cancel_agent("s1");
    EXPECT_TRUE(cancelled.has_value());
    const Turn turn = co_await follow_turn(*manager);
    EXPECT_TRUE(turn.idle);
    // follow_turn returns at the idle change, so the abort error has to come before it to be seen
    // here.
    EXPECT_FALSE(turn.errors.empty());
    // EXPECT doesn't stop the test, so back() needs its own guard.
    if (!turn.errors.empty()) {
      EXPECT_EQ(turn.errors.back().message, "MessageAbortedError");
      EXPECT_EQ(turn.errors.back().details, "Aborted");
    }
    // Released only after the turn has been followed to its end, so it is the cancel and not a
    // finished reply that ended it.
    model_->release();
    co_await shut_down(*manager);
  });
}

TEST_F(RealAgent, AnAlwaysAnswerLetsTheNextMatchingToolCallRunWithoutAsking) {
  // Each turn uses two replies: the tool call, then the text the model gives once the tool has
  // run. Two turns take the four in this order.
  model_->enqueue({.tool_calls = {{"call_1", "bash", R"({"command":"touch one.txt"})"}}});
  model_->enqueue({.text = {"done once"}});
  model_->enqueue({.tool_calls = {{"call_2", "bash", R"({"command":"touch two.txt"})"}}});
  model_->enqueue({.text = {"done twice"}});
  keshd::testing::run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto manager = make_manager(ex);
    auto started = co_await manager->start_runtime_with_model(start_of("s1"));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
    if (!started) co_return;

    co_await manager->send_prompt("s1", "append one", no_attachments);
    // Stops at the request, with the command not yet allowed to run.
    Turn asked = co_await follow_turn(*manager, /*until_permission=*/true);
    EXPECT_EQ(asked.permission_requests.size(), 1u);
    if (asked.permission_requests.empty()) co_return;
    auto answered = co_await manager->resolve_permission_for_topic(
        "s1", asked.permission_requests[0].request_id, std::string("always"), true);
    EXPECT_TRUE(answered.has_value());
    // Follows the same turn from the answer on, so its text holds only what came after the
    // permission.
    const Turn first = co_await follow_turn(*manager);
    EXPECT_TRUE(first.idle);
    EXPECT_EQ(first.text, "done once");

    co_await manager->send_prompt("s1", "append two", no_attachments);
    // Doesn't stop at a request: if the agent asked again, nobody would answer, and the turn would
    // stay open until the 90 second guard with idle false.
    const Turn second = co_await follow_turn(*manager);
    EXPECT_TRUE(second.idle);
    EXPECT_TRUE(second.permission_requests.empty()) << "the remembered pattern approves the call";
    EXPECT_EQ(second.text, "done twice");
    co_await shut_down(*manager);
  });
  // The commands use relative paths, so the files also show that the tool ran in the worktree.
  EXPECT_TRUE(fs::exists(worktree_ / "one.txt"));
  EXPECT_TRUE(fs::exists(worktree_ / "two.txt"));
}

}  // namespace
}  // namespace keshd::runtime
