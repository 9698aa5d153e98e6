// Runtime starts and binding attaches through the server's real neighbours:
// the real runtime manager over the scripted agent backend, the real
// workspace resolver and execution-context assembler over the in-memory
// cloud, a real session manager over a recording publisher, a real
// workspace folder and a real runtimes.toml.

#include "daemon/server/wiring/start_services.hpp"
#include "daemon/server/wiring/session_routing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon/collab/session_manager.hpp"
#include "daemon/server/messaging/gateway_binding.hpp"
#include "daemon/server/mqtt_restore/recording_publisher.hpp"
#include "daemon/server/offline_restart/fixture.hpp"
#include "fakes/fake_agent_backend.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/files.hpp"
#include "fakes/spawned.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/launch_config.hpp"
#include "runtime/manager.hpp"
#include "runtime/supervisor/supervisor.hpp"

namespace keshd::daemon::server::wiring {
namespace {

namespace fs = std::filesystem;
namespace cold_attach = runtime_lifecycle::cold_attach;
using backend::records::BackendSessionAndParticipants;
using backend::records::StoredMessage;
using backend::records::WorkspaceRow;
using config::session_store::SessionBinding;
using config::session_store::SessionStore;
using keshd::testing::drive;
using keshd::testing::spawn;
using runtime::backend::AcpStartupMetadata;
using runtime_lifecycle::StartRuntimeArgs;
using runtime_lifecycle::StartRuntimeError;
using runtime_lifecycle::StartRuntimeOutcome;
using runtime_lifecycle::StartRuntimeResult;

constexpr auto kPi = kesh::AgentType::AGENT_TYPE_PI;
// Stored bindings are keyed by the agent type's number, so lookups use this form and start
// arguments the enum.
constexpr auto kPiNumber = static_cast<std::int32_t>(kPi);

// Tests script the cloud and the agent backend, act through services(), then look at the attach
// requests, the cloud's call log and the saved file. Everything runs on the single io_context of
// the fixture, so a call has finished once drive returns and its effects can be read at once.
class StartServicesTest : public ::testing::Test {
 protected:
  StartServicesTest() : layout_(home_.keshd_home()) {
    fs::create_directories(workdir_);
    cloud_->team = "team-1";
    cloud_->actor = "daemon-actor";
    cloud_->add_row(WorkspaceRow{"ws-1", "team-1", workdir_.string(), std::nullopt, false});
    // The scripted session has no participants, so a daemon found among them later was added by
    // the start itself.
    BackendSessionAndParticipants session;
    session.session.session_id = "s1";
    cloud_->answer<BackendSessionAndParticipants>("fetch_session_with_participants", session);
    // No cursor and no messages by default, so a plain start has nothing to catch up on.
    cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);
    cloud_->answer<std::vector<StoredMessage>>("messages_after_cursor", {});
    config_.active_team = "team-1";
    config_.actor.id = "daemon-actor";

    auto fake = std::make_unique<keshd::testing::FakeAgentBackend>();
    // The raw pointer is taken before ownership moves into the manager. It stays valid as long as
    // manager_ keeps the backend alive.
    agent_ = fake.get();
    manager_ = std::make_shared<runtime::SharedRuntimeManager>(std::make_unique<runtime::RuntimeManager>(
        layout_, runtime::default_launch_configs(), cloud_, std::move(fake)));
    session_manager_ = std::make_unique<collab::SessionManager>(publisher_, "team-1", "daemon-actor",
                                                                "daemon-actor", home_.keshd_home());
  }

  // Built on first use, so a test can still set routing_ or supervisor_ before that. Later calls
  // return the same object until a test resets services_, after which the next call builds it
  // again from the current fields.
  StartServices& services() {
    if (!services_) {
      StartPeers peers;
      peers.publish_actor_state = [this]() -> boost::asio::awaitable<void> {
        ++actor_states_;
        co_return;
      };
      peers.materialize_team_link = [this](std::string team, fs::path path) {
        team_links_.push_back(team + "@" + path.string());
      };
      // Copied at this moment, so a change to routing_ has no effect on services that are already
      // built.
      peers.routing = routing_;
      services_ = std::make_unique<StartServices>(
          StartState{
              .layout = layout_,
              .config = config_,
              .runtime_manager = manager_,
              .workspace_resolver = resolver_,
              .session_store = store_,
              .session_store_path = store_path_,
              .session_manager = session_manager_,
              .backend = cloud_,
              .actor_id = actor_id_,
              .runtime_supervisor = supervisor_,
              .managed_llm = nullptr,
          },
          std::move(peers));
    }
    return *services_;
  }

  // Runs one start to its end on the test's own thread; no other thread is needed for it to make
  // progress.
  StartRuntimeResult start(StartRuntimeArgs args) {
    return drive(io_, spawn(io_, services().apply_start_runtime(std::move(args))));
  }

  static StartRuntimeArgs args(std::string session_id, std::string workspace_id = "ws-1") {
    StartRuntimeArgs out;
    out.session_id = std::move(session_id);
    out.workspace_id = std::move(workspace_id);
    out.agent_type = kPi;
    return out;
  }

  // One scripted answer to an attach. An attach uses up one entry of attach_answers, so the number
  // queued is the number of attaches that can succeed.
  static AcpStartupMetadata attached(std::string acp_session_id) {
    return AcpStartupMetadata{{}, std::move(acp_session_id), "gen-1", std::nullopt};
  }

  // Reads the file afresh instead of looking at store_, so it shows what was really saved. When
  // loading fails, the empty store makes the lookups that follow return null.
  SessionStore on_disk(const fs::path& path) {
    auto loaded = SessionStore::load(path);
    EXPECT_TRUE(loaded) << path;
    return loaded ? *loaded : SessionStore{};
  }

  // Counts log entries by prefix. A bare name such as "messages_after_cursor" counts calls with
  // whatever arguments, while "update_session_cursor:s1;daemon-actor;m1" also fixes the session,
  // actor and message.
  std::size_t cloud_calls(std::string_view name) {
    const std::vector<std::string> calls = cloud_->calls();
    return static_cast<std::size_t>(std::count_if(
        calls.begin(), calls.end(), [&](const std::string& call) { return call.starts_with(name); }));
  }

  quorval::testing::TempHome home_;
  Layout layout_;
  fs::path workdir_ = home_.home() / "work";
  fs::path store_path_ = home_.keshd_home() / "runtimes.toml";
  boost::asio::io_context io_;
  std::shared_ptr<keshd::testing::FakeBackend> cloud_ = std::make_shared<keshd::testing::FakeBackend>();
  keshd::testing::FakeAgentBackend* agent_ = nullptr;
  std::shared_ptr<runtime::SharedRuntimeManager> manager_;
  std::shared_ptr<workspace::resolver::WorkspaceResolver> resolver_ =
      std::make_shared<workspace::resolver::WorkspaceResolver>(Layout(home_.keshd_home()), cloud_);
  std::shared_ptr<mqtt_restore::testing::RecordingPublisher> publisher_ =
      std::make_shared<mqtt_restore::testing::RecordingPublisher>();
  std::unique_ptr<collab::SessionManager> session_manager_;
  std::shared_ptr<runtime::supervisor::RuntimeSupervisor> supervisor_;
  config::DaemonConfig config_;
  SessionStore store_;
  std::string actor_id_ = "daemon-actor";
  // Empty means the services are built without session routing. It is read when services() builds,
  // so set it before that or reset services_ afterwards.
  std::optional<runtime_cursor::SessionRouting> routing_;
  // Declared after the state it was built from, so it is destroyed before that state.
  std::unique_ptr<StartServices> services_;
  int actor_states_ = 0;
  std::vector<std::string> team_links_;
};

TEST_F(StartServicesTest, AFreshSpawnStoresItsBindingAndTheNextStartReusesTheRuntime) {
  // A single answer is queued for two starts, so a second attach could not succeed.
  agent_->attach_answers.push_back(attached("acp-new"));
  StartRuntimeResult first = start(args("s1"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (StartRuntimeOutcome{"s1", "s1"}));

  // The context was assembled for the resolved workspace folder.
  ASSERT_EQ(agent_->attach_requests.size(), 1u);
  EXPECT_EQ(fs::path(agent_->attach_requests[0].working_dir), fs::canonical(workdir_));
  // With no binding in the store there is nothing to resume, so the agent is asked for a new
  // conversation.
  EXPECT_EQ(agent_->attach_requests[0].resume_acp_session_id, std::nullopt);
  // The binding reached the real runtimes.toml.
  SessionStore saved = on_disk(store_path_);
  // A binding is found by session, workspace and agent type together.
  const SessionBinding* binding = saved.lookup("s1", "ws-1", kPiNumber);
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->acp_session_id, "acp-new");
  // The session manager holds the session, the daemon among its
  // participants, and follows its live topic.
  const BackendSessionAndParticipants* known = session_manager_->known_session("s1");
  ASSERT_NE(known, nullptr);
  ASSERT_EQ(known->participants.size(), 1u);
  EXPECT_EQ(known->participants[0].actor_id, "daemon-actor");
  EXPECT_NE(
      std::find(publisher_->calls.begin(), publisher_->calls.end(), "subscribe kesh/team-1/session/s1/live"),
      publisher_->calls.end());
  // The workspace row's team got its links.
  EXPECT_EQ(team_links_, std::vector<std::string>{"team-1@" + fs::canonical(workdir_).string()});
  EXPECT_EQ(actor_states_, 1);

  StartRuntimeResult second = start(args("s1"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, (StartRuntimeOutcome{"s1", "s1"}));
  EXPECT_EQ(agent_->attach_requests.size(), 1u) << "the live runtime is reused, not spawned again";
  // The actor state is published for a reused runtime as well, not just for a new one.
  EXPECT_EQ(actor_states_, 2);
}

TEST_F(StartServicesTest, ASessionTheCloudBindsToAChatStartsWithFullAccess) {
  // Sets the hook on services that are already built, which works because peers() gives access to
  // the peers in use.
  services().peers().session_has_gateway_binding = [this](std::string session_id) {
    return messaging::session_has_gateway_binding(cloud_, std::move(session_id));
  };
  agent_->attach_answers.push_back(attached("acp-chat"));
  agent_->attach_answers.push_back(attached("acp-plain"));
  cloud_->answer<std::optional<std::string>>("get_session_binding", std::string("chat:42"));
  StartRuntimeResult bound = start(args("s1"));
  ASSERT_TRUE(bound) << bound.error().message;
  // The first start has finished by now, so changing the answer affects the second one alone.
  cloud_->answer<std::optional<std::string>>("get_session_binding", std::nullopt);
  StartRuntimeResult plain = start(args("s2"));
  ASSERT_TRUE(plain) << plain.error().message;

  ASSERT_EQ(agent_->attach_requests.size(), 2u);
  EXPECT_EQ(agent_->attach_requests[0].session_id, "s1");
  // The stored chat binding is what sets full access; the start arguments of the two sessions
  // differ in their id alone.
  EXPECT_TRUE(agent_->attach_requests[0].full_access);
  EXPECT_EQ(agent_->attach_requests[1].session_id, "s2");
  EXPECT_FALSE(agent_->attach_requests[1].full_access);
  EXPECT_EQ(cloud_calls("get_session_binding:s1"), 1u);
}

TEST_F(StartServicesTest, AnUnknownWorkspaceFailsWithTheResolversError) {
  // No row has this id, so the start ends in the validation phase, before the agent backend is
  // asked for anything.
  StartRuntimeResult result = start(args("s1", "nobody"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), StartRuntimeError::make(runtime_lifecycle::code::kWorkspaceNotFound,
                                                    R"(resolve nobody: NotFound("nobody"))",
                                                    runtime_lifecycle::phase::kValidation));
  EXPECT_TRUE(agent_->attach_requests.empty());
}

TEST_F(StartServicesTest, AColdAttachResumesTheStoredBindingAndAnswersItsAcpSession) {
  // Put into the in-memory store alone; the cold attach works from that and does not need the file
  // to exist first.
  store_.upsert(SessionBinding::make("s2", "ws-1", kPiNumber, "pi:/sessions/stored.jsonl"));
  // The agent answers with another session than the one asked for, so the checks below can tell
  // the stored id from the resumed one.
  agent_->attach_answers.push_back(attached("pi:/sessions/resumed.jsonl"));
  auto [reply, answer] = core::sync::oneshot<std::optional<std::string>>();
  drive(io_, spawn(io_, services().serve_cold_attach(cold_attach::Resume{"s2", "ws-1", std::move(reply)})));

  auto got = answer.try_receive();
  // Two layers to check: that a reply was sent at all, and that it holds a session id and not
  // nullopt.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "pi:/sessions/resumed.jsonl");
  ASSERT_EQ(agent_->attach_requests.size(), 1u);
  EXPECT_EQ(agent_->attach_requests[0].resume_acp_session_id, "pi:/sessions/stored.jsonl");
  EXPECT_EQ(fs::path(agent_->attach_requests[0].working_dir), fs::canonical(workdir_));
  // The binding follows the session the host actually resumed.
  SessionStore saved = on_disk(store_path_);
  const SessionBinding* binding = saved.lookup("s2", "ws-1", kPiNumber);
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->acp_session_id, "pi:/sessions/resumed.jsonl");
}

TEST_F(StartServicesTest, AStartWithAStoredBindingResumesStrictly) {
  store_.upsert(SessionBinding::make("s1", "ws-1", kPiNumber, "pi:/sessions/stored.jsonl"));
  // No attach answer: the scripted backend refuses the resume, and a start
  // reports that rather than opening a fresh conversation.
  StartRuntimeResult refused = start(args("s1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, runtime_lifecycle::code::kBackendSessionNotResumable);
  EXPECT_EQ(refused.error().phase, runtime_lifecycle::phase::kBindingResume);
  // One request in all: after the refusal no second, fresh attach was tried.
  ASSERT_EQ(agent_->attach_requests.size(), 1u);

  agent_->attach_answers.push_back(attached("pi:/sessions/stored.jsonl"));
  StartRuntimeResult resumed = start(args("s1"));
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(*resumed, (StartRuntimeOutcome{"s1", "s1"}));
  ASSERT_EQ(agent_->attach_requests.size(), 2u);
  // The refused attempt left the stored binding in place, so the next start asks for the same
  // session again.
  EXPECT_EQ(agent_->attach_requests[1].resume_acp_session_id, "pi:/sessions/stored.jsonl");
}

TEST_F(StartServicesTest, CatchUpRoutesMissedMentionsOnlyOnceRoutingIsPluggedIn) {
  // A message from another user that mentions the daemon's actor, which is what catch-up looks
  // for.
  cloud_->answer<std::vector<StoredMessage>>(
      "messages_after_cursor", {offline_restart::testing::message("m1", "user-1", {"daemon-actor"})});
  cloud_->succeed("update_session_cursor");

  // Without session routing nothing is fetched for catch-up.
  agent_->attach_answers.push_back(attached("acp-1"));
  ASSERT_TRUE(start(args("s1")));
  EXPECT_EQ(cloud_calls("messages_after_cursor"), 0u);

  std::vector<std::string> routed;
  routing_ = runtime_cursor::SessionRouting{
      .catchup_message_to_proto =
          [](const StoredMessage& message) {
            quorval::Message wire;
            wire.message_id = message.message_id;
            return wire;
          },
      .route_session_message_to_runtimes =
          [&routed](std::vector<std::string> targets, std::string session_id, quorval::Message message,
                    std::vector<std::string>) -> boost::asio::awaitable<void> {
        // Writes session, message and first target as one string, so "s1:m1->s1" checks all three
        // at once.
        routed.push_back(session_id + ":" + message.message_id + "->" + targets.at(0));
        co_return;
      },
  };
  // The services copied the empty routing when they were built, so they have to be built again to
  // pick up the new one.
  services_.reset();
  // The runtime from the first start is still in manager_, and no further attach answer is queued.
  // Catch-up therefore also runs when a start reuses a live runtime.
  ASSERT_TRUE(start(args("s1")));
  EXPECT_EQ(routed, std::vector<std::string>{"s1:m1->s1"});
}

// The prompts queued on the scripted backend's command channel.
std::vector<runtime::backend::Prompt> queued_prompts(runtime::backend::CommandReceiver& loop) {
  // Takes what is queued right now and stops at the first empty read, so call it once the work
  // under test has finished. Commands other than prompts are dropped.
  std::vector<runtime::backend::Prompt> out;
  while (auto command = loop.try_receive())
    if (auto* prompt = std::get_if<runtime::backend::Prompt>(&*command)) out.push_back(std::move(*prompt));
  return out;
}

// Router peers whose notices are written down as "session:metadata" instead of being posted. The
// vector is captured by reference, so it must outlive the router, and the tests declare it first
// for that reason.
SessionRouterPeers recording_notices(std::vector<std::string>& notices) {
  SessionRouterPeers peers;
  peers.post_system_notice = [&notices](std::string session_id, std::string,
                                        std::optional<std::string> metadata,
                                        std::string) -> boost::asio::awaitable<std::optional<std::string>> {
    notices.push_back(session_id + ":" + metadata.value_or(""));
    co_return std::nullopt;
  };
  return peers;
}

TEST_F(StartServicesTest, ThePluggedRouterCatchesAStartedRuntimeUpWithTheMentionItMissed) {
  StoredMessage missed = offline_restart::testing::message("m1", "user-1", {"daemon-actor"});
  missed.content = "did you see this?";
  cloud_->answer<std::vector<StoredMessage>>("messages_after_cursor", {missed});
  cloud_->answer<std::optional<std::string>>("fetch_session_model", std::nullopt);
  cloud_->succeed("update_session_cursor");
  std::vector<std::string> notices;
  // The router is plugged into services that already exist, so unlike a change to routing_ this
  // needs no rebuild.
  std::unique_ptr<messaging::SessionRouter> router =
      plug_session_router(services(), recording_notices(notices));

  agent_->attach_answers.push_back(attached("acp-1"));
  ASSERT_TRUE(start(args("s1")));
  // Prompts wait in the command channel until someone reads them, so the receiver can be taken
  // after the start is over.
  auto loop = agent_->take_command_receiver();
  ASSERT_TRUE(loop);
  std::vector<runtime::backend::Prompt> sent = queued_prompts(*loop);
  ASSERT_EQ(sent.size(), 1u);
  // The message comes last, after a blank line. The text in front of it is left open, so the check
  // does not depend on its wording.
  EXPECT_TRUE(sent[0].text.ends_with("\n\ndid you see this?")) << sent[0].text;
  // The prompt keeps the id of the missed message, which ties the agent's reply to it.
  EXPECT_EQ(sent[0].reply_to, "m1");
  // The cursor moves to m1 exactly once, so the next catch-up does not deliver the same message
  // again.
  EXPECT_EQ(cloud_calls("update_session_cursor:s1;daemon-actor;m1"), 1u);
  EXPECT_TRUE(notices.empty());
}

TEST_F(StartServicesTest, AnOfflineRestartWithThePluggedRouterDrainsTheOfflineMention) {
  StoredMessage missed = offline_restart::testing::message("m1", "user-1", {"daemon-actor"});
  missed.content = "while you were away";
  cloud_->answer<std::vector<StoredMessage>>("messages_after_cursor", {missed});
  cloud_->answer<std::optional<std::string>>("fetch_session_model", std::nullopt);
  cloud_->succeed("update_session_cursor");
  std::vector<std::string> notices;
  std::unique_ptr<messaging::SessionRouter> router =
      plug_session_router(services(), recording_notices(notices));

  agent_->attach_answers.push_back(attached("acp-offline"));
  // The plan only says that one message is unread; the message itself comes from the cloud's
  // messages_after_cursor answer.
  offline_restart::OfflineRestartPlan plan{
      .session_id = "s1", .workspace_id = "ws-1", .backend = kPi, .unread = 1};
  drive(io_, spawn(io_, services().apply_offline_restart(plan)));
  auto loop = agent_->take_command_receiver();
  ASSERT_TRUE(loop);
  std::vector<runtime::backend::Prompt> sent = queued_prompts(*loop);
  // The missed message must reach the agent as one prompt, although both the restart and the
  // router have a part in handling it.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].text.ends_with("\n\nwhile you were away")) << sent[0].text;
  EXPECT_EQ(cloud_calls("update_session_cursor:s1;daemon-actor;m1"), 1u);
}

TEST_F(StartServicesTest, ARoutedMentionWithoutARuntimeStartsOneOnTheSeatAndReachesIt) {
  // The session has no runtime and no stored binding, so the workspace to start in comes from this
  // answer.
  cloud_->answer<std::optional<std::string>>("fetch_session_workspace", std::string("ws-1"));
  cloud_->answer<std::optional<std::string>>("fetch_session_model", std::nullopt);
  cloud_->succeed("update_session_cursor");
  std::vector<std::string> notices;
  std::unique_ptr<messaging::SessionRouter> router =
      plug_session_router(services(), recording_notices(notices));
  agent_->attach_answers.push_back(attached("acp-seat"));

  quorval::Message wire;
  wire.message_id = "m2";
  wire.session_id = "s1";
  wire.sender_actor_id = "user-1";
  wire.content = "@agent hello";
  // One call covers the whole path: the mention of the daemon's actor finds no runtime, a start on
  // the seat creates one, and the message is then queued on it.
  drive(io_, spawn(io_, router->route_session_message("s1", wire, {"daemon-actor"})));

  ASSERT_EQ(agent_->attach_requests.size(), 1u);
  EXPECT_EQ(fs::path(agent_->attach_requests[0].working_dir), fs::canonical(workdir_));
  auto loop = agent_->take_command_receiver();
  ASSERT_TRUE(loop);
  std::vector<runtime::backend::Prompt> sent = queued_prompts(*loop);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].text.ends_with("\n\n@agent hello")) << sent[0].text;
  EXPECT_TRUE(notices.empty());
}

TEST_F(StartServicesTest, ARoutedMentionWhoseSeatIsMissingTellsTheSessionOnce) {
  // The cloud knows no workspace for the session and the store has no binding, so there is no
  // place to start a runtime.
  cloud_->answer<std::optional<std::string>>("fetch_session_workspace", std::nullopt);
  std::vector<std::string> notices;
  std::unique_ptr<messaging::SessionRouter> router =
      plug_session_router(services(), recording_notices(notices));
  quorval::Message wire;
  wire.message_id = "m3";
  wire.sender_actor_id = "user-1";
  wire.content = "hello?";
  drive(io_, spawn(io_, router->route_session_message("s9", wire, {"daemon-actor"})));
  // The same message is routed a second time on purpose: the failure must be told once and not
  // again for each delivery.
  drive(io_, spawn(io_, router->route_session_message("s9", wire, {"daemon-actor"})));
  EXPECT_TRUE(agent_->attach_requests.empty());
  EXPECT_EQ(notices,
            std::vector<std::string>{R"(s9:{"source":"undelivered","messageId":"m3","reason":"no_seat"})"});
}

TEST_F(StartServicesTest, AMessageForASessionWithAStoredBindingResumesItAsSessionLive) {
  store_.upsert(SessionBinding::make("s1", "ws-1", kPiNumber, "pi:/sessions/stored.jsonl"));
  // The cloud gives no workspace, so ws-1 can come from the stored binding alone.
  cloud_->answer<std::optional<std::string>>("fetch_session_workspace", std::nullopt);
  std::vector<std::string> notices;
  std::unique_ptr<messaging::SessionRouter> router =
      plug_session_router(services(), recording_notices(notices));
  agent_->attach_answers.push_back(attached("pi:/sessions/stored.jsonl"));
  quorval::Message wire;
  wire.message_id = "m4";
  wire.sender_actor_id = "user-1";
  wire.content = "context only";
  // The list of mentioned actors is empty, and the session's runtime is resumed all the same.
  drive(io_, spawn(io_, router->route_session_message("s1", wire, {})));
  ASSERT_EQ(agent_->attach_requests.size(), 1u);
  EXPECT_EQ(agent_->attach_requests[0].resume_acp_session_id, "pi:/sessions/stored.jsonl");
  // Nothing is running at this point, so the lock is free; a failure here would mean that some
  // task still holds the manager.
  auto locked = manager_->try_lock();
  ASSERT_TRUE(locked);
  EXPECT_NE((*locked)->get_handle("s1"), nullptr);
}

TEST_F(StartServicesTest, BindingsGoToTheStorePathOfTheMomentNotOfConstruction) {
  // The services must exist before the path changes, otherwise the test would only show that they
  // start with the right path.
  StartServices& built = services();
  // The team wait adopts another team after the services were built.
  const fs::path moved = home_.keshd_home() / "teams" / "team-2" / "runtimes.toml";
  // The team's folder is made first so that the save has somewhere to write.
  fs::create_directories(moved.parent_path());
  store_path_ = moved;
  // A Record stores the given binding without starting an agent, so no attach answer is needed.
  drive(
      io_,
      spawn(io_, built.serve_cold_attach(cold_attach::Record{"s3", "gateway:chat", "pi:/sessions/g.jsonl"})));
  SessionStore saved = on_disk(moved);
  const SessionBinding* binding = saved.lookup("s3", "gateway:chat", kPiNumber);
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->acp_session_id, "pi:/sessions/g.jsonl");
  // Nothing may be written to the path that was set when the services were built.
  EXPECT_FALSE(fs::exists(home_.keshd_home() / "runtimes.toml"));
}

TEST_F(StartServicesTest, ASkillsRefreshThatFailsEndsTheStartWithItsText) {
  // Set before the first start, because services() is built there and takes the supervisor along.
  supervisor_ = runtime::supervisor::RuntimeSupervisor::create(
      layout_, manager_,
      [](runtime::RuntimeManager&, std::string) -> boost::asio::awaitable<bool> { co_return false; });
  // Leaves a skills change pending for ws-1, which makes the next start in that workspace refresh
  // the skills before it spawns.
  drive(io_, spawn(io_, supervisor_->refresh_coordinator()->record_change(
                            "ws-1", fs::canonical(workdir_), runtime::refresh::RefreshChangeKind::Skills,
                            runtime::refresh::RefreshSource::Daemon)));
  // A file where the skills folder belongs: preparing the workspace fails.
  fs::create_directories(home_.home() / ".agents");
  keshd::test_files::write_file(home_.home() / ".agents" / "skills", "not a folder");

  StartRuntimeResult result = start(args("s1"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, runtime_lifecycle::code::kSkillsRefreshFailed);
  EXPECT_EQ(result.error().phase, runtime_lifecycle::phase::kSkillsRefresh);
  EXPECT_FALSE(result.error().message.empty());
  // The refresh comes before the attach, so its failure leaves the agent backend untouched.
  EXPECT_TRUE(agent_->attach_requests.empty());

  // Once the folder is fixed the refresh applies and the spawn goes ahead.
  fs::remove(home_.home() / ".agents" / "skills");
  agent_->attach_answers.push_back(attached("acp-1"));
  // The same arguments are used again and no new change is recorded, so the retry differs only in
  // the repaired folder and the queued answer.
  result = start(args("s1"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(agent_->attach_requests.size(), 1u);
}

TEST_F(StartServicesTest, AColdStartOnTheSeatSpawnsInTheSeatsWorkspace) {
  cloud_->answer<std::optional<std::string>>("fetch_session_workspace", std::string("ws-1"));
  agent_->attach_answers.push_back(attached("acp-seat"));
  // Only the session is given; the workspace comes from the cloud's answer above and the agent
  // type from the daemon's own choice.
  runtime_lifecycle::SeatStart outcome = drive(io_, spawn(io_, services().cold_start_runtime_on_seat("s1")));
  EXPECT_EQ(outcome, runtime_lifecycle::SeatStart{runtime_lifecycle::SeatStart::Started{}});
  ASSERT_EQ(agent_->attach_requests.size(), 1u);
  EXPECT_EQ(fs::path(agent_->attach_requests[0].working_dir), fs::canonical(workdir_));
  SessionStore saved = on_disk(store_path_);
  // The binding is saved under the seat's workspace, so a later start in ws-1 finds it and can
  // resume.
  const SessionBinding* binding = saved.lookup("s1", "ws-1", kPiNumber);
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->acp_session_id, "acp-seat");
}

TEST_F(StartServicesTest, AnOfflineRestartPlanStartsTheSessionsRuntimeOnce) {
  agent_->attach_answers.push_back(attached("acp-offline"));
  offline_restart::OfflineRestartPlan plan{
      .session_id = "s1", .workspace_id = "ws-1", .backend = kPi, .unread = 1};
  drive(io_, spawn(io_, services().apply_offline_restart(plan)));
  EXPECT_EQ(agent_->attach_requests.size(), 1u);
  {
    // The inner scope releases the manager's lock before the second plan runs, which needs the
    // manager itself.
    auto locked = manager_->try_lock();
    ASSERT_TRUE(locked);
    EXPECT_NE((*locked)->get_handle("s1"), nullptr);
  }
  // A runtime serves the session now: a second plan starts nothing.
  drive(io_, spawn(io_, services().apply_offline_restart(plan)));
  // No second attach answer was queued, but the count is the real proof: a refused attach would
  // have been recorded as a request too.
  EXPECT_EQ(agent_->attach_requests.size(), 1u);
}

}  // namespace
}  // namespace keshd::daemon::server::wiring
