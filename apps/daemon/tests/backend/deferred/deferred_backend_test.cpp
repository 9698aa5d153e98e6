/*
 * Checks a holder that stands in for a backend client until one is installed, and forwards to it
 * from then on. A table lists the asynchronous operations with the call that a fake client should
 * record; it is run once against an empty holder and once against a claimed one. The other tests
 * pin down when an operation picks its client, which is when it first runs, how long holder and
 * client live, and that the ids of the first install stay while later installs replace the client.
 * The last two do this with several threads.
 */
#include "backend/deferred/deferred_backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/cloud_reply.hpp"
#include "backend/records/session_roster.hpp"
#include "backend/records/team.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/run_awaitable.hpp"

namespace keshd::backend::deferred {
namespace {

using keshd::testing::FakeBackend;
using keshd::testing::run_awaitable;
using Calls = std::vector<std::string>;
using Outcome = boost::asio::awaitable<std::string>;

// Spelled out in full instead of being built from kNotOnboarded, so a change to the wording shows
// up here. It is the display form, with "auth error: " in front of the message.
const std::string kNotOnboardedDisplay =
    "auth error: daemon is not onboarded yet (no backend.toml); complete setup at /v1/setup or run `keshd "
    "init <invite-url>`";

// A client with just its two ids set. Each test scripts the answers it needs, and the fake records
// the calls it gets.
std::shared_ptr<FakeBackend> fake_client(std::string team, std::string actor) {
  auto fake = std::make_shared<FakeBackend>();
  fake->team = std::move(team);
  fake->actor = std::move(actor);
  return fake;
}

// "ok", or the error's display.
template <class T>
std::string outcome(const std::expected<T, BackendError>& result) {
  // The value is dropped, which lets operations with different result types share the one
  // signature that the table needs.
  return result ? "ok" : result.error().message();
}

// Arguments of the table below; each text argument is its own parameter's
// name, so the recorded call shows that every argument arrived in its place.
const std::vector<std::string> kTwoIds{"id-1", "id-2"};
const records::MarketplaceSearch kSearch{"skills", std::nullopt, "c1", 5};
const WorkspaceUpsert kUpsert{std::nullopt, "T1", "agent", "Main", "/w", std::nullopt, false};
const TurnTraceUpload kUpload{"s1", "turn", "m1", "cafe", 42};

JsonValue json_object() {
  return JsonValue::object({{"k", 1}});
}

// One row of the table: the text that the fake is to record, and a way to make the call on
// whichever backend is given. The text is the operation's name, then a colon and the arguments
// separated by semicolons.
struct AsyncCase {
  std::string call;  // what the client records
  // A plain function pointer, so the lambdas in the table can have no captures. That suits
  // coroutines, whose captures would have to outlive them. The backend is passed by reference and
  // must live until the returned awaitable has run.
  Outcome (*run)(Backend&);
};

// Every asynchronous operation, in declaration order.
const std::vector<AsyncCase> kAsyncOperations = {
    {R"(cloud_request:PATCH;path;{"k":1})",
     [](Backend& b) -> Outcome {
       // The method, the path and the optional body are recorded in this order, the body as
       // compact JSON.
       co_return outcome(co_await b.cloud_request(HttpMethod::Patch, "path", json_object()));
     }},
    {R"(auth_token)", [](Backend& b) -> Outcome { co_return outcome(co_await b.auth_token()); }},
    {R"(fetch_bootstrap_mqtt)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.fetch_bootstrap_mqtt()); }},
    {R"(managed_llm_config:team_id)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.managed_llm_config("team_id")); }},
    {R"(team_mcp_config:team_id)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.team_mcp_config("team_id")); }},
    {R"(app_git_credential:app_id)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.app_git_credential("app_id")); }},
    {R"(revoke_app_git_credential:app_id;-7)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.revoke_app_git_credential("app_id", -7)); }},
    {R"(install_team_mcp:team_id;server_id)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.install_team_mcp("team_id", "server_id")); }},
    {R"(uninstall_team_mcp:team_id;server_id)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.uninstall_team_mcp("team_id", "server_id")); }},
    {R"(team_env_secrets:team_id)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.team_env_secrets("team_id")); }},
    {R"(team_skills:team_id)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.team_skills("team_id")); }},
    {R"(team_skill_download:team_id;slug;-7)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.team_skill_download("team_id", "slug", -7)); }},
    {R"(marketplace_skills:team_id;{skills,<none>,c1,5})",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.marketplace_skills("team_id", kSearch)); }},
    {R"(adopt_marketplace_skill:team_id;{"k":1})",
     [](Backend& b) -> Outcome {
       // The JSON argument is a temporary, but it lasts until the co_await is over, as it belongs
       // to the full expression in which the coroutine is suspended.
       co_return outcome(co_await b.adopt_marketplace_skill("team_id", json_object()));
     }},
    {R"(record_team_skill_install:team_id;slug;-7)",
     [](Backend& b) -> Outcome {
       // A negative number, so that a conversion to an unsigned type on the way through the holder
       // would show in the recorded text.
       co_return outcome(co_await b.record_team_skill_install("team_id", "slug", -7));
     }},
    {R"(remove_team_skill_install:team_id;slug)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.remove_team_skill_install("team_id", "slug"));
     }},
    {R"(get_effective_default_agent:team_id)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.get_effective_default_agent("team_id")); }},
    {R"(fetch_session_workspace:session_id;actor_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.fetch_session_workspace("session_id", "actor_id"));
     }},
    {R"(fetch_session_model:session_id;actor_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.fetch_session_model("session_id", "actor_id"));
     }},
    {R"(set_session_participant_workspace:session_id;actor_id;workspace_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(
           co_await b.set_session_participant_workspace("session_id", "actor_id", "workspace_id"));
     }},
    {R"(fetch_session_cursor:session_id;actor_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.fetch_session_cursor("session_id", "actor_id"));
     }},
    {R"(ensure_agent_types:id-1,id-2;default_agent_type)",
     [](Backend& b) -> Outcome {
       // A list is recorded with commas between its items, which keeps it apart from the
       // semicolons between arguments.
       co_return outcome(co_await b.ensure_agent_types(kTwoIds, "default_agent_type"));
     }},
    {R"(check_agent_permission:agent_id;actor_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.check_agent_permission("agent_id", "actor_id"));
     }},
    {R"(heartbeat)", [](Backend& b) -> Outcome { co_return outcome(co_await b.heartbeat()); }},
    {R"(report_client_version:device_id)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.report_client_version("device_id")); }},
    {R"(upsert_workspace:{<none>,T1,agent,Main,/w,<none>,active})",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.upsert_workspace(kUpsert)); }},
    {R"(get_workspaces_by_ids:id-1,id-2)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.get_workspaces_by_ids(kTwoIds)); }},
    {R"(get_workspaces_by_team:team_id)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.get_workspaces_by_team("team_id")); }},
    {R"(get_workspaces_by_agent:team_id;agent_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.get_workspaces_by_agent("team_id", "agent_id"));
     }},
    {R"(set_agent_default_workspace:workspace_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.set_agent_default_workspace("workspace_id"));
     }},
    {R"(get_agent_defaults:agent_id)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.get_agent_defaults("agent_id")); }},
    {R"(fetch_session_with_participants:session_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.fetch_session_with_participants("session_id"));
     }},
    {R"(list_actor_session_ids:team_id;cursor;20)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.list_actor_session_ids("team_id", "cursor", 20));
     }},
    {R"(get_session_roster:session_id)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.get_session_roster("session_id")); }},
    {R"(get_actors_by_ids:id-1,id-2)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.get_actors_by_ids(kTwoIds)); }},
    {R"(messages_after_cursor:session_id;cursor)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.messages_after_cursor("session_id", "cursor"));
     }},
    {R"(update_session_cursor:session_id;actor_id;message_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.update_session_cursor("session_id", "actor_id", "message_id"));
     }},
    {R"(update_participant_model:session_id;actor_id;model)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.update_participant_model("session_id", "actor_id", "model"));
     }},
    {R"(rpc_upsert_external_actor:team_id;source;source_id;display_name)",
     [](Backend& b) -> Outcome {
       // Four texts in a row have the same type, so the compiler would not notice two of them
       // swapped; the recorded names do.
       co_return outcome(
           co_await b.rpc_upsert_external_actor("team_id", "source", "source_id", "display_name"));
     }},
    {R"(get_gateway_session_by_acp_id:acp_session_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.get_gateway_session_by_acp_id("acp_session_id"));
     }},
    {R"(get_session_binding:session_id)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.get_session_binding("session_id")); }},
    {R"(rpc_detach_gateway_session:acp_session_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.rpc_detach_gateway_session("acp_session_id"));
     }},
    {R"(rpc_list_gateway_sessions:team_id;gateway_key;20)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.rpc_list_gateway_sessions("team_id", "gateway_key", 20));
     }},
    {R"(rpc_attach_gateway_session:binding;session_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.rpc_attach_gateway_session("binding", "session_id"));
     }},
    {R"(rpc_ensure_gateway_session:team_id;binding;title;primary_agent_actor_id;id-1,id-2;id-1,id-2)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.rpc_ensure_gateway_session("team_id", "binding", "title",
                                                               "primary_agent_actor_id", kTwoIds, kTwoIds));
     }},
    {R"(insert_gateway_message:session_id;sender_actor_id;content;external_message_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.insert_gateway_message("session_id", "sender_actor_id", "content",
                                                           "external_message_id"));
     }},
    {R"(insert_gateway_agent_reply:session_id;sender_actor_id;content;external_message_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.insert_gateway_agent_reply("session_id", "sender_actor_id", "content",
                                                               "external_message_id"));
     }},
    {R"(insert_gateway_message_with_attachments:session_id;sender_actor_id;content;external_message_id;{"k":1})",
     [](Backend& b) -> Outcome {
       // Differs from the plain insert by the JSON at the end. Both have rows of their own, so
       // forwarding one to the other would show in the recorded name.
       co_return outcome(co_await b.insert_gateway_message_with_attachments(
           "session_id", "sender_actor_id", "content", "external_message_id", json_object()));
     }},
    {R"(insert_gateway_agent_reply_with_attachments:session_id;sender_actor_id;content;external_message_id;{"k":1})",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.insert_gateway_agent_reply_with_attachments(
           "session_id", "sender_actor_id", "content", "external_message_id", json_object()));
     }},
    {R"(upload_attachment_bytes:storage_path;content;content_type)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.upload_attachment_bytes("storage_path", "content", "content_type"));
     }},
    {R"(list_agent_admin_member_actor_ids:agent_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.list_agent_admin_member_actor_ids("agent_id"));
     }},
    {R"(verify_agent_management_grant:grant;scope;requester_actor_id;request_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(
           co_await b.verify_agent_management_grant("grant", "scope", "requester_actor_id", "request_id"));
     }},
    {R"(update_session_title:session_id;title)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.update_session_title("session_id", "title"));
     }},
    {R"(upsert_session_participant:session_id;actor_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(co_await b.upsert_session_participant("session_id", "actor_id"));
     }},
    {R"(create_cron_session:team_id;primary_agent_actor_id;title;cron_job_id)",
     [](Backend& b) -> Outcome {
       co_return outcome(
           co_await b.create_cron_session("team_id", "primary_agent_actor_id", "title", "cron_job_id"));
     }},
    {R"(prepare_turn_trace_upload:{s1,turn,m1,cafe,42})",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.prepare_turn_trace_upload(kUpload)); }},
    {R"(put_turn_trace_blob:url;content)",
     [](Backend& b) -> Outcome { co_return outcome(co_await b.put_turn_trace_blob("url", "content")); }},
    {R"(complete_turn_trace_upload:{s1,turn,m1,cafe,42};failed)",
     [](Backend& b) -> Outcome {
       // The same upload as in the prepare row, now with its outcome; the status is recorded as
       // the word "failed".
       co_return outcome(co_await b.complete_turn_trace_upload(kUpload, TurnTraceStatus::Failed));
     }},
    {R"(insert_message:message_id;team_id;session_id;sender_actor_id;kind;content;metadata_json;model;turn_id;reply_to_message_id;9)",
     [](Backend& b) -> Outcome {
       // The longest argument list, ten texts and a number, and therefore the one where an
       // exchange is easiest to make and hardest to see in the forwarding code.
       co_return outcome(co_await b.insert_message("message_id", "team_id", "session_id", "sender_actor_id",
                                                   "kind", "content", "metadata_json", "model", "turn_id",
                                                   "reply_to_message_id", 9));
     }},
};

// These queries have no way to report an error, so without a client they answer with empty
// strings, false or nullopt. Of the asynchronous operations, only fetch_bootstrap_mqtt also
// answers with nothing instead of failing.
TEST(DeferredBackendTest, AnEmptyHolderAnswersTheIdentityAndCredentialQueriesWithNothing) {
  auto holder = DeferredBackend::create();
  EXPECT_EQ(holder->team_id(), "");
  EXPECT_EQ(holder->actor_id(), "");
  EXPECT_FALSE(holder->is_claimed());
  EXPECT_EQ(holder->cloud_base_url(), std::nullopt);
  EXPECT_EQ(holder->cloud_auth_health(), std::nullopt);
  EXPECT_EQ(holder->cached_credential_expiry_epoch(), std::nullopt);
  // There is no client to pass this on to, and the call has to do nothing.
  holder->invalidate_cached_credential();
  // The two accessors differ in how they report a missing client: inner_opt gives a null pointer,
  // inner gives the same error as the operations.
  EXPECT_EQ(holder->inner_opt(), nullptr);
  ASSERT_FALSE(holder->inner());
  EXPECT_EQ(holder->inner().error().message(), kNotOnboardedDisplay);

  auto bootstrap = run_awaitable(holder->fetch_bootstrap_mqtt());
  ASSERT_TRUE(bootstrap) << bootstrap.error().message();
  EXPECT_EQ(*bootstrap, std::nullopt);
}

TEST(DeferredBackendTest, BeforeOnboardingEveryOtherAsynchronousOperationFailsWithTheNotOnboardedError) {
  auto holder = DeferredBackend::create();
  // A row that gets lost from the table would otherwise go unnoticed, as the loops run over
  // whatever is there. A new operation needs a row and a new number here.
  ASSERT_EQ(kAsyncOperations.size(), 59u);
  for (const auto& operation : kAsyncOperations) {
    // This one succeeds with nullopt on an empty holder, as checked in the test above.
    if (operation.call == "fetch_bootstrap_mqtt") continue;
    SCOPED_TRACE(operation.call);
    EXPECT_EQ(run_awaitable(operation.run(*holder)), kNotOnboardedDisplay);
  }
  // The table yields only texts, so one operation is called directly to check the kind of the
  // error. Its message is the bare kNotOnboarded, without the "auth error: " that the display
  // adds.
  auto skills = run_awaitable(holder->team_skills("T1"));
  ASSERT_FALSE(skills);
  const auto* auth = std::get_if<error::backend_error::Auth>(&skills.error().value());
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->message, kNotOnboarded);
}

// The client fails every operation, so the error's passage is checked too.
TEST(DeferredBackendTest, AfterInstallEveryAsynchronousOperationReachesTheClientWithItsArguments) {
  auto client = fake_client("T1", "me");
  // A provider error with a code differs from the holder's own Auth error, so seeing it proves
  // that the answer came from the client and was not made up or rewrapped on the way.
  client->fail_all = BackendError::provider("cloud_api", "conflict", "from the client");
  auto holder = DeferredBackend::claimed(client);
  for (const auto& operation : kAsyncOperations) {
    SCOPED_TRACE(operation.call);
    // With the record emptied first, the comparison below demands exactly one call for the row: a
    // call that is forwarded twice, or not at all, fails.
    client->clear_calls();
    EXPECT_EQ(run_awaitable(operation.run(*holder)),
              R"(cloud_api provider error: Some("conflict"): from the client)");
    EXPECT_EQ(client->calls(), Calls{operation.call});
  }
}

TEST(DeferredBackendTest, AfterInstallResultsComeBackUnchanged) {
  auto client = fake_client("T1", "me");
  client->answer<std::string>("auth_token", "token-1");
  client->answer<std::optional<std::string>>("fetch_session_cursor", "m7");
  // A successful answer that is empty. It has to arrive as a value holding nullopt and not turn
  // into an error.
  client->answer<std::optional<std::string>>("get_session_binding", std::nullopt);
  client->answer<AgentPermission>("check_agent_permission", {true, "admin"});
  // For cloud_request, a 404 from the cloud is an ordinary reply with status and body. The holder
  // must hand it on as a success.
  client->answer<CloudReply>("cloud_request", CloudReply{404, JsonValue::object({{"error", "gone"}})});
  client->answer<std::optional<BootstrapMqttOverride>>("fetch_bootstrap_mqtt",
                                                       BootstrapMqttOverride{"mqtts://b", "u", "p"});
  client->fail("team_skills", BackendError::not_found("team T9"));
  client->succeed("heartbeat");
  auto holder = DeferredBackend::claimed(client);

  EXPECT_EQ(run_awaitable(holder->auth_token()), "token-1");
  EXPECT_EQ(run_awaitable(holder->fetch_session_cursor("s1", "me")).value(), "m7");
  EXPECT_EQ(run_awaitable(holder->get_session_binding("s1")).value(), std::nullopt);
  // Checked as a whole value, so both the flag and the role have to pass through.
  EXPECT_EQ(run_awaitable(holder->check_agent_permission("a", "me")), AgentPermission(true, "admin"));
  auto reply = run_awaitable(holder->cloud_request(HttpMethod::Get, "/v1/x", std::nullopt));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body.dump(), R"({"error":"gone"})");
  EXPECT_EQ(run_awaitable(holder->fetch_bootstrap_mqtt()).value(),
            std::optional<BootstrapMqttOverride>(BootstrapMqttOverride{"mqtts://b", "u", "p"}));
  EXPECT_EQ(run_awaitable(holder->team_skills("T9")).error().message(), "not found: team T9");
  EXPECT_TRUE(run_awaitable(holder->heartbeat()));
}

TEST(DeferredBackendTest, AfterInstallTheImmediateOperationsAnswerFromTheClientAndTheIdCells) {
  auto client = fake_client("T1", "me");
  client->base_url = "https://cloud.example";
  client->auth_health = true;
  client->credential_expiry = 1'700'000'000;
  auto holder = DeferredBackend::create();
  // True, because this install is the one that sets the ids. Here the holder starts empty, unlike
  // one made by claimed, which has its client from the beginning.
  EXPECT_TRUE(holder->install(client));

  EXPECT_TRUE(holder->is_claimed());
  EXPECT_EQ(holder->inner_opt(), client);
  EXPECT_EQ(holder->inner().value(), client);
  EXPECT_EQ(holder->team_id(), "T1");
  EXPECT_EQ(holder->actor_id(), "me");
  EXPECT_EQ(holder->cloud_base_url(), "https://cloud.example");
  EXPECT_EQ(holder->cloud_auth_health(), true);
  EXPECT_EQ(holder->cached_credential_expiry_epoch(), 1'700'000'000);
  holder->invalidate_cached_credential();
  // The list holds only the invalidation: none of the queries above left a record at the client.
  EXPECT_EQ(client->calls(), Calls{"invalidate_cached_credential"});

  // The ids are the cells', not the client's current answer.
  client->team = "T-changed";
  client->actor = "other";
  // The ids were copied at the install. Changing the fake afterwards has no effect on what the
  // holder reports.
  EXPECT_EQ(holder->team_id(), "T1");
  EXPECT_EQ(holder->actor_id(), "me");
}

TEST(DeferredBackendTest, APendingHeartbeatCreatedBeforeInstallRunsOnTheNewlyInstalledClient) {
  auto holder = DeferredBackend::create();
  // Only creates the awaitable; its body has not begun. Had the holder looked for its client at
  // this point, the result would be the not-onboarded error.
  auto pending = holder->heartbeat();
  auto client = fake_client("T1", "me");
  client->succeed("heartbeat");
  holder->install(client);

  EXPECT_TRUE(run_awaitable(std::move(pending)));
  EXPECT_EQ(client->calls(), Calls{"heartbeat"});
}

TEST(DeferredBackendTest, AnOperationUsesTheClientInstalledWhenItFirstRunsNotAtTheCall) {
  auto first = fake_client("T1", "me");
  auto holder = DeferredBackend::claimed(first);
  auto pending = holder->get_workspaces_by_team("T1");
  auto second = fake_client("T2", "other");
  // Replaces the client between the call and its first run, which is the gap this test is about.
  holder->install(second);

  EXPECT_TRUE(run_awaitable(std::move(pending)));
  // The first client was installed when the call was made, yet it must see nothing of it.
  EXPECT_EQ(first->calls(), Calls{});
  EXPECT_EQ(second->calls(), Calls{"get_workspaces_by_team:T1"});
}

TEST(DeferredBackendTest, ASecondInstallKeepsTheFirstIdsAndTakesOverTheOperations) {
  auto first = fake_client("T1", "actor-1");
  auto second = fake_client("T2", "actor-2");
  // Gives the second client a row that the first lacks, so the answer itself tells which of them
  // was asked.
  second->add_row(records::WorkspaceRow{"w2", "T2", "/w2", std::nullopt, false});
  auto holder = DeferredBackend::create();

  EXPECT_TRUE(holder->install(first));
  // False means that the ids had been set before, not that the client was refused: the second
  // client does take over, as inner_opt shows below.
  EXPECT_FALSE(holder->install(second));
  EXPECT_EQ(holder->team_id(), "T1");
  EXPECT_EQ(holder->actor_id(), "actor-1");
  EXPECT_EQ(holder->inner_opt(), second);

  auto rows = run_awaitable(holder->get_workspaces_by_team("T2"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().id, "w2");
  EXPECT_EQ(first->calls(), Calls{});
  EXPECT_EQ(second->calls(), Calls{"get_workspaces_by_team:T2"});
}

// Having been set is a state of its own, not read off the text. If empty ids counted as missing,
// the second install would fill in T2 and actor-2.
TEST(DeferredBackendTest, EmptyIdsOfTheFirstClientAreKeptForGood) {
  auto holder = DeferredBackend::claimed(fake_client("", ""));
  EXPECT_TRUE(holder->is_claimed());
  EXPECT_FALSE(holder->install(fake_client("T2", "actor-2")));
  EXPECT_EQ(holder->team_id(), "");
  EXPECT_EQ(holder->actor_id(), "");
}

TEST(DeferredBackendTest, AnOperationInFlightFinishesOnTheClientItStartedWithWhichLivesUntilThen) {
  auto holder = DeferredBackend::create();
  auto first = fake_client("T1", "me");
  first->add_row(records::WorkspaceRow{"w1", "T1", "/w1", std::nullopt, false});
  // A weak pointer watches the client without keeping it alive, which is the point in question.
  std::weak_ptr<FakeBackend> first_alive = first;
  bool alive_while_running = false;
  // Runs in the middle of the first client's listing and swaps the client there. The holder gives
  // up its reference at that moment, so only the running operation can still own the first client.
  first->during_team_listing = [&]() -> boost::asio::awaitable<void> {
    holder->install(fake_client("T2", "other"));
    alive_while_running = !first_alive.expired();
    co_return;
  };
  // Moved in, so that the test keeps no strong reference of its own that would hide an early
  // release.
  holder->install(std::move(first));

  auto rows = run_awaitable(holder->get_workspaces_by_team("T1"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The row of the first client, though the second was installed before the listing ended.
  EXPECT_EQ(rows->front().id, "w1");
  EXPECT_TRUE(alive_while_running);
  // Once the operation is over, its reference goes too, and nothing else holds the replaced
  // client.
  EXPECT_TRUE(first_alive.expired());
  EXPECT_EQ(holder->team_id(), "T1");
}

TEST(DeferredBackendTest, APendingResultKeepsTheHolderAlive) {
  auto client = fake_client("T1", "me");
  client->succeed("heartbeat");
  auto holder = DeferredBackend::claimed(client);
  std::weak_ptr<DeferredBackend> holder_alive = holder;
  auto pending = holder->heartbeat();
  // Drops the only named reference to the holder; from here on, the pending awaitable has to own
  // it.
  holder.reset();

  EXPECT_FALSE(holder_alive.expired());
  EXPECT_TRUE(run_awaitable(std::move(pending)));
  // The ownership ends with the run: the awaitable was moved in and its frame is gone, so a result
  // that has been used up does not keep the holder.
  EXPECT_TRUE(holder_alive.expired());
  EXPECT_EQ(client->calls(), Calls{"heartbeat"});
}

// Operations on several threads while clients are installed: each finds
// either no client or a client whose ids are already in the cells.
TEST(DeferredBackendTest, OperationsRunConcurrentlyWithInstalls) {
  auto holder = DeferredBackend::create();
  std::vector<std::shared_ptr<FakeBackend>> clients;
  for (int i = 0; i < 4; ++i) {
    auto client = fake_client("T" + std::to_string(i), "actor-" + std::to_string(i));
    // Each client has one row for T0, whatever its own team, so the callers can expect exactly one
    // row no matter which client answers.
    client->add_row(records::WorkspaceRow{"w", "T0", "/w", std::nullopt, false});
    clients.push_back(client);
  }

  // The threads report through this flag, and the main thread checks it after the joins.
  std::atomic<bool> failed{false};
  std::atomic<int> forwarded{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Read before the operation. A claim is not taken back, so if this is true, a
        // not-onboarded error afterwards is a failure; if it is false, either outcome is allowed,
        // as an install may come in between.
        const bool claimed_before = holder->is_claimed();
        auto rows = run_awaitable(holder->get_workspaces_by_team("T0"));
        if (rows) {
          ++forwarded;
          // Rows prove that a client had been installed, so the ids must be readable by now, and
          // they must be those of the first client even if a later one answered.
          if (holder->team_id() != "T0" || holder->actor_id() != "actor-0" || rows->size() != 1)
            failed = true;
        } else if (claimed_before || rows.error().message() != kNotOnboardedDisplay) {
          failed = true;
        }
        // None of the fakes has a base URL, so nullopt is the right answer. The call is there to
        // have an immediate query run against the installs as well.
        if (holder->is_claimed() && holder->cloud_base_url() != std::nullopt) failed = true;
      }
    });
  }
  std::thread installer([&] {
    for (int round = 0; round < 50; ++round) {
      for (const auto& client : clients) {
        const bool set = holder->install(client);
        // Of the 200 installs, 50 rounds of 4, only the very first sets the ids. The clients are
        // installed again in each round, and coming back does not make the first one count anew.
        if (set != (round == 0 && client == clients.front())) failed = true;
      }
    }
  });
  for (auto& caller : callers)
    caller.join();
  installer.join();

  EXPECT_FALSE(failed);
  EXPECT_EQ(holder->team_id(), "T0");
  // A single thread installs in a fixed order, so the client left at the end is known.
  EXPECT_EQ(holder->inner_opt(), clients.back());
  int recorded = 0;
  for (const auto& client : clients)
    recorded += static_cast<int>(client->calls().size());
  // Adds up the calls of the four clients and compares them with the successes that the callers
  // counted, at most 4 × 200 = 800. A call lost, or made on two clients during a swap, would break
  // the equality.
  EXPECT_EQ(recorded, forwarded.load());
}

TEST(DeferredBackendTest, OfConcurrentFirstInstallsExactlyOneSetsTheTeamId) {
  auto holder = DeferredBackend::create();
  std::vector<std::shared_ptr<FakeBackend>> clients;
  for (int i = 0; i < 8; ++i)
    clients.push_back(fake_client("T" + std::to_string(i), "actor-" + std::to_string(i)));
  // Uses char and not bool, because the threads write neighbouring elements at the same time:
  // vector<bool> packs them into shared bytes, which would be a data race.
  std::vector<char> set(clients.size(), 0);
  std::vector<std::thread> installers;
  for (std::size_t i = 0; i < clients.size(); ++i)
    installers.emplace_back([&, i] { set[i] = holder->install(clients[i]) ? 1 : 0; });
  for (auto& installer : installers)
    installer.join();

  int setters = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!set[i]) continue;
    ++setters;
    // The thread that was told it set the ids must be the one whose team the holder reports. Since
    // all the threads have been joined, the value is final.
    EXPECT_EQ(holder->team_id(), clients[i]->team);
  }
  // Neither zero nor two: the eight installs race for the ids, and exactly one may be told that it
  // won.
  EXPECT_EQ(setters, 1);
  EXPECT_TRUE(holder->is_claimed());
}

}  // namespace
}  // namespace keshd::backend::deferred
