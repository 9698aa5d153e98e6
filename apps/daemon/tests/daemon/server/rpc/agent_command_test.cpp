// Agent commands against the real runtime manager (over a scripted agent
// backend), the real permission manager, the real runtime start and the
// real sender-role check over a scripted cloud.

#include "daemon/server/rpc/agent_command.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/server/runtime_lifecycle/fake_start_neighbours.hpp"
#include "fakes/fake_agent_backend.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/launch_config.hpp"

namespace keshd::daemon::server::rpc {
namespace {

using backend::AgentPermission;
using backend::records::BackendSessionAndParticipants;
using keshd::testing::drive;
using keshd::testing::spawn;
using runtime_lifecycle::StartRuntimeArgs;
using runtime_lifecycle::StartRuntimeResult;

// The agent kind of the runtimes these tests add, and the kind a started agent is expected to run
// as even when another was requested.
constexpr auto kPi = kesh::AgentType::AGENT_TYPE_PI;

// Wraps one command in an envelope with fixed ids. runtime_id is "addressed" on purpose of
// contrast: the expected events and log lines carry the agent id given to handle(), such as s1, so
// a handler that used the envelope's runtime_id would fail the comparisons. The sender is the one
// id that tests vary, because role checks and prompt attribution depend on it.
kesh::RuntimeCommandEnvelope envelope_of(kesh::AcpCommand::Command command, std::string sender = "u1") {
  kesh::RuntimeCommandEnvelope envelope;
  envelope.runtime_id = "addressed";
  envelope.actor_id = "daemon-actor";
  envelope.peer_id = "peer-1";
  envelope.command_id = "cmd-1";
  envelope.sender_actor_id = std::move(sender);
  kesh::AcpCommand acp;
  acp.command = std::move(command);
  envelope.acp_command = std::move(acp);
  return envelope;
}

kesh::AcpCommand::Command grant(std::string request_id, std::string option = {}) {
  return kesh::AcpCommand::GrantPermission{
      kesh::AcpGrantPermission{.request_id = std::move(request_id), .option_id = std::move(option)}};
}
kesh::AcpCommand::Command deny(std::string request_id) {
  return kesh::AcpCommand::DenyPermission{kesh::AcpDenyPermission{.request_id = std::move(request_id)}};
}
// The answers are JSON text that travels unparsed: ["yes"] is expected at the runtime exactly as
// written here.
kesh::AcpCommand::Command answer(std::string request_id, std::string answers, bool reject) {
  return kesh::AcpCommand::AnswerQuestion{kesh::AcpAnswerQuestion{
      .request_id = std::move(request_id), .answers_json = std::move(answers), .reject = reject}};
}
// The workspace must be the ws-1 that the fixture maps to its work folder. Without that mapping
// the start fails with "workspace not found".
kesh::AcpCommand::Command start_agent(kesh::AgentType type) {
  kesh::AcpStartAgent start;
  start.agent_type = type;
  start.workspace_id = "ws-1";
  start.session_id = "s1";
  start.initial_prompt = "go";
  return kesh::AcpCommand::StartAgent{std::move(start)};
}
// Carries no target, so the runtime to stop is decided by the agent id passed to handle().
kesh::AcpCommand::Command stop_agent() {
  return kesh::AcpCommand::StopAgent{};
}

// What reached a runtime's command channel, as one line; "" for nothing.
std::string describe(runtime::backend::CommandReceiver& received) {
  // Takes at most one command off the channel and does not wait, so each call consumes what it
  // reports. Tests call it again to show that nothing more was sent.
  auto next = received.try_receive();
  if (!next) return "";
  if (const auto* resolve = std::get_if<runtime::backend::ResolvePermission>(&*next))
    return "resolve " + resolve->request_id + " allow=" + (resolve->allow ? "true" : "false") +
           " option=" + resolve->option.value_or("<none>");
  if (const auto* question = std::get_if<runtime::backend::AnswerQuestion>(&*next))
    return "answer " + question->request_id + " " + question->answers + " by=" + question->answered_by +
           " rejected=" + (question->rejected ? "true" : "false");
  if (const auto* prompt = std::get_if<runtime::backend::Prompt>(&*next))
    return "prompt " + prompt->text + " for=" + prompt->requester_actor_id.value_or("<none>");
  if (const auto* model = std::get_if<runtime::backend::SetModel>(&*next))
    return "set_model " + model->model_id;
  // A command of another kind still gives a non-empty text, so a check for "" cannot mistake it
  // for silence.
  return "other";
}

// Fixture that joins the real command handler, runtime manager and permission manager to a
// scripted cloud and to neighbours that record their calls. A test adds a runtime, passes an
// envelope to handle(), then reads the runtime's channel, the recorded lists and the log.
// Declaration order matters: home_ comes before the paths derived from it, and commands_ comes
// after shared_ and permissions_, so it is destroyed before them.
class AgentCommandTest : public ::testing::Test {
 protected:
  AgentCommandTest() : layout_(home_.keshd_home()), workdir_(home_.keshd_home() / "work") {
    std::filesystem::create_directories(workdir_);
    // Built in the body, once the work folder exists. The manager shares cloud_ with the fixture,
    // so answers scripted later still reach it.
    shared_.emplace(
        std::make_unique<runtime::RuntimeManager>(layout_, runtime::default_launch_configs(), cloud_,
                                                  std::make_unique<keshd::testing::FakeAgentBackend>()));
    cloud_->actor = "daemon-actor";
    cloud_->answer<BackendSessionAndParticipants>("fetch_session_with_participants", {});
    // The one workspace that can be resolved. A test clears this map to make a start fail.
    start_neighbours_.roots["ws-1"] = workdir_.string();
    // Has to come after shared_ is filled, since it dereferences that optional.
    commands_.emplace(*shared_, permissions_, neighbours());
  }

  // Builds the callbacks the handler works through. The role check and the runtime start are real
  // code over fakes, while the publish callbacks only record. The lambdas capture this, so they
  // read fixture members at the time of the call, and a test can change an answer after
  // construction.
  AgentCommandNeighbours neighbours() {
    AgentCommandNeighbours out;
    out.resolve_role = [this](std::string sender) { return runtime_lifecycle::resolve_role(cloud_, sender); };
    out.apply_start_runtime = [this](StartRuntimeArgs args) {
      // Recorded before args is moved away, and before the outcome is known, so starts_ counts
      // attempts and includes failed ones.
      starts_.push_back(args);
      return runtime_lifecycle::apply_start_runtime(
          runtime_lifecycle::StartRuntimeDeps{*shared_, cloud_, store_, home_.keshd_home() / "runtimes.toml",
                                              "daemon-actor", "team-1", start_neighbours_},
          std::move(args));
    };
    // Flattens an event into one line, for example "s1 accepted cmd-1", so that tests can compare
    // the whole sequence. These callbacks are coroutines, whose bodies run when awaited: a publish
    // that the handler called without awaiting would leave no record.
    out.publish_session_event = [this](std::string runtime_id,
                                       kesh::SessionEvent event) -> boost::asio::awaitable<void> {
      if (const auto* accepted = std::get_if<kesh::SessionEvent::PromptAccepted>(&*event.event))
        events_.push_back(runtime_id + " accepted " + accepted->value.command_id);
      else if (const auto* rejected = std::get_if<kesh::SessionEvent::PromptRejected>(&*event.event))
        events_.push_back(runtime_id + " rejected " + rejected->value.command_id + " " +
                          rejected->value.reason);
      else {
        // Taken as the remaining case. std::get throws std::bad_variant_access for another kind of
        // event, so an unexpected one does not pass unnoticed.
        const auto& resolved = std::get<kesh::SessionEvent::PermissionResolved>(*event.event).value;
        events_.push_back(runtime_id + " resolved " + resolved.request_id + " by=" +
                          resolved.resolved_by_peer_id + " granted=" + (resolved.granted ? "true" : "false"));
      }
      co_return;
    };
    out.publish_runtime_detached = [this](std::string runtime_id) -> boost::asio::awaitable<void> {
      detached_.push_back(runtime_id);
      co_return;
    };
    out.publish_runtime_state_by_id = [this](std::string runtime_id) -> boost::asio::awaitable<void> {
      states_.push_back(runtime_id);
      co_return;
    };
    // Answers with the session's workspace in the cloud, or nothing while collab_workspace_ is
    // unset. It is expected to win over the workspace of the stored binding.
    out.resolve_collab_workspace_id =
        [this](std::string) -> boost::asio::awaitable<std::optional<std::string>> {
      co_return collab_workspace_;
    };
    out.resolve_binding_workspace_for_cold_attach = [this](std::string, kesh::AgentType) {
      return binding_workspace_;
    };
    // Stands in for the resume. It records the request first, then either fails with attach_error_
    // or registers a runtime named after the session, as a successful resume would. add_runtime()
    // takes the manager's lock with try_lock, so the handler must not hold that lock while it
    // awaits this.
    out.attach_collab_from_binding = [this](runtime_lifecycle::AttachRequest request)
        -> boost::asio::awaitable<runtime_lifecycle::AttachResult> {
      attaches_.push_back(request);
      if (!attach_answer_) co_return std::unexpected(attach_error_);
      // The receiver is kept so that the test can read the prompt sent to the resumed runtime.
      attached_receiver_ = add_runtime(request.session_id);
      co_return std::optional<std::string>(request.session_id);
    };
    return out;
  }

  // Envelope for a prompt. With no model given, model_id is empty and the plain case expects the
  // prompt alone, with no set_model before it.
  kesh::RuntimeCommandEnvelope prompt(std::string text, std::string model = {}, std::string sender = "u1") {
    kesh::AcpSendPrompt send;
    send.text = std::move(text);
    send.model_id = std::move(model);
    return envelope_of(kesh::AcpCommand::SendPrompt{std::move(send)}, std::move(sender));
  }

  // Runtime `id` serving session `id` in the work folder, idle.
  runtime::backend::CommandReceiver add_runtime(const std::string& id) {
    // The sending end goes into the handle and the receiving end goes back to the test, which
    // thereby plays the agent process.
    auto [commands, received] = runtime::backend::command_channel();
    runtime::RuntimeHandle handle(id, kPi, workdir_.string(), "ws-1");
    handle.commands = std::move(commands);
    // One string serves as runtime id and session id, so "s1" finds the runtime by either.
    handle.session_id = id;
    handle.status = kesh::AgentStatus::AGENT_STATUS_IDLE;
    // try_lock is enough because no command is running here. If the lock were still held, the
    // expectation below would fail instead of waiting forever.
    auto locked = shared_->try_lock();
    EXPECT_TRUE(locked && (*locked)->register_runtime(std::move(handle)));
    // The move is needed: received is a structured binding, which a return statement does not move
    // from by itself.
    return std::move(received);
  }

  // Stops a runtime through the manager, so that the next row of a table can register the same id
  // again.
  void drop_runtime(const std::string& id) {
    // The closure stays in a named local because the coroutine reads its captures through it after
    // each suspension. A temporary closure would be gone by then.
    auto stopping = [this, id]() -> boost::asio::awaitable<void> {
      auto locked = co_await shared_->lock();
      (void)co_await (*locked)->stop_runtime(id);
    };
    drive(io_, spawn(io_, stopping()));
  }

  // Needs the manager to be unlocked, since the result of try_lock is used directly. handle()
  // checks for that after each command.
  bool has_runtime(const std::string& id) {
    auto locked = shared_->try_lock();
    return (*locked)->get_handle(id) != nullptr;
  }

  // Puts a tool permission request on the books without touching a runtime. The same session
  // string fills both id arguments.
  void register_request(const std::string& id, const std::string& session) {
    kesh::AcpPermissionRequest request;
    request.request_id = id;
    request.tool_name = "bash";
    permissions_.register_pending_request(request, session, session, collab::Instant{});
  }

  // Runs one command to its end on io_. agent_id is the runtime the command is for, separate from
  // the envelope's own runtime_id.
  void handle(kesh::RuntimeCommandEnvelope envelope, std::string agent_id = "s1") {
    drive(io_, spawn(io_, commands_->handle_agent_command(std::move(envelope), std::move(agent_id))));
    // The handler must release the manager on every path the tests take, including refusals and
    // failures. A lock left behind would also break the try_lock calls in the helpers.
    EXPECT_FALSE(shared_->is_locked());
  }

  quorval::testing::TempHome home_;
  Layout layout_;
  std::filesystem::path workdir_;
  boost::asio::io_context io_;
  std::shared_ptr<keshd::testing::FakeBackend> cloud_ = std::make_shared<keshd::testing::FakeBackend>();
  // Optional so that the constructor can fill it after creating the work folder.
  std::optional<runtime::SharedRuntimeManager> shared_;
  collab::PermissionManager permissions_;
  config::session_store::SessionStore store_;
  runtime_lifecycle::testing::FakeNeighbours start_neighbours_;
  std::optional<AgentCommands> commands_;
  std::vector<StartRuntimeArgs> starts_;
  std::vector<std::string> events_;
  std::vector<std::string> detached_;
  // Ids whose runtime state was published, in order. A prompt that switches the model is expected
  // to add two entries, a plain one adds one.
  std::vector<std::string> states_;
  std::optional<std::string> collab_workspace_;
  // Used when the cloud names no workspace. With both unset, no resume is attempted.
  std::optional<std::string> binding_workspace_;
  std::vector<runtime_lifecycle::AttachRequest> attaches_;
  // When false, the resume fails with attach_error_ and no runtime is added.
  bool attach_answer_ = true;
  runtime_lifecycle::StartRuntimeError attach_error_;
  std::optional<runtime::backend::CommandReceiver> attached_receiver_;
};

TEST_F(AgentCommandTest, EachCommandReachesItsRuntimeAndSettlesItsRequest) {
  struct Case {
    const char* name;
    kesh::AcpCommand::Command command;
    // Who acted is named differently on each side: the runtime gets the sender's actor id, u1, for
    // a question, while the published event carries the peer id, peer-1.
    std::string runtime_saw;
    std::vector<std::string> events;
    std::string log_line;
  };
  // Only grants and denials publish a resolved event. The question rows expect an empty event
  // list, and their outcome shows in the runtime's channel and the log.
  const std::vector<Case> cases{
      {"grant with an option",
       grant("r1", "allow_always"),
       "resolve r1 allow=true option=allow_always",
       {"s1 resolved r1 by=peer-1 granted=true"},
       "info permission granted via ACP request_id=r1 peer_id=peer-1 agent_id=s1"},
      {"grant without an option",
       grant("r1"),
       "resolve r1 allow=true option=<none>",
       {"s1 resolved r1 by=peer-1 granted=true"},
       "info permission granted via ACP request_id=r1 peer_id=peer-1 agent_id=s1"},
      {"deny",
       deny("r1"),
       "resolve r1 allow=false option=<none>",
       {"s1 resolved r1 by=peer-1 granted=false"},
       "info permission denied via ACP request_id=r1 peer_id=peer-1 agent_id=s1"},
      {"answer a question",
       answer("r1", R"(["yes"])", false),
       R"(answer r1 ["yes"] by=u1 rejected=false)",
       {},
       "info question answered request_id=r1 peer_id=peer-1 agent_id=s1 reject=false"},
      {"refuse a question",
       answer("r1", "[]", true),
       "answer r1 [] by=u1 rejected=true",
       {},
       "info question answered request_id=r1 peer_id=peer-1 agent_id=s1 reject=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place because commands_ was built on this very object and must see the fresh
    // state.
    permissions_ = collab::PermissionManager{};
    events_.clear();
    runtime::backend::CommandReceiver received = add_runtime("s1");
    register_request("r1", "s1");
    // The permission request and the question share the id r1, so one set-up serves all five rows,
    // and the check that nothing is pending applies to each of them.
    permissions_.register_question("s1", "s1", R"({"id":"r1"})", collab::Instant{});

    keshd::testing::LogCapture log;
    // The command is copied into the envelope, which leaves the row intact for the second delivery
    // below.
    handle(envelope_of(c.command));
    EXPECT_EQ(describe(received), c.runtime_saw);
    EXPECT_EQ(events_, c.events);
    // Compared before the second delivery, since the capture goes on collecting and the exact
    // match allows one line only.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.log_line});
    // The request is settled: it is no longer pending and a second answer
    // changes nothing.
    EXPECT_FALSE(permissions_.session_has_pending("s1"));
    handle(envelope_of(c.command));
    // An empty channel proves two things: the repeat sent nothing, and the first delivery sent no
    // more than the one command already read.
    EXPECT_EQ(describe(received), "");
    // events_ was not cleared in between, so an unchanged list means the repeat published nothing.
    EXPECT_EQ(events_, c.events);
    // Only the cloud is asked for starts and stops.
    EXPECT_TRUE(cloud_->calls().empty());
    drop_runtime("s1");
  }
}

TEST_F(AgentCommandTest, ASecondQuestionAnswerIsIgnoredAndTheQuestionStaysUntilTheAgentReplies) {
  runtime::backend::CommandReceiver received = add_runtime("s1");
  permissions_.register_question("s1", "s1", R"({"id":"q1"})", collab::Instant{});
  handle(envelope_of(answer("q1", "[]", false)));
  // Answered but still pending: passing the answer to the runtime does not close the question.
  EXPECT_TRUE(permissions_.session_has_pending_question("s1"));
  // Capturing starts after the first answer, so the exact comparison sees the second one alone.
  keshd::testing::LogCapture log;
  handle(envelope_of(answer("q1", "[]", false)));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "info question already answered; ignoring request_id=q1 peer_id=peer-1 agent_id=s1"});
  // Two answers were handled, yet the channel holds one command. The empty read that follows shows
  // the second was dropped.
  EXPECT_EQ(describe(received), "answer q1 [] by=u1 rejected=false");
  EXPECT_EQ(describe(received), "");
}

TEST_F(AgentCommandTest, AnswersForAnUnknownOrBlankRequest) {
  // No runtime takes the answer: a grant is published as not granted, and a
  // question is given back so that a later answer is tried again.
  register_request("r1", "s1");
  keshd::testing::LogCapture log;
  handle(envelope_of(grant("r1")), "gone");
  // The peer did grant, but no runtime named gone could take it, so the event reports the real
  // outcome, granted=false.
  EXPECT_EQ(events_, std::vector<std::string>{"gone resolved r1 by=peer-1 granted=false"});
  EXPECT_EQ(log.count("warning resolve_permission failed after grant; ACP may stay blocked request_id=r1 "
                      "peer_id=peer-1 agent_id=gone error=\"agent error: agent gone not found\""),
            1)
      << log.text();
  // Unlike the question below, a grant that could not be delivered still settles its request.
  EXPECT_FALSE(permissions_.session_has_pending("s1"));

  permissions_.register_question("gone", "s1", R"({"id":"q1"})", collab::Instant{});
  handle(envelope_of(answer("q1", "[]", false)), "gone");
  EXPECT_EQ(log.count("warning answer_question failed request_id=q1"), 1) << log.text();
  EXPECT_FALSE(permissions_.session_has_pending_question("s1"));
  // The repeat is the point here: the failure count going from 1 to 2 shows that it was tried
  // again, where a question still marked as answered would have been ignored.
  handle(envelope_of(answer("q1", "[]", false)), "gone");
  EXPECT_EQ(log.count("warning answer_question failed request_id=q1"), 2) << log.text();
  EXPECT_EQ(log.count("question already answered"), 0);

  // A blank id counts as settled.
  events_.clear();
  // A runtime is present this time, so the silence that follows comes from the blank ids and not
  // from a missing receiver.
  runtime::backend::CommandReceiver received = add_runtime("s1");
  handle(envelope_of(grant("  ")));
  handle(envelope_of(deny("")));
  handle(envelope_of(answer(" ", "[]", false)));
  EXPECT_EQ(describe(received), "");
  EXPECT_TRUE(events_.empty());
}

TEST_F(AgentCommandTest, OnlyAnAdminStartsAndStopsAgents) {
  struct Case {
    const char* name;
    std::string sender;
    std::optional<std::string> grant_role;  // none: no grant
    bool carried_out;
  };
  // The role must match "admin" exactly, so "Admin" is refused. An empty sender is refused
  // although the scripted cloud would have granted admin.
  const std::vector<Case> cases{
      {"admin", "u1", "admin", true},       {"admin in another case", "u1", "Admin", false},
      {"member", "u1", "member", false},    {"no grant", "u1", std::nullopt, false},
      {"empty sender", "", "admin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls are cleared for each row, because the check below is about whether this row's sender
    // was looked up at all.
    cloud_->clear_calls();
    cloud_->answer<AgentPermission>("check_agent_permission",
                                    AgentPermission{c.grant_role.has_value(), c.grant_role});
    starts_.clear();
    detached_.clear();
    runtime::backend::CommandReceiver received = add_runtime("s1");

    keshd::testing::LogCapture log;
    handle(envelope_of(start_agent(kesh::AgentType::AGENT_TYPE_CODEX), c.sender));
    EXPECT_EQ(starts_.size(), c.carried_out ? 1u : 0u);
    // The cloud is asked for every sender but the empty one, which is turned away before any
    // lookup.
    EXPECT_EQ(cloud_->calls().empty(), c.sender.empty());
    cloud_->answer<AgentPermission>("check_agent_permission",
                                    AgentPermission{c.grant_role.has_value(), c.grant_role});
    handle(envelope_of(stop_agent(), c.sender));
    // The stop is aimed at s1 through the default agent id, so the runtime survives exactly when
    // the sender was refused.
    EXPECT_EQ(has_runtime("s1"), !c.carried_out);
    EXPECT_EQ(detached_, c.carried_out ? std::vector<std::string>{"s1"} : std::vector<std::string>{});
    const std::string refusal =
        "warning command rejected; legacy collab NACK no longer published peer_id=peer-1 "
        "reply_actor_id=daemon-actor command_id=cmd-1 reason=\"permission denied: owner only\"";
    // Start and stop are each checked, so a refused sender leaves two of these lines: one for each
    // command.
    EXPECT_EQ(log.count(refusal), c.carried_out ? 0 : 2) << log.text();
    // A refused stop leaves s1 registered, and it must go before the next row adds it again. In
    // the admin row the stop has already removed it.
    if (!c.carried_out) {
      drop_runtime("s1");
      continue;
    }

    // The start reused the session's runtime: the requested agent kind runs
    // as pi, and the runtime got the initial prompt.
    EXPECT_EQ(starts_[0].agent_type, kPi);
    EXPECT_EQ(starts_[0].workspace_id, "ws-1");
    EXPECT_EQ(starts_[0].session_id, "s1");
    // A search limited to position 0 is a starts-with test, so the wording of the prompt is left
    // open. The test owns the receiver, so the queued prompt can still be read after the runtime
    // was stopped.
    EXPECT_EQ(describe(received).rfind("prompt ", 0), 0u);
    EXPECT_EQ(log.count("info agent started; legacy collab AgentStartResult no longer published agent_id=s1 "
                        "peer_id=peer-1 reply_actor_id=daemon-actor command_id=cmd-1 session_id=s1"),
              1)
        << log.text();
    EXPECT_EQ(log.count("info agent stopped agent_id=s1 peer_id=peer-1"), 1) << log.text();
  }
}

TEST_F(AgentCommandTest, AFailedStartIsLoggedAndAStopOfAnUnknownRuntimeDoesNothing) {
  cloud_->answer<AgentPermission>("check_agent_permission", AgentPermission{true, "admin"});
  // With no roots, ws-1 cannot be resolved, and the start fails after the role check has passed.
  start_neighbours_.roots.clear();
  keshd::testing::LogCapture log;
  handle(envelope_of(start_agent(kPi)));
  EXPECT_EQ(log.count("error startAgent failed: resolve ws-1: workspace not found; legacy collab "
                      "AgentStartResult no longer published peer_id=peer-1 reply_actor_id=daemon-actor "
                      "command_id=cmd-1 session_id=s1"),
            1)
      << log.text();

  cloud_->answer<AgentPermission>("check_agent_permission", AgentPermission{true, "admin"});
  // The sender is an admin, so the missing detach event and log line are due to the unknown
  // runtime, not to a refusal.
  handle(envelope_of(stop_agent()), "nobody");
  EXPECT_TRUE(detached_.empty());
  EXPECT_EQ(log.count("agent stopped"), 0);
}

TEST_F(AgentCommandTest, APromptGoesToAnIdleRuntimeAfterAnyModelSwitch) {
  struct Case {
    const char* name;
    // Set directly on the handle before the prompt arrives. It decides between accepting and
    // rejecting.
    kesh::AgentStatus status;
    std::string recorded_model;  // "" for none
    kesh::RuntimeCommandEnvelope envelope;
    std::vector<std::string> runtime_saw;
    std::vector<std::string> events;
    std::vector<std::string> states;
  };
  // In the row "another model first", m1 is recorded and m2 requested, so set_model m2 must
  // precede the prompt and the state is published twice. With m2 already recorded there is no
  // switch and one publication. In the busy row m2 is requested too, but the rejection comes
  // first, so neither the switch nor the prompt is sent.
  const std::vector<Case> cases{
      {"plain prompt",
       kesh::AgentStatus::AGENT_STATUS_IDLE,
       "",
       prompt("hi"),
       {"prompt hi for=u1"},
       {"s1 accepted cmd-1"},
       {"s1"}},
      {"from an empty sender",
       kesh::AgentStatus::AGENT_STATUS_IDLE,
       "",
       prompt("hi", "", ""),
       {"prompt hi for=<none>"},
       {"s1 accepted cmd-1"},
       {"s1"}},
      {"another model first",
       kesh::AgentStatus::AGENT_STATUS_IDLE,
       "m1",
       prompt("hi", "m2"),
       {"set_model m2", "prompt hi for=u1"},
       {"s1 accepted cmd-1"},
       {"s1", "s1"}},
      {"the model it has",
       kesh::AgentStatus::AGENT_STATUS_IDLE,
       "m2",
       prompt("hi", "m2"),
       {"prompt hi for=u1"},
       {"s1 accepted cmd-1"},
       {"s1"}},
      {"busy",
       kesh::AgentStatus::AGENT_STATUS_ACTIVE,
       "",
       prompt("hi", "m2"),
       {},
       {"s1 rejected cmd-1 agent is busy"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    states_.clear();
    runtime::backend::CommandReceiver received = add_runtime("s1");
    {
      // The inner scope gives the lock back before handle() runs, as the handler needs the manager
      // itself.
      auto locked = shared_->try_lock();
      (*locked)->get_handle("s1")->status = c.status;
      if (!c.recorded_model.empty()) (*locked)->set_current_model(io_.get_executor(), "s1", c.recorded_model);
    }
    handle(c.envelope);
    std::vector<std::string> saw;
    // Drains the channel until it is empty, which checks the order of the commands and that there
    // are no extra ones.
    for (std::string next = describe(received); !next.empty(); next = describe(received))
      saw.push_back(next);
    EXPECT_EQ(saw, c.runtime_saw);
    EXPECT_EQ(events_, c.events);
    EXPECT_EQ(states_, c.states);
    {
      auto locked = shared_->try_lock();
      const runtime::RuntimeHandle* runtime = (*locked)->get_handle("s1");
      // Holds for every row: an accepted prompt turns the idle runtime active, and the busy one
      // stays active. The pointer belongs to the manager, so it is read while the lock is held.
      EXPECT_EQ(runtime->status, kesh::AgentStatus::AGENT_STATUS_ACTIVE);
      // A rejected prompt must not be recorded as the last one, so the busy row expects it empty.
      EXPECT_EQ(runtime->last_prompt, c.status == kesh::AgentStatus::AGENT_STATUS_ACTIVE ? "" : "hi");
    }
    EXPECT_TRUE(attaches_.empty());
    drop_runtime("s1");
  }
}

TEST_F(AgentCommandTest, APromptForASessionWithoutARuntimeResumesItsBindingFirst) {
  // Nothing to resume from: the send itself fails.
  handle(prompt("hi"), "ghost");
  // Neither workspace is set, so no resume is tried and the prompt goes straight to the manager,
  // whose error ends up in the rejection after "failed to send prompt: ".
  EXPECT_EQ(events_, std::vector<std::string>{
                         "ghost rejected cmd-1 failed to send prompt: agent error: agent ghost not found"});
  EXPECT_TRUE(attaches_.empty());

  // The stored binding's workspace; the resume brings the runtime up.
  events_.clear();
  binding_workspace_ = "ws-b";
  handle(prompt("hi"), "ghost");
  ASSERT_EQ(attaches_.size(), 1u);
  EXPECT_EQ(attaches_[0].session_id, "ghost");
  EXPECT_EQ(attaches_[0].workspace_id, "ws-b");
  EXPECT_EQ(attaches_[0].log_label, "legacy_send_prompt");
  // The request asks for a strict resume, and the prompt is sent only once that has succeeded.
  EXPECT_TRUE(attaches_[0].strict_resume);
  EXPECT_EQ(attaches_[0].agent_type, static_cast<std::int32_t>(kPi));
  EXPECT_EQ(events_, std::vector<std::string>{"ghost accepted cmd-1"});
  ASSERT_TRUE(attached_receiver_);
  // The prompt reached the runtime that the resume brought up, so the send came after the attach.
  EXPECT_EQ(describe(*attached_receiver_), "prompt hi for=u1");
  // Removed so that the next part again finds a session without a runtime.
  drop_runtime("ghost");

  // The session's workspace in the cloud comes first; a failed resume
  // rejects the prompt with the start error.
  events_.clear();
  attaches_.clear();
  // binding_workspace_ still holds ws-b, so seeing ws-c in the request proves which of the two
  // comes first.
  collab_workspace_ = "ws-c";
  attach_answer_ = false;
  attach_error_ =
      runtime_lifecycle::StartRuntimeError::make("resume_failed", "resume of ghost failed", "resume");
  keshd::testing::LogCapture log;
  handle(prompt("hi"), "ghost");
  ASSERT_EQ(attaches_.size(), 1u);
  EXPECT_EQ(attaches_[0].workspace_id, "ws-c");
  // The start error's message is the whole reason, with no prefix. Its code, resume_failed,
  // appears in the log line only.
  EXPECT_EQ(events_, std::vector<std::string>{"ghost rejected cmd-1 resume of ghost failed"});
  EXPECT_EQ(log.count("warning legacy SendPrompt: resume failed; prompt rejected session_id=ghost "
                      "workspace_id=ws-c error_code=resume_failed error=\"resume of ghost failed\""),
            1)
      << log.text();
  EXPECT_FALSE(has_runtime("ghost"));
}

TEST_F(AgentCommandTest, AnEnvelopeWithoutACommandDoesNothing) {
  runtime::backend::CommandReceiver received = add_runtime("s1");
  keshd::testing::LogCapture log;
  // Starts from a complete grant and strips it in two steps: first the command inside the ACP
  // part, then the ACP part itself. Both levels are optional, and each absence has to be
  // tolerated.
  kesh::RuntimeCommandEnvelope empty = envelope_of(grant("r1"));
  empty.acp_command->command.reset();
  handle(empty);
  empty.acp_command.reset();
  handle(empty);
  EXPECT_TRUE(log.lines().empty()) << log.text();
  // s1 is present and could have received something, so the empty channel shows that nothing was
  // sent.
  EXPECT_EQ(describe(received), "");
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(cloud_->calls().empty());
}

}  // namespace
}  // namespace keshd::daemon::server::rpc
