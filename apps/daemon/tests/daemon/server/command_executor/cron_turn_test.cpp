// A cron turn through the main loop's handlers: "prompt-await" prepared by
// the command executor (cloud session, runtime attachment, user prompt,
// reply token), driven on the scripted agent, and finished by the loop's
// finished-turn arm, which stores the reply and answers the caller.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "channels/reply_token/registry.hpp"
#include "daemon/collab/session_manager.hpp"
#include "daemon/server/command_executor/cron_turn_prepare.hpp"
#include "daemon/server/command_executor/executor.hpp"
#include "daemon/server/command_executor/prompt_await_drive.hpp"
#include "daemon/server/cron/agent_message.hpp"
#include "daemon/server/cron/finalize.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/proto/quorval/broadcast.pb.hpp"
#include "runtime/ops_fixture.hpp"

namespace keshd::daemon::server::command_executor {
namespace {

namespace asio = boost::asio;
namespace command = control_socket::command;
using quorval::records::JsonValue;
using quorval::transport::publisher::PublisherResult;
using quorval::transport::publisher::QoS;
using runtime::testing_ops::attached_as;
using runtime::testing_ops::became_idle;
using runtime::testing_ops::output_event;

// Stands in for the message broker: each publish is kept in call order and answered at once with a
// default result. The order matters, because the tests read the job's prompt at index 0 and the
// reply at index 1.
class Publications final : public collab::MessagePublisher {
 public:
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sent;
  asio::awaitable<PublisherResult> publish(std::string topic, std::vector<std::uint8_t> payload, bool,
                                           bool) override {
    sent.emplace_back(std::move(topic), std::move(payload));
    co_return PublisherResult{};
  }
  asio::awaitable<PublisherResult> subscribe(std::string, QoS) override { co_return PublisherResult{}; }
  asio::awaitable<PublisherResult> subscribe_optional(std::string, QoS) override {
    co_return PublisherResult{};
  }
  asio::awaitable<PublisherResult> unsubscribe(std::string) override { co_return PublisherResult{}; }
};

// Plays the main loop by hand around one set of shared state. A test calls prompt_await() to
// prepare and start a turn, play_agent() to let the scripted agent finish it, then finish_turn()
// to store and answer it. Each step depends on what the one before left behind: a running drive
// first, then an entry in finished_.
class CronTurn : public runtime::testing_ops::RuntimeOps {
 protected:
  CronTurn() {
    // The base fixture's manager moves behind the lock here, so from now on the runtimes are
    // reached through runtimes_ and no longer through manager_.
    runtimes_ = std::make_shared<runtime::SharedRuntimeManager>(std::move(manager_));
    cloud_->team = "t1";
    cloud_->succeed("set_session_participant_workspace");
    // The admin id scripted here comes back later as the sender of the stored job prompt, which is
    // how the test tells that message from the agent's own reply.
    cloud_->answer<std::vector<std::string>>("list_agent_admin_member_actor_ids", {"admin-1"});
    cloud_->succeed("insert_message");
    cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);
    turns_ = std::make_unique<CronTurnServices>(CronTurnServices{
        .cache = cache_,
        .team_id = [this] { return team_; },
        .create_cron_cloud_session = [this](std::string team, std::string key, std::optional<std::string>)
            -> asio::awaitable<std::expected<std::string, std::string>> {
          // Every creation gives the same "cloud-1", so the id can't show whether a session was
          // made twice; the length of created_ does.
          created_.push_back(team + ":" + key);
          co_return "cloud-1";
        },
        .runtimes = runtimes_,
        .assemble_execution_context = [](std::optional<std::string> root, std::string working_dir,
                                         runtime::models::PermissionPolicy policy)
            -> asio::awaitable<std::expected<runtime::ExecutionContext, std::string>> {
          // Only this root fails. Other requests get a context in workspace "ws-a", and an empty
          // working directory falls back to "/w/a".
          if (root && *root == "/nowhere")
            co_return std::unexpected(std::string("workspace identity resolution failed: gone"));
          runtime::ExecutionContext context;
          context.worktree = working_dir.empty() ? "/w/a" : working_dir;
          context.isolation = runtime::IsolationDomainKey::workspace("ws-a");
          context.workspace = workspace::resolver::WorkspaceIdentity{.workspace_id = "ws-a", .root = "/w/a"};
          context.full_access = policy == runtime::models::PermissionPolicy::FullAccess;
          co_return context;
        },
        .backend = cloud_,
        .upsert_session_binding =
            [this](std::string session, std::string workspace, kesh::AgentType, std::string acp) {
              bindings_.push_back(session + ";" + workspace + ";" + acp);
            },
        .session_manager = [this] { return &sessions_; },
        .register_reply_token =
            [](std::string binding) {
              // The registry is reached through free functions, which lets the test look the token
              // up afterwards without holding any object of the fixture.
              return keshd::channels::reply_token::register_with_session("device-1", std::move(binding),
                                                                         std::nullopt);
            },
    });
    // Commands reach the preparation through *turns_ and the drive through the sending halves of
    // events_ and finished_. Services left empty here belong to commands this fixture does not
    // send.
    services_ = std::make_unique<CommandServices>(CommandServices{
        .executor = io_.get_executor(),
        .backend = cloud_,
        .rpc = {},
        .live_ingest = {},
        .skills = {},
        .spawn_knowledge = {},
        .prepare_cron_turn =
            [this](JsonValue request) { return prepare_cron_turn(std::move(request), *turns_); },
        .start_prompt_await = prompt_await_starter(
            io_.get_executor(),
            PromptAwaitQueues{.runtimes = runtimes_, .events = events_.first, .finished = finished_.first}),
        .cron = {.cache = cache_, .team_id = {}, .create_cron_cloud_session = {}},
        .kick_prewarm = {},
        .workspaces = {},
    });
    // The emitter asks for the session manager through a callback and shares cloud_ with the
    // preparation, so the prompt and the reply land in the same call list and can be compared
    // there.
    finalize_ = std::make_unique<cron::FinalizeServices>(cron::FinalizeServices{
        .runtimes = *runtimes_,
        .actor_id = "agent-actor",
        .emit_agent_message = cron::session_agent_message([this] { return &sessions_; }, cloud_),
        .spawn_trace_upload = {},
        .has_session_manager = [] { return true; },
    });
  }

  static JsonValue request(const std::string& key = "cron/job-1/run-1") {
    return JsonValue{{"cmd", "prompt-await"},
                     {"session_key", key},
                     {"message", "summarise the day"},
                     {"job_name", "Daily"}};
  }

  // Hands the command to the loop's command arm; the answer, when one came at once.
  std::optional<std::string> prompt_await(JsonValue payload,
                                          core::sync::OneshotReceiver<std::string>& answer) {
    auto [reply, receiver] = core::sync::oneshot<std::string>();
    // Replaces whatever receiver the caller held, so an unread answer to an earlier command is
    // gone after this call.
    answer = std::move(receiver);
    drive(handle_command(command::PromptAwait{.request = std::move(payload), .reply = std::move(reply)},
                         *services_));
    // Two layers are checked: the optional is empty while nothing has come, and the expected
    // inside holds an error instead of text when no answer can come. Both give nullopt here. An
    // answer found now is consumed, so the caller's receiver won't give it again.
    auto got = answer.try_receive();
    if (got && got->has_value()) return **got;
    return std::nullopt;
  }

  // The agent's side of the turn: the prompt it got, then a reply and idle.
  std::string play_agent(const std::string& text) {
    std::string prompt;
    // With several prompts queued the last one wins, and with none the result stays empty, so the
    // caller's comparison with the expected prompt fails.
    for (auto& queued : queued_commands())
      if (auto* sent = std::get_if<runtime::backend::Prompt>(&queued)) prompt = sent->text;
    auto locked = runtimes_->try_lock();
    EXPECT_TRUE(locked);
    runtime::events::EventSender frames = (*locked)->get_handle("cloud-1")->event_tx;
    // The lock is let go before settle() resumes the drive, because the drive goes back to the
    // same manager to return the turn's frames.
    locked.reset();
    const std::string acp = attached_as("cloud-1").acp_session_id;
    EXPECT_TRUE(frames.try_send(runtime::events::AcpEventFrame(acp, output_event(text))));
    // Idle is what ends the turn, so it must follow the output. Both frames carry the agent's own
    // session id, not the cloud session id used to find the handle.
    EXPECT_TRUE(frames.try_send(runtime::events::AcpEventFrame(acp, became_idle())));
    settle();
    return prompt;
  }

  // The loop's finished-turn arm for the turn that ended.
  void finish_turn() {
    // Needs the settle() at the end of play_agent(), which lets the drive reach the queue. A
    // failed assertion here leaves only this helper; the calling test goes on and fails at its
    // missing answer.
    auto done = finished_.second.try_receive();
    ASSERT_TRUE(done);
    drive(cron::finalize_cron_turn(std::move(*done), *finalize_));
  }

  // Unwraps each recorded payload twice, from the live event to the session message in its body,
  // and checks on the way that all of them went to the one session's live topic.
  std::vector<quorval::SessionMessageEnvelope> published() {
    std::vector<quorval::SessionMessageEnvelope> out;
    for (const auto& [topic, payload] : publisher_->sent) {
      EXPECT_EQ(topic, "kesh/t1/session/cloud-1/live");
      auto live = quorval::LiveEventEnvelope::decode(payload);
      EXPECT_TRUE(live && live->event_type == "message.created");
      if (live) out.push_back(*quorval::SessionMessageEnvelope::decode(live->body));
    }
    return out;
  }

  std::shared_ptr<runtime::SharedRuntimeManager> runtimes_;
  keshd::cron::CronSessionCache cache_;
  std::string team_ = "t1";
  std::vector<std::string> created_;
  std::vector<std::string> bindings_;
  std::shared_ptr<Publications> publisher_ = std::make_shared<Publications>();
  // Initialised from publisher_, so it has to stay declared after it: members are built in
  // declaration order.
  collab::SessionManager sessions_{publisher_, "t1", "a1", "agent-actor", "/nonexistent"};
  // The drive sends the turn's frames into the first half. No test here reads the second, but
  // holding the pair keeps the receiving end open.
  std::pair<runtime::events::CheckedOutTurnSender, runtime::events::CheckedOutTurnReceiver> events_ =
      runtime::events::checked_out_turn_channel();
  std::pair<core::sync::Sender<cron::CronTurnDone>, core::sync::Receiver<cron::CronTurnDone>> finished_ =
      cron::cron_turn_done_channel();
  std::unique_ptr<CronTurnServices> turns_;
  std::unique_ptr<CommandServices> services_;
  std::unique_ptr<cron::FinalizeServices> finalize_;
  keshd::testing::LogCapture logs_;
};

TEST_F(CronTurn, APreparedTurnRunsOnTheAgentAndItsReplyIsStoredPublishedAndAnswered) {
  fake_->hosts = 1;
  // Must be queued before the command is handed over, since the attachment happens while the turn
  // is being prepared.
  fake_->attach_answers.push_back(attached_as("cloud-1"));
  // Only a placeholder: its sender is already gone, and prompt_await() puts the real receiver in
  // its place.
  core::sync::OneshotReceiver<std::string> answer = core::sync::oneshot<std::string>().second;
  EXPECT_EQ(prompt_await(request(), answer), std::nullopt);  // the turn runs; no answer yet

  EXPECT_EQ(created_, (std::vector<std::string>{"t1:cron/job-1/run-1"}));
  const std::string acp = attached_as("cloud-1").acp_session_id;
  EXPECT_EQ(bindings_, (std::vector<std::string>{"cloud-1;ws-a;" + acp}));
  EXPECT_EQ(cache_.get_pair("cron/job-1/run-1")->acp_session_id, acp);

  // The token is worked out again from the device and binding instead of being captured, so this
  // also relies on the same pair giving the same token as at registration.
  const std::string token =
      keshd::channels::reply_token::token_for_binding("device-1", "cron://cron/job-1/run-1");
  // The agent gets the prompt wrapped with the reply token, while the session message checked
  // further down holds only the bare request text. The token must not leak into the stored
  // conversation.
  EXPECT_EQ(play_agent("the day was quiet"), cron_turn_prompt(token, "summarise the day"));
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(keshd::channels::reply_token::binding_for(token), std::string("cron://cron/job-1/run-1"));

  finish_turn();
  auto got = answer.try_receive();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got,
            R"({"ok":true,"result":{"text":"the day was quiet","session_id":"cloud-1","timed_out":false}})");

  // The job's prompt (from the agent's admin, mentioning the agent), then the reply.
  auto messages = published();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].message->kind, quorval::MessageKind::TEXT);
  EXPECT_EQ(messages[0].message->sender_actor_id, "admin-1");
  EXPECT_EQ(messages[0].message->content, "summarise the day");
  EXPECT_EQ(messages[0].mention_actor_ids, (std::vector<std::string>{"agent-actor"}));
  EXPECT_EQ(messages[1].message->kind, quorval::MessageKind::AGENT_REPLY);
  EXPECT_EQ(messages[1].message->sender_actor_id, "agent-actor");
  EXPECT_EQ(messages[1].message->content, "the day was quiet");

  // Keeps just the message inserts, as the backend's call list also holds the other calls of the
  // turn. Each is then matched by the id of the published message, which proves that the live copy
  // and the stored copy are the same message.
  std::vector<std::string> inserts;
  for (const std::string& call : cloud_->calls())
    if (call.starts_with("insert_message:")) inserts.push_back(call);
  ASSERT_EQ(inserts.size(), 2u);
  EXPECT_NE(inserts[0].find(messages[0].message->message_id + ";t1;cloud-1;admin-1;text;summarise the day;"),
            std::string::npos);
  EXPECT_NE(inserts[1].find(messages[1].message->message_id +
                            ";t1;cloud-1;agent-actor;agent_reply;the day was quiet;"),
            std::string::npos);
  EXPECT_EQ(logs_.count("cron: persisted user prompt to session TOML and cloud"), 1);
  EXPECT_EQ(logs_.count("cron: persisted AgentReply to session/live and cloud"), 1);
  EXPECT_EQ(logs_.count("SessionManager unavailable"), 0);
}

// Two turns on one key. The first takes the session prepared beforehand, the second finds the pair
// the first one left in the cache; neither may create a cloud session.
TEST_F(CronTurn, ASecondPromptForTheKeyReusesItsSessionsAndAPreparedSessionIsTaken) {
  fake_->hosts = 1;
  // A single attachment is scripted for both turns, because the second is expected to go to the
  // runtime already attached.
  fake_->attach_answers.push_back(attached_as("cloud-1"));
  cache_.insert_prepared("cron/job-1/run-1", "cloud-1");
  core::sync::OneshotReceiver<std::string> answer = core::sync::oneshot<std::string>().second;
  (void)prompt_await(request(), answer);
  EXPECT_TRUE(created_.empty());
  // Taking the prepared session also removes it, so it can't be handed out a second time.
  EXPECT_FALSE(cache_.get_prepared("cron/job-1/run-1"));
  (void)play_agent("one");
  finish_turn();

  (void)prompt_await(request(), answer);
  EXPECT_TRUE(created_.empty());
  EXPECT_EQ(bindings_.size(), 1u);  // the pair is reused: no second attachment
  (void)play_agent("two");
  finish_turn();
  // The receiver now belongs to the second command, as the first answer was dropped unread when it
  // was replaced. Looking for "two" shows that the answer is not a repeat of the first turn's.
  auto got = answer.try_receive();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_NE(got->value().find(R"("text":"two")"), std::string::npos);
}

// Each row breaks one precondition, and the cases share one fixture. The checks after the loop
// therefore cover all of them together: a refusal that had already created, published or cached
// something would show there.
TEST_F(CronTurn, RefusalsAreAnsweredAtOnceAndMakeNothing) {
  struct Case {
    const char* name;
    JsonValue payload;
    std::string team;
    std::size_t hosts;
    std::string error;
  };
  JsonValue elsewhere = request();
  // Matches the one root the fixture's context callback rejects; its error text must reach the
  // caller unchanged.
  elsewhere["workspace_root"] = "/nowhere";
  const std::vector<Case> cases = {
      {"bad key", JsonValue{{"session_key", "job/1"}, {"message", "x"}}, "t1", 1,
       R"(prompt-await: session_key must start with 'cron/' (got "job/1"))"},
      {"no context", elsewhere, "t1", 1, "workspace identity resolution failed: gone"},
      {"no team", request(), " ", 1, "daemon has no team_id; run `keshd init` first"},
      {"no agent", request(), "t1", 0, "no local agent runtime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both knobs are set on every pass, so no case inherits the blank team or the zero hosts of
    // another. The team " " is not empty, yet it must count as no team.
    team_ = c.team;
    fake_->hosts = c.hosts;
    core::sync::OneshotReceiver<std::string> answer = core::sync::oneshot<std::string>().second;
    auto got = prompt_await(c.payload, answer);
    ASSERT_TRUE(got);
    // Comparing parsed JSON spares the table from escaping the quotes that the bad key's error
    // contains.
    EXPECT_EQ(JsonValue::parse(*got), (JsonValue{{"ok", false}, {"error", c.error}}));
  }
  EXPECT_TRUE(created_.empty());
  EXPECT_TRUE(publisher_->sent.empty());
  EXPECT_TRUE(cache_.empty());
}

}  // namespace
}  // namespace keshd::daemon::server::command_executor
