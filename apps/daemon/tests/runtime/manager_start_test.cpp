// Starting runtimes through the scripted agent backend: what a start hands
// the backend, what it registers, and that a failed start leaves nothing.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "ops_fixture.hpp"
#include "quorval/runtime_env/resolved_env.hpp"

namespace keshd::runtime::testing_ops {
namespace {

namespace fs = std::filesystem;

using StartRuntime = RuntimeOps;

TEST_F(StartRuntime, AStartAttachesWithTheContextAndRegistersAnIdleRuntime) {
  testing::LogCapture log;
  RuntimeStart start = start_of("s1");
  // The padding around the actor id is deliberate. The backend must get the bindings untouched,
  // while the owner recorded on the handle is the trimmed "owner-1".
  start.context.spawn_env.snapshot.bindings = {{"actor_id", " owner-1 "}, {"QV_X", "1"}};
  start.context.spawn_env.team_id = "team-1";
  start.context.spawn_env.force_override = true;
  start.context.full_access = true;
  start.context.resume_only = true;
  start.context.context_flag = true;
  start.model = "openai/gpt-5";
  // Answers are queued before the start because the backend and the cloud fake hand them out while
  // it runs. A nullopt cursor means the session has no stored position.
  fake_->attach_answers.push_back(attached_as("s1"));
  cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);

  auto id = finish(manager().start_runtime_with_model(start));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "s1");

  ASSERT_EQ(fake_->attach_requests.size(), 1u);
  const backend::AttachRequest& request = fake_->attach_requests[0];
  // Computed from the same bindings rather than written out, so the test checks that the request
  // and the handle agree on the fingerprint without fixing its format.
  const std::string fingerprint =
      quorval::runtime_env::resolved_env::fingerprint_bindings(start.context.spawn_env.snapshot.bindings);
  EXPECT_EQ(request.working_dir, "/w/a");
  EXPECT_EQ(request.isolation, IsolationDomainKey::workspace("ws-a"));
  EXPECT_EQ(request.env_fingerprint, fingerprint);
  EXPECT_EQ(request.spawn_env, start.context.spawn_env.snapshot.bindings);
  EXPECT_TRUE(request.force_env_override);
  EXPECT_TRUE(request.full_access);
  EXPECT_TRUE(request.resume_only);
  EXPECT_EQ(request.requested_model, "openai/gpt-5");
  EXPECT_TRUE(request.model_candidates.empty());
  EXPECT_EQ(request.resume_acp_session_id, std::nullopt);
  EXPECT_EQ(request.session_id, "s1");
  EXPECT_EQ(request.launch_config, pi_launch_config());

  const RuntimeHandle* handle = manager().get_handle("s1");
  ASSERT_NE(handle, nullptr);
  // Sender identity matters more than having some sender: if the request carried another channel,
  // the agent's events would go where no poll of this runtime looks.
  EXPECT_TRUE(request.events.same_channel(handle->event_tx))
      << "the backend delivers into the runtime's channel";
  EXPECT_EQ(handle->status, AgentStatus::AGENT_STATUS_IDLE);
  EXPECT_EQ(handle->acp_session_id, "pi:/sessions/s1.jsonl");
  EXPECT_EQ(handle->host_generation_id, "pi-gen-1");
  ASSERT_EQ(handle->models.size(), 1u);
  EXPECT_EQ(handle->models[0].id, "gpt-5");
  EXPECT_TRUE(handle->commands.has_value());
  EXPECT_EQ(handle->session_id, "s1");
  EXPECT_EQ(handle->worktree, "/w/a");
  EXPECT_EQ(handle->workspace_id, "ws-a");
  EXPECT_EQ(handle->env_fingerprint, fingerprint);
  EXPECT_EQ(handle->env_team_id, "team-1");
  EXPECT_EQ(handle->owner_actor_id, "owner-1");
  EXPECT_TRUE(handle->context_flag);
  EXPECT_NE(manager().aggregator("s1"), nullptr);
  EXPECT_TRUE(manager().take_table_changed());
  // An idle start must queue nothing. This goes together with the IDLE status, since a start with
  // a prompt leaves the runtime ACTIVE.
  EXPECT_TRUE(queued_commands().empty()) << "no prompt was asked for";
  EXPECT_EQ(log.count("info agent attached via shared ACP host agent_id=s1 worktree=/w/a "
                      "backend_session_id=pi:/sessions/s1.jsonl"),
            1)
      << log.text();
}

TEST_F(StartRuntime, TheReportedModelsReachTheDeviceCatalogAndTheCurrentModelIsRecorded) {
  backend::AcpStartupMetadata metadata = attached_as("s1");
  // The attach answer, not the start request, supplies the current model here: start_of is used as
  // it comes and the recorded value is the one the backend reported.
  metadata.current_model = "openai/gpt-5";
  fake_->attach_answers.push_back(metadata);
  cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);
  ASSERT_TRUE(finish(manager().start_runtime_with_model(start_of("s1"))).has_value());

  EXPECT_EQ(manager().agent_state().model("s1"), std::optional<std::string>("openai/gpt-5"));
  // The catalog is filled from the model list in the metadata, whose entry is "gpt-5", while the
  // runtime's own model keeps the full "openai/gpt-5".
  const auto catalog = manager().catalog_models();
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog[0].id, "gpt-5");

  // A resumed runtime records its model the same way.
  backend::AcpStartupMetadata resumed = attached_as("s2");
  resumed.current_model = "team/m1";
  fake_->attach_answers.push_back(resumed);
  cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);
  ASSERT_TRUE(finish(manager().resume_agent(start_of("s2").context, "s2", "pi:/sessions/s2.jsonl", "ws-a",
                                            kesh::AgentType::AGENT_TYPE_PI, "", false))
                  .has_value());
  EXPECT_EQ(manager().agent_state().model("s2"), std::optional<std::string>("team/m1"));
}

TEST_F(StartRuntime, AnInitialPromptReachesPiAsAPromptCommandAndAnyOtherAgentAtAttach) {
  struct Case {
    const char* name;
    AgentType type;
    std::string attach_prompt;
    bool prompt_command;
  };
  // The two delivery paths exclude each other. Pi gets an empty prompt at attach and a command
  // afterwards; the other type gets the text at attach and no command. Using both for one agent
  // would run the prompt twice.
  const Case cases[] = {
      {"pi", AgentType::AGENT_TYPE_PI, "", true},
      {"another agent type", AgentType::AGENT_TYPE_CLAUDE_CODE, "fix the build", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case needs its own session id, because a second start for a session that is already
    // attached is refused.
    const std::string session = "s" + std::to_string(++n);
    RuntimeStart start = start_of(session, "fix the build");
    start.agent_type = c.type;
    fake_->attach_answers.push_back(attached_as(session));
    cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);
    auto id = finish(manager().start_runtime_with_model(start));
    ASSERT_TRUE(id) << c.name << ": " << id.error().message();
    EXPECT_EQ(fake_->attach_requests.back().initial_prompt, c.attach_prompt) << c.name;
    auto commands = queued_commands();
    EXPECT_EQ(commands.size(), c.prompt_command ? 1u : 0u) << c.name;
    if (c.prompt_command && !commands.empty()) {
      const auto& prompt = std::get<backend::Prompt>(commands[0]);
      EXPECT_EQ(prompt.acp_session_id, "pi:/sessions/" + session + ".jsonl");
      EXPECT_EQ(prompt.text, "fix the build");
      EXPECT_TRUE(prompt.attachments.empty());
      // An initial prompt comes from the start itself, so it names no requester and no message to
      // reply to.
      EXPECT_EQ(prompt.requester_actor_id, std::nullopt);
      EXPECT_EQ(prompt.reply_to, std::nullopt);
    }
    const RuntimeHandle* handle = manager().get_handle(session);
    ASSERT_NE(handle, nullptr) << c.name;
    // The status does not depend on how the prompt travelled. The second case queued no command,
    // yet it must be ACTIVE too and remember the same last prompt.
    EXPECT_EQ(handle->status, AgentStatus::AGENT_STATUS_ACTIVE) << c.name << ": a turn is running";
    EXPECT_EQ(handle->last_prompt, "fix the build") << c.name;
  }
}

TEST_F(StartRuntime, ASecondStartForASessionIsRefusedAndTheFirstStays) {
  started("s1");
  // This answer carries a different generation, so if the second start did get through, the handle
  // would show "pi-gen-2". The request count shows that it was refused before the backend was
  // asked.
  fake_->attach_answers.push_back(attached_as("s1", "pi-gen-2"));
  auto again = finish(manager().start_runtime_with_model(start_of("s1")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "agent error: session s1 already has an attachment on this daemon");
  EXPECT_EQ(fake_->attach_requests.size(), 1u) << "the second start reached the backend";
  EXPECT_EQ(manager().get_handle("s1")->host_generation_id, "pi-gen-1");
}

TEST_F(StartRuntime, ABlankSessionIdIsRefusedBeforeTheBackend) {
  // Two spaces count as no id at all. The check comes before any backend call, so nothing has to
  // be undone.
  auto id = finish(manager().start_runtime_with_model(start_of("  ")));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "agent error: session_id is required to attach a runtime");
  EXPECT_TRUE(fake_->calls.empty());
}

TEST_F(StartRuntime, AFailedAttachRegistersNothing) {
  auto service = with_context_service();
  // The attach fails with an error of its own, which must reach the caller word for word, prefix
  // included, so that callers can still recognise it.
  fake_->attach_answers.push_back(std::unexpected(KeshError::agent("host_capacity_timeout: no free host")));
  auto id = finish(manager().start_runtime_with_model(start_of("s1", "hello")));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "agent error: host_capacity_timeout: no free host") << "passed unchanged";
  EXPECT_TRUE(manager().runtimes().empty());
  EXPECT_EQ(manager().aggregator("s1"), nullptr);
  // A failed start must not mark the table as changed, as there is no new entry to report.
  EXPECT_FALSE(manager().take_table_changed());
  EXPECT_TRUE(cloud_->calls().empty()) << "a failed start seeded a cursor";
}

TEST_F(StartRuntime, IncompleteAttachMetadataDetachesTheSessionAndRegistersNothing) {
  backend::AcpStartupMetadata incomplete = attached_as("s1");
  // A single space is enough to count as missing, so the metadata is checked for blank values and
  // not only for empty ones.
  incomplete.host_generation_id = " ";
  fake_->attach_answers.push_back(incomplete);
  // The start does not return its error at once. The backend already holds a session, so it sends
  // a Detach and stays suspended until that is acknowledged; finish would have nothing to complete
  // it.
  auto id = drive(manager().start_runtime_with_model(start_of("s1", "hello")));
  ASSERT_FALSE(id->done()) << "the detach is waiting for its acknowledgement";

  auto commands = queued_commands();
  ASSERT_EQ(commands.size(), 1u) << "the initial prompt was sent for a session that is not kept";
  auto& detach = std::get<backend::Detach>(commands[0]);
  EXPECT_EQ(detach.acp_session_id, "pi:/sessions/s1.jsonl");
  ASSERT_TRUE(detach.done);
  // The test plays the backend's part and acknowledges the detach. Only then can the start resume
  // and report the incomplete metadata.
  detach.done->send(std::monostate{});
  settle();
  ASSERT_TRUE(id->done());
  ASSERT_FALSE(id->value());
  EXPECT_EQ(id->value().error().message(),
            "agent error: session context metadata incomplete for managed runtime");
  EXPECT_TRUE(manager().runtimes().empty());
  EXPECT_EQ(manager().aggregator("s1"), nullptr);
}

TEST_F(StartRuntime, AClosedCommandChannelOnTheInitialPromptUnregistersDetachesAndFails) {
  auto service = with_context_service();
  // s0 is started while the loop still runs, which gives the context service a second registration
  // that the later cleanup must leave alone.
  started("s0");
  close_loop();
  // The attach itself succeeds, so the runtime and its context are already registered when the
  // prompt cannot be queued. The failure therefore has to undo work, unlike a failed attach. The
  // separate generation keeps the two sessions apart.
  fake_->attach_answers.push_back(attached_as("s1", "pi-gen-7"));
  auto id = finish(manager().start_runtime_with_model(start_of("s1", "hello")));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "agent error: failed to enqueue initial prompt");
  EXPECT_EQ(manager().get_handle("s1"), nullptr);
  EXPECT_EQ(manager().aggregator("s1"), nullptr);
  EXPECT_FALSE(context_resolves(*service, "pi-gen-7", "pi:/sessions/s1.jsonl"))
      << "the session stayed registered with the runtime context service";
  // The cleanup is limited to the failed session: s0 still resolves after s1 has been removed.
  EXPECT_TRUE(context_resolves(*service, "pi-gen-1", "pi:/sessions/s0.jsonl"));
}

TEST_F(StartRuntime, AnAttachedSessionIsRegisteredWithTheContextService) {
  // The service is put in place before the start, since the registration takes place as part of
  // attaching.
  auto service = with_context_service();
  started("s1");
  EXPECT_TRUE(context_resolves(*service, "pi-gen-1", "pi:/sessions/s1.jsonl"));
}

TEST_F(StartRuntime, ARequestedResumeIsPassedOnAndLogged) {
  testing::LogCapture log;
  RuntimeStart start = start_of("s1");
  // The old session is only a request. The backend's answer names the session in use, and the log
  // wording records that a resume was asked for.
  start.resume_backend_session_id = "pi:/sessions/old.jsonl";
  fake_->attach_answers.push_back(attached_as("s1"));
  cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);
  ASSERT_TRUE(finish(manager().start_runtime_with_model(start)));
  EXPECT_EQ(fake_->attach_requests[0].resume_acp_session_id, "pi:/sessions/old.jsonl");
  EXPECT_EQ(log.count("agent attached via shared ACP host (ACP resume requested) agent_id=s1"), 1)
      << log.text();
}

TEST_F(StartRuntime, AStartSeedsTheCursorFromTheParticipantRecord) {
  fake_->attach_answers.push_back(attached_as("s1"));
  cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::string("msg-9"));
  ASSERT_TRUE(finish(manager().start_runtime_with_model(start_of("s1"))));
  // The cursor is looked up by session and by the agent's own actor, and exactly once. The answer
  // becomes the last processed message, the point from which the session goes on.
  EXPECT_EQ(cloud_->calls(), std::vector<std::string>{"fetch_session_cursor:s1;agent-actor"});
  EXPECT_EQ(manager().get_handle("s1")->last_processed_message_id, "msg-9");
}

TEST_F(StartRuntime, ResumeAgentReattachesTheStoredSessionAndAnswersItsAcpSession) {
  testing::LogCapture log;
  backend::AcpStartupMetadata resumed = attached_as("s1");
  // The backend answers with an id other than the stored one that was asked for. The caller must
  // get the new id, because later cancels and turns are looked up by it.
  resumed.acp_session_id = "pi:/sessions/resumed.jsonl";
  fake_->attach_answers.push_back(resumed);
  cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::string("msg-3"));
  ExecutionContext context = start_of("s1").context;
  auto acp = finish(manager().resume_agent(context, "s1", "pi:/sessions/stored.jsonl", "ws-a",
                                           AgentType::AGENT_TYPE_PI, "", /*strict=*/true));
  ASSERT_TRUE(acp) << acp.error().message();
  EXPECT_EQ(*acp, "pi:/sessions/resumed.jsonl");
  const backend::AttachRequest& request = fake_->attach_requests[0];
  EXPECT_EQ(request.resume_acp_session_id, "pi:/sessions/stored.jsonl");
  // The context leaves this flag alone here, so the strict argument is what sets it on the
  // request.
  EXPECT_TRUE(request.resume_only) << "a strict resume must not become a new session";
  const RuntimeHandle* handle = manager().get_handle("s1");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->status, AgentStatus::AGENT_STATUS_IDLE);
  EXPECT_EQ(handle->last_processed_message_id, "msg-3");
  EXPECT_EQ(log.count("info agent resumed via shared ACP host session_id=s1 worktree=/w/a"), 1) << log.text();
  // A resume writes its own log line in place of the normal attach line, so the two can be counted
  // apart.
  EXPECT_EQ(log.count("agent attached via shared ACP host"), 0);
}

TEST_F(StartRuntime, ResumeAgentNeverReplacesALiveRuntime) {
  started("s1");
  // Even with strict off, a resume does not take over a session that has a live runtime. The
  // single attach request is the one made by the first start.
  auto acp = finish(manager().resume_agent(start_of("s1").context, "s1", "pi:/sessions/stored.jsonl", "ws-a",
                                           AgentType::AGENT_TYPE_PI, "", false));
  ASSERT_FALSE(acp);
  EXPECT_EQ(acp.error().message(), "agent error: session s1 already has an attachment on this daemon");
  EXPECT_EQ(fake_->attach_requests.size(), 1u);
}

// --- the chat gateways' start

GatewaySessionStart gateway_start(const std::string& cloud_session, std::optional<fs::path> worktree) {
  GatewaySessionStart start;
  start.logical_session_id = "discord:chan-1";
  // An empty string leaves the field unset, whereas blanks are stored as they are. That gives the
  // refusal test two different inputs from one helper.
  if (!cloud_session.empty()) start.cloud_session_id = cloud_session;
  start.worktree = std::move(worktree);
  start.context.isolation = IsolationDomainKey::workspace("gw");
  start.workspace_id = "gw";
  return start;
}

TEST_F(StartRuntime, AGatewayStartWithoutACloudSessionIsRefused) {
  // The first round has no cloud session at all and the second has one made of spaces. Both are
  // refused with the same error, which names the gateway's logical session, and the backend is not
  // called.
  for (const std::string cloud : {"", "   "}) {
    auto session =
        finish(manager().create_gateway_session_with_model(gateway_start(cloud, fs::path("/w/a"))));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(),
              "agent error: gateway session discord:chan-1 has no cloud session yet; cannot attach");
  }
  EXPECT_TRUE(fake_->calls.empty());
}

TEST_F(StartRuntime, AGatewayStartAttachesAndQueuesTheWorkspaceInstructions) {
  // A real directory under the temporary home, so the start has an existing workspace to work with
  // and leaves nothing outside that home.
  const fs::path worktree = home_.home() / "gw-work";
  fs::create_directories(worktree);
  fake_->attach_answers.push_back(attached_as("c1"));
  cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);
  GatewaySessionStart start = gateway_start("c1", worktree);
  start.model = "team/m1";
  auto session = finish(manager().create_gateway_session_with_model(start));
  ASSERT_TRUE(session) << session.error().message();
  // The runtime is keyed by the cloud session "c1". The logical id "discord:chan-1" is not part of
  // the answer.
  EXPECT_EQ(*session, (GatewaySession{"c1", "pi:/sessions/c1.jsonl"}));
  EXPECT_EQ(fake_->attach_requests[0].working_dir, worktree.string());
  EXPECT_EQ(fake_->attach_requests[0].requested_model, "team/m1");
  const RuntimeHandle* handle = manager().get_handle("c1");
  ASSERT_NE(handle, nullptr);
  // This flag and the queued item belong together: because no file carries the instructions, they
  // must wait in the queue and go out with the first prompt. With the flag set, prompts would
  // leave the item unsent.
  EXPECT_FALSE(handle->instructions_in_file);
  ASSERT_EQ(handle->injected_context.size(), 1u) << "the workspace's instructions wait for the first prompt";
  EXPECT_EQ(handle->injected_context[0].key, "system");
  EXPECT_NE(handle->injected_context[0].text.find("Quorval skill creation policy:"), std::string::npos);
}

TEST_F(StartRuntime, AGatewayStartReusesTheLiveAttachmentOfItsSession) {
  testing::LogCapture log;
  started("c1");
  // No further attach answer is queued and no worktree is given, as reuse needs neither. Unlike a
  // plain second start, which is an error, a gateway start answers with the session already
  // attached.
  auto session = finish(manager().create_gateway_session_with_model(gateway_start("c1", std::nullopt)));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(*session, (GatewaySession{"c1", "pi:/sessions/c1.jsonl"}));
  EXPECT_EQ(fake_->attach_requests.size(), 1u) << "a second session was attached";
  EXPECT_EQ(log.count("info create_gateway_session: reusing live attachment session_id=c1 "
                      "acp_session_id=pi:/sessions/c1.jsonl logical_session_id=discord:chan-1"),
            1)
      << log.text();
}

TEST_F(StartRuntime, AGatewayStartWithoutAWorktreeWorksInAFreshPrivateScratchDirectory) {
  fake_->attach_answers.push_back(attached_as("c1"));
  cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);
  auto session = finish(manager().create_gateway_session_with_model(gateway_start("c1", std::nullopt)));
  ASSERT_TRUE(session) << session.error().message();
  const fs::path scratch = fake_->attach_requests[0].working_dir;
  struct stat info {};
  // lstat does not follow links, so a symbolic link at this path would fail the directory check
  // below instead of passing as its target.
  ASSERT_EQ(::lstat(scratch.c_str(), &info), 0) << scratch;
  // Removed before the remaining checks, because a fatal assertion leaves the test at once and
  // would otherwise leave the directory behind in /tmp.
  fs::remove_all(scratch);
  EXPECT_EQ(scratch.parent_path(), "/tmp");
  const std::string name = scratch.filename().string();
  // The name is the 14 characters of the prefix plus 8 more, 22 in all. The length is checked
  // apart from the prefix because the last 8 differ from run to run.
  ASSERT_EQ(name.size(), std::string("keshd-gateway-").size() + 8) << name;
  EXPECT_TRUE(name.starts_with("keshd-gateway-"));
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask drops the file type bits and compares the permissions alone: the owner has full
  // access, group and others have none.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(manager().get_handle("c1")->worktree, scratch.string());
}

// A backend whose attach loses a race: while it works, another start of the
// same session gets registered, and then it fails.
class RacingBackend : public testing::FakeAgentBackend {
 public:
  // Runs inside the attach, after the manager has found no live runtime and before it learns the
  // outcome. That is the gap in which another start can win.
  std::function<void()> during_attach;

  Pending<AttachedSession> attach_session(AttachRequest) override {
    // std::exchange empties the member before the call, so the hook runs once. A later attach
    // would skip it and just fail, without trying to register the winner again.
    if (during_attach) std::exchange(during_attach, nullptr)();
    co_return std::unexpected(KeshError::agent("attach lost the race"));
  }
};

TEST(GatewayStartRace, AStartThatLostARaceReusesTheWinner) {
  quorval::testing::TempHome home;
  Layout layout(home.keshd_home());
  auto backend = std::make_unique<RacingBackend>();
  // Taken before the backend is moved into the manager, which owns it from then on. The pointer is
  // good only as long as the manager lives.
  RacingBackend* racing = backend.get();
  RuntimeManager manager(layout, default_launch_configs(), nullptr, std::move(backend));
  // The hook captures the manager by reference, so it can be set only once the manager exists. It
  // registers the winner directly, with an id of its own that shows whose session is returned.
  racing->during_attach = [&] {
    RuntimeHandle winner("c1", AgentType::AGENT_TYPE_PI, "/w/b", "gw");
    winner.session_id = "c1";
    winner.acp_session_id = "pi:/sessions/winner.jsonl";
    ASSERT_TRUE(manager.register_runtime(std::move(winner)));
  };
  testing::LogCapture log;
  boost::asio::io_context io;
  auto session =
      testing::spawn(io, manager.create_gateway_session_with_model(gateway_start("c1", fs::path("/w/a"))));
  // Runs the coroutine to its end; the result may be read only after this returns.
  io.run();
  ASSERT_TRUE(session->value()) << session->value().error().message();
  // The attach error does not reach the caller. After the failure the table is looked at again,
  // and because "c1" is now there, the start succeeds with the winner's session.
  EXPECT_EQ(*session->value(), (GatewaySession{"c1", "pi:/sessions/winner.jsonl"}));
  EXPECT_EQ(log.count("warning create_gateway_session: attach raced; reusing winner session_id=c1 "
                      "acp_session_id=pi:/sessions/winner.jsonl"),
            1)
      << log.text();
}

TEST_F(StartRuntime, WorkspaceInstructionsNeedTheRuntime) {
  auto applied =
      manager().apply_workspace_system_instructions("gone", home_.home(), AgentType::AGENT_TYPE_PI);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "agent error: agent gone not found");
}

}  // namespace
}  // namespace keshd::runtime::testing_ops
