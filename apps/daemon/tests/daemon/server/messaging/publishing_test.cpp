/*
 * Checks what SessionMessaging publishes: the retained actor state, envelopes sent to a session's
 * live topic, permission outcomes and system notices. Tests set up runtimes and requests in the
 * fixture, run a publishing coroutine and decode what the RecordingPublisher kept, often with its
 * retain and durable flags. Several of them take away the team, the session manager or a usable
 * session id and expect nothing to be published. publish_actor_state reports failure to its
 * caller, while the runtime-state wrappers drop it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "messaging_fixture.hpp"
#include "quorval/proto/kesh/presence.pb.hpp"

namespace keshd::daemon::server::messaging::testing {
namespace {

constexpr std::string_view kLiveS1 = "kesh/t1/session/s1/live";

kesh::Envelope acp_envelope(std::string runtime_id, kesh::AcpEvent::Event choice) {
  kesh::AcpEvent event;
  event.event = std::move(choice);
  kesh::Envelope envelope;
  envelope.runtime_id = std::move(runtime_id);
  envelope.payload = kesh::Envelope::AcpEvent{std::move(event)};
  return envelope;
}

// Returns a reference into the envelope, so the envelope must outlive its use: a named variable,
// or a temporary within the same expression. std::get throws if the payload or event is of another
// kind.
const kesh::PermissionResolved& resolved_in(const kesh::Envelope& envelope) {
  const auto& session = std::get<kesh::Envelope::SessionEvent>(*envelope.payload).value;
  return std::get<kesh::SessionEvent::PermissionResolved>(*session.event).value;
}

TEST_F(Messaging, ActorStateCarriesEachSessionsRuntimeWithItsPendingRequestsAndQuestions) {
  // The status is set through the reference add returns; the ACTIVE lifecycle checked below goes
  // with a runtime in this status.
  add("s1").status = kesh::AgentStatus::AGENT_STATUS_ACTIVE;
  add("s2");
  manager().agent_state().models["s1"] = "anthropic/opus";
  const auto now = std::chrono::steady_clock::now();
  permissions_.register_pending_request(permission_request("p1", "bash"), "s1", "s1", now);
  // One millisecond later than p1, so the two requests don't tie on registration time; p1 is
  // expected first.
  permissions_.register_pending_request(permission_request("p2", "edit"), "s1", "s1",
                                        now + std::chrono::milliseconds(1));
  // The question's id comes from the JSON, so q1 shows up as request_id in the presence.
  permissions_.register_question("s1", "s1", R"({"id":"q1"})", now);

  ASSERT_TRUE(run(messaging_.publish_actor_state()));

  ASSERT_EQ(publisher_->published.size(), 1u);
  const Publication& p = publisher_->published[0];
  EXPECT_EQ(p.topic, "kesh/t1/a1/state");
  // Retained, so under MQTT the broker hands the last state to a subscriber that joins later.
  EXPECT_TRUE(p.retain);
  EXPECT_TRUE(p.durable);
  const kesh::ActorPresence presence = *kesh::ActorPresence::decode(p.payload);
  EXPECT_TRUE(presence.online);
  EXPECT_TRUE(presence.fast_liveness);
  EXPECT_EQ(presence.backend_health, kesh::AgentHostHealth::AGENT_HOST_HEALTH_READY);
  EXPECT_EQ(presence.display_name, "Builder");
  EXPECT_GT(presence.timestamp, 0);
  EXPECT_TRUE(presence.worktrees.empty());
  EXPECT_TRUE(presence.available_commands.empty());
  EXPECT_TRUE(presence.default_model.empty());
  ASSERT_EQ(presence.live_sessions.size(), 2u);
  const kesh::LiveSession& s1 = presence.live_sessions[0];
  EXPECT_EQ(s1.session_id, "s1");
  EXPECT_EQ(s1.status, kesh::AgentStatus::AGENT_STATUS_ACTIVE);
  EXPECT_EQ(s1.lifecycle, kesh::RuntimeLifecycle::RUNTIME_LIFECYCLE_ACTIVE);
  EXPECT_EQ(s1.workspace_id, "ws-s1");
  EXPECT_EQ(s1.worktree, "/w/s1");
  EXPECT_EQ(s1.current_model, "anthropic/opus");
  ASSERT_EQ(s1.pending_permissions.size(), 2u);
  EXPECT_EQ(s1.pending_permissions[0].request_id, "p1");
  EXPECT_EQ(s1.pending_permissions[1].request_id, "p2");
  ASSERT_EQ(s1.pending_questions.size(), 1u);
  EXPECT_EQ(s1.pending_questions[0].request_id, "q1");
  // p1 and p2 belong to s1, so s2 must not show them.
  EXPECT_TRUE(presence.live_sessions[1].pending_permissions.empty());
}

class DefaultWorkspaceState : public Messaging {
 protected:
  // Publishes once with a default workspace of ws1 at /w/main and returns the decoded presence. A
  // context_error makes assembling the execution context fail with that text; nullopt lets it
  // succeed with the worktree it was given. The publish must succeed either way.
  kesh::ActorPresence publish_with(std::optional<std::string> context_error) {
    MessagingDeps with_default = deps();
    with_default.default_workspace = []() -> boost::asio::awaitable<DefaultWorkspace> {
      co_return DefaultWorkspace{.workspace_id = "ws1", .worktree = "/w/main"};
    };
    with_default.assemble_execution_context = [context_error](std::string, std::string worktree)
        -> boost::asio::awaitable<std::expected<runtime::ExecutionContext, std::string>> {
      if (context_error) co_return std::unexpected(*context_error);
      runtime::ExecutionContext context;
      context.worktree = worktree;
      co_return context;
    };
    // Holds the callbacks, and with them the captured context_error, until run has returned; a
    // coroutine lambda's captures live in the closure, not in its frame.
    SessionMessaging messaging(std::move(with_default));
    EXPECT_TRUE(run(messaging.publish_actor_state()));
    return *kesh::ActorPresence::decode(publisher_->published.back().payload);
  }
};

TEST_F(DefaultWorkspaceState, TheLiveModelListOfTheDefaultWorktreeIsPublishedAndRecorded) {
  agent_backend_->context_catalog_answer =
      std::vector<kesh::ModelInfo>{{.id = "opus", .display_name = "Opus"}};
  const kesh::ActorPresence presence = publish_with(std::nullopt);
  EXPECT_EQ(presence.default_workspace_id, "ws1");
  EXPECT_EQ(presence.default_worktree, "/w/main");
  ASSERT_EQ(presence.default_workspace_models.size(), 1u);
  EXPECT_EQ(presence.default_workspace_models[0].id, "opus");
  // The fetched list is also stored in the runtime manager, not just published.
  ASSERT_EQ(manager().catalog_models().size(), 1u);
}

TEST_F(DefaultWorkspaceState, AContextThatCannotBeAssembledLeavesTheModelsEmptyWithAWarning) {
  keshd::testing::LogCapture logs;
  const kesh::ActorPresence presence = publish_with("no such workspace");
  EXPECT_EQ(presence.default_workspace_id, "ws1");
  EXPECT_TRUE(presence.default_workspace_models.empty());
  // No context, no query: the failure is found before the agent backend is asked.
  EXPECT_TRUE(agent_backend_->calls.empty());
  EXPECT_NE(logs.text().find("warning default workspace catalog context resolution failed workspace_id=ws1 "
                             "workspace=/w/main error=\"no such workspace\""),
            std::string::npos)
      << logs.text();
}

TEST_F(Messaging, WithoutADefaultWorkspaceTheAgentBackendIsNotAsked) {
  // deps sets no default_workspace, so messaging_ has nothing to look up and the workspace fields
  // stay empty.
  ASSERT_TRUE(run(messaging_.publish_actor_state()));
  const kesh::ActorPresence presence = *kesh::ActorPresence::decode(publisher_->published.back().payload);
  EXPECT_EQ(presence.default_workspace_id, "");
  EXPECT_EQ(presence.default_worktree, "");
  EXPECT_TRUE(presence.default_workspace_models.empty());
  EXPECT_TRUE(agent_backend_->calls.empty());
}

TEST_F(Messaging, ActorStateWithoutATeamPublishesNothing) {
  // The topics callback reads team_ on each call, so messaging_ sees the change although it is
  // already built.
  team_ = "";
  EXPECT_FALSE(run(messaging_.publish_actor_state()));
  EXPECT_TRUE(publisher_->published.empty());
}

TEST_F(Messaging, ActorStatePublishErrorReachesTheCallerOnly) {
  publisher_->refusal = PublisherError::unavailable("offline");
  EXPECT_FALSE(run(messaging_.publish_actor_state()));
  // The wrappers drop it.
  run(messaging_.publish_runtime_detached("s1"));
  run(messaging_.publish_runtime_state_by_id("s1"));
  // One attempt by each of the three calls; the publisher records refused publications too.
  EXPECT_EQ(publisher_->published.size(), 3u);
}

TEST_F(Messaging, StreamedTextGoesAtMostOnceAndEveryOtherEnvelopeAtLeastOnce) {
  struct Case {
    const char* name;
    kesh::AcpEvent::Event event;
    // False means the publisher is asked for at-most-once delivery, so a lost chunk of output or
    // thinking isn't sent again.
    bool durable;
  };
  const std::vector<Case> cases = {
      {"output", kesh::AcpEvent::Output{}, false},
      {"thinking", kesh::AcpEvent::Thinking{}, false},
      {"tool use", kesh::AcpEvent::ToolUse{}, true},
      {"status", kesh::AcpEvent::StatusChange{}, true},
  };
  for (const Case& c : cases) {
    publisher_->published.clear();
    run(messaging_.publish_envelope_to_sessions(acp_envelope("s1", c.event)));
    ASSERT_EQ(publisher_->published.size(), 1u) << c.name;
    EXPECT_EQ(publisher_->published[0].topic, kLiveS1) << c.name;
    EXPECT_EQ(publisher_->published[0].durable, c.durable) << c.name;
    EXPECT_FALSE(publisher_->published[0].retain) << c.name;
    const quorval::LiveEventEnvelope live = live_on(std::string(kLiveS1)).at(0);
    EXPECT_EQ(live.event_type, "acp.event");
    EXPECT_EQ(live.actor_id, "a1");
    EXPECT_EQ(live.session_id, "s1");
    EXPECT_FALSE(live.event_id.empty());
  }
}

TEST_F(Messaging, EnvelopesAreDroppedWithoutASessionManagerOrATargetSession) {
  keshd::testing::LogCapture logs;
  // Sent while the session manager still exists, so the empty runtime_id is what stops it. The
  // second envelope has a usable id and is stopped by the missing manager, which gives the other
  // warning.
  run(messaging_.publish_envelope_to_sessions(acp_envelope("", kesh::AcpEvent::ToolUse{})));
  sessions_.reset();
  run(messaging_.publish_envelope_to_sessions(acp_envelope("s1", kesh::AcpEvent::ToolUse{})));
  EXPECT_TRUE(publisher_->published.empty());
  EXPECT_NE(logs.text().find("warning agent has no bound session; dropping envelope agent_id=\"\""),
            std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("warning no quorval client; dropping envelope agent_id=s1"), std::string::npos);
}

TEST_F(Messaging, ASessionIdThatIsNoTopicLevelPublishesNothing) {
  // In MQTT the slash separates topic levels and # is a wildcard, so s1/# can't stand as one
  // level; the envelope is dropped rather than sent to an altered topic.
  run(messaging_.publish_envelope_to_sessions(acp_envelope("s1/#", kesh::AcpEvent::ToolUse{})));
  EXPECT_TRUE(publisher_->published.empty());
}

TEST_F(Messaging, LiveEventsAreCopiedToTheLiveTee) {
  auto [sender, receiver] = http::live_events::LiveTeeSender::channel();
  sessions_->set_live_tee(sender);
  run(messaging_.publish_envelope_to_sessions(acp_envelope("s1", kesh::AcpEvent::ToolUse{})));
  // run has finished by now, so the copy must already be waiting in the channel. Its payload is
  // compared byte for byte with the published one, so both carry the same event_id.
  auto copy = receiver.try_receive();
  ASSERT_TRUE(std::holds_alternative<http::live_events::LiveTeeEvent>(copy));
  EXPECT_EQ(std::get<http::live_events::LiveTeeEvent>(copy).topic, kLiveS1);
  EXPECT_EQ(std::get<http::live_events::LiveTeeEvent>(copy).payload, publisher_->published.at(0).payload);
}

TEST_F(Messaging, CancellingASessionsPermissionsPublishesWithdrawalsOnlyWhenAsked) {
  const auto now = std::chrono::steady_clock::now();
  // Both passes register p1 anew, the second after the first pass's cancel has removed it. The
  // request is settled either way; publish decides whether subscribers are told.
  for (bool publish : {false, true}) {
    publisher_->published.clear();
    permissions_.register_pending_request(permission_request("p1", "bash"), "s1", "s1", now);
    run(messaging_.cancel_session_pending_permissions("s1", "s1", publish));
    EXPECT_TRUE(permissions_.pending_requests_for_session("s1").empty());
    const auto live = live_on(std::string(kLiveS1));
    ASSERT_EQ(live.size(), publish ? 1u : 0u);
    if (!publish) continue;
    EXPECT_TRUE(publisher_->published[0].durable);
    const kesh::Envelope envelope = envelope_in(live[0]);
    EXPECT_EQ(envelope.runtime_id, "s1");
    EXPECT_EQ(envelope.actor_id, "a1");
    EXPECT_EQ(envelope.sequence, 0u);
    const kesh::PermissionResolved& resolved = resolved_in(envelope);
    EXPECT_EQ(resolved.request_id, "p1");
    EXPECT_FALSE(resolved.granted);
    // Empty for a withdrawal, where an automatic grant carries the name it was given and a
    // time-out carries keshd:timeout.
    EXPECT_EQ(resolved.resolved_by_peer_id, "");
  }
}

TEST_F(Messaging, AutoGrantedPermissionsAreSettledAndPublishedInOrder) {
  const auto now = std::chrono::steady_clock::now();
  permissions_.register_pending_request(permission_request("p1", "bash"), "s1", "s1", now);
  permissions_.register_pending_request(permission_request("p2", "edit"), "s1", "s1", now);
  // The ids are given in the reverse of their registration, which shows that publishing follows
  // the argument's order.
  run(messaging_.publish_auto_granted_permissions("s1", {"p2", "p1"}, "policy"));
  EXPECT_TRUE(permissions_.pending_requests_for_session("s1").empty());
  // Settled: a later claim of the same id loses.
  EXPECT_FALSE(permissions_.try_resolve_permission("p1"));
  const auto live = live_on(std::string(kLiveS1));
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(resolved_in(envelope_in(live[0])).request_id, "p2");
  EXPECT_EQ(resolved_in(envelope_in(live[1])).request_id, "p1");
  EXPECT_TRUE(resolved_in(envelope_in(live[1])).granted);
  EXPECT_EQ(resolved_in(envelope_in(live[1])).resolved_by_peer_id, "policy");
}

TEST_F(Messaging, APermissionNoticeIsASystemMessageFromTheDaemonWithOrderedMetadata) {
  collab::PendingRequest request{
      .agent_id = "s1", .session_id = "s1", .request = permission_request("p1", "bash"), .registered_at = {}};
  run(messaging_.post_permission_notice(request, "waiting", "still waiting"));
  const auto live = live_on(std::string(kLiveS1));
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].event_type, "message.created");
  const quorval::SessionMessageEnvelope body = *quorval::SessionMessageEnvelope::decode(live[0].body);
  ASSERT_TRUE(body.message);
  EXPECT_EQ(body.message->kind, quorval::MessageKind::SYSTEM);
  EXPECT_EQ(body.message->sender_actor_id, "a1");
  EXPECT_EQ(body.message->session_id, "s1");
  EXPECT_EQ(body.message->content, "still waiting");
  EXPECT_EQ(body.message->reply_to_message_id, "");
  // Compared as text, so the key order and the absence of spaces count. The permission time-out
  // test depends on the latter when it searches for the state field.
  EXPECT_EQ(body.message->metadata_json,
            R"({"source":"daemon","permission":{"requestId":"p1","toolName":"bash","state":"waiting"}})");
}

TEST_F(Messaging, NoticesNeedASessionManager) {
  sessions_.reset();
  // With nothing to post through, the result is nullopt and nothing is published.
  EXPECT_EQ(run(messaging_.post_system_notice("s1", "hello", std::nullopt)), std::nullopt);
  EXPECT_TRUE(publisher_->published.empty());
}

}  // namespace
}  // namespace keshd::daemon::server::messaging::testing
