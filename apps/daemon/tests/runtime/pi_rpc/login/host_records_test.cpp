/*
 * Feeds hand-written host records straight into a login registry and checks the snapshot that a
 * poll then gives back. A test begins a login, binds it to one of the fixture's two host clients,
 * and hands in records as a type, a JSON text and a sender; the registry decides by login id and
 * sender whether they count. The table tests that expect a different outcome per case build a new
 * registry for each, so that no case sees the state of the one before.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/pi_rpc/login/login_fixture.hpp"
#include "runtime/pi_rpc/login/records.hpp"
#include "runtime/pi_rpc/login/registry.hpp"

namespace keshd::runtime::pi_rpc::login {
namespace {

// Adds nothing to the fixture but a suite name; GoogleTest builds a new fixture object for each
// test, so registry, clock and hosts are never shared between tests.
class LoginHostRecordsTest : public LoginFixture {};

// The type is handed to the registry as an argument of its own, which is why the JSON bodies here
// carry no "type" field.
struct Record {
  const char* type;
  const char* json;
};

// The four login records are the reader's to hand here and go no further,
// whatever they hold; every other record belongs to the sessions.
TEST_F(LoginHostRecordsTest, OnlyTheFourLoginRecordsAreConsumed) {
  // A running login on the sending host gives the records something to change: those that must not
  // be consumed name "L" itself, so a wrongly applied one would show in the snapshot below.
  start("L", "anthropic", host_a_);
  struct Case {
    Record record;
    bool consumed;
  };
  // A login record is consumed even with an unknown, missing or non-string login id, or a body
  // that is an array or a plain string. The type must match exactly: "AUTH_EVENT" and the empty
  // type are passed over.
  const std::vector<Case> cases = {
      {{"auth_event", R"({"loginId":"unknown","event":1})"}, true},
      {{"auth_prompt", R"({"loginId":"unknown","promptId":"p"})"}, true},
      {{"auth_prompt_cancel", R"({"loginId":"unknown","promptId":"p"})"}, true},
      {{"auth_login_end", R"({"loginId":"unknown","success":true})"}, true},
      {{"auth_event", R"({"event":1})"}, true},
      {{"auth_login_end", R"({"loginId":7,"success":true})"}, true},
      {{"auth_prompt", R"({"loginId":null,"promptId":"p"})"}, true},
      {{"auth_event", R"([1,2])"}, true},
      {{"auth_login_end", R"("L")"}, true},
      {{"agent_start", R"({"loginId":"L","sessionId":"pi:/s.jsonl"})"}, false},
      {{"host_ready", R"({"loginId":"L"})"}, false},
      {{"response", R"({"loginId":"L","id":"kesh-1"})"}, false},
      {{"extension_ui_request", R"({"loginId":"L","id":"d"})"}, false},
      {{"auth_list", R"({"loginId":"L"})"}, false},
      {{"AUTH_EVENT", R"({"loginId":"L","event":1})"}, false},
      {{"", R"({"loginId":"L"})"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.record.type) + " " + c.record.json);
    // The result tells whether the record was consumed, not whether it changed a login: for the id
    // "unknown" it is true although there is nothing to apply it to.
    EXPECT_EQ(feed(host_a_, c.record.type, c.record.json), c.consumed);
  }
  const LoginSnapshot snapshot = poll("L");
  EXPECT_TRUE(snapshot.events.empty());
  EXPECT_EQ(snapshot.status, LoginStatus::Running);
  EXPECT_EQ(snapshot.prompt, std::nullopt);
}

TEST_F(LoginHostRecordsTest, EventsKeepTheirOrderAndAMissingEventIsNull) {
  start("L", "anthropic", host_a_);
  // The second record has no event and the fourth has an explicit null. Both must still take their
  // place in the list, so four records give four events.
  for (const char* record :
       {R"({"loginId":"L","event":{"type":"auth","url":"https://x.invalid"}})", R"({"loginId":"L"})",
        R"({"loginId":"L","event":"progress"})", R"({"loginId":"L","event":null})"})
    feed(host_a_, "auth_event", record);
  const std::vector<JsonValue> expected = {JsonValue::parse(R"({"type":"auth","url":"https://x.invalid"})"),
                                           JsonValue(), "progress", JsonValue()};
  EXPECT_EQ(poll("L").events, expected);
}

// A login holds at most one open question: a newer one replaces it, and a withdrawal counts only
// if its prompt id is that of the open question.
TEST_F(LoginHostRecordsTest, TheQuestionFollowsTheHostsRecords) {
  struct Case {
    const char* name;
    std::vector<Record> records;
    std::optional<PendingPrompt> prompt;
  };
  const PendingPrompt p1{"p1", JsonValue::parse(R"({"message":"Code?"})")};
  const PendingPrompt p2{"p2", JsonValue::parse(R"({"message":"Again?"})")};
  const Record ask_p1{"auth_prompt", R"({"loginId":"L","promptId":"p1","prompt":{"message":"Code?"}})"};
  const Record ask_p2{"auth_prompt", R"({"loginId":"L","promptId":"p2","prompt":{"message":"Again?"}})"};
  // In "an older one withdrawn", p2 has replaced p1 when the withdrawal of p1 arrives; the ids
  // differ, so p2 stays open. A prompt id that is missing or not a string makes the record a
  // no-op: it neither opens, replaces nor withdraws a question.
  const std::vector<Case> cases = {
      {"asked", {ask_p1}, p1},
      {"asked without a prompt object",
       {{"auth_prompt", R"({"loginId":"L","promptId":"p1"})"}},
       PendingPrompt{"p1", JsonValue()}},
      {"asked again", {ask_p1, ask_p2}, p2},
      {"withdrawn", {ask_p1, {"auth_prompt_cancel", R"({"loginId":"L","promptId":"p1"})"}}, std::nullopt},
      {"an older one withdrawn",
       {ask_p1, ask_p2, {"auth_prompt_cancel", R"({"loginId":"L","promptId":"p1"})"}},
       p2},
      {"withdrawn without an id", {ask_p1, {"auth_prompt_cancel", R"({"loginId":"L","promptId":1})"}}, p1},
      {"asked without a string id",
       {{"auth_prompt", R"({"loginId":"L","promptId":5,"prompt":{}})"}},
       std::nullopt},
      {"asked without an id, after a question",
       {ask_p1, {"auth_prompt", R"({"loginId":"L","prompt":{}})"}},
       p1},
      {"the login ended", {ask_p1, {"auth_login_end", R"({"loginId":"L","success":false})"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins the same login id for the same provider, and the fixture's start requires
    // the registry to accept it, so the previous case's login has to be gone.
    reset_registry();
    start("L", "anthropic", host_a_);
    for (const Record& record : c.records)
      EXPECT_TRUE(feed(host_a_, record.type, record.json));
    EXPECT_EQ(poll("L").prompt, c.prompt);
  }
}

// A login succeeds only when the host says `success` is the boolean true.
TEST_F(LoginHostRecordsTest, TheEndRecordDecidesTheOutcome) {
  struct Case {
    const char* record;
    LoginStatus status;
    std::optional<std::string> error;
    std::optional<std::string> refresh_error;
  };
  // The string "true", the number 1 and null all count as failure. A refresh error does not undo a
  // success, and error texts that are not strings (42, an object) are left unset, not converted.
  const std::vector<Case> cases = {
      {R"({"loginId":"L","providerId":"anthropic","success":true})", LoginStatus::Succeeded, {}, {}},
      {R"({"loginId":"L","success":true,"refreshError":"model catalog refresh timed out"})",
       LoginStatus::Succeeded,
       {},
       "model catalog refresh timed out"},
      {R"({"loginId":"L","success":false,"error":"Invalid code"})", LoginStatus::Failed, "Invalid code", {}},
      {R"({"loginId":"L"})", LoginStatus::Failed, {}, {}},
      {R"({"loginId":"L","success":"true"})", LoginStatus::Failed, {}, {}},
      {R"({"loginId":"L","success":1})", LoginStatus::Failed, {}, {}},
      {R"({"loginId":"L","success":null})", LoginStatus::Failed, {}, {}},
      {R"({"loginId":"L","success":false,"error":42,"refreshError":{"a":1}})", LoginStatus::Failed, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    reset_registry();
    start("L", "anthropic", host_a_);
    // A question and an event come first, to show that the end record clears the question whatever
    // the outcome but keeps the events already collected.
    feed(host_a_, "auth_prompt", R"({"loginId":"L","promptId":"p1"})");
    feed(host_a_, "auth_event", R"({"loginId":"L","event":"before"})");
    EXPECT_TRUE(feed(host_a_, "auth_login_end", c.record));
    const LoginSnapshot snapshot = poll("L");
    EXPECT_EQ(snapshot.status, c.status);
    EXPECT_EQ(snapshot.error, c.error);
    EXPECT_EQ(snapshot.refresh_error, c.refresh_error);
    EXPECT_EQ(snapshot.prompt, std::nullopt);
    EXPECT_EQ(snapshot.events, std::vector<JsonValue>{"before"});
  }
}

// When a host's output ends, its running logins fail; finished logins, the
// logins of other hosts and logins not yet bound to a host stay as they were.
TEST_F(LoginHostRecordsTest, AHostsExitFailsItsRunningLoginsOnly) {
  start("running", "anthropic", host_a_);
  feed(host_a_, "auth_prompt", R"({"loginId":"running","promptId":"p1"})");
  // The next login has the same provider, and start needs begin to accept it while "running" is
  // still unfinished. Moving the clock on makes that possible, and "running" keeps its Running
  // status for the exit below.
  clock_.advance(std::chrono::seconds(11));
  start("finished", "anthropic", host_a_);
  feed(host_a_, "auth_login_end", R"({"loginId":"finished","success":true})");
  start("other host", "openai", host_b_);
  feed(host_b_, "auth_prompt", R"({"loginId":"other host","promptId":"p2"})");
  // Begun directly, not through the fixture's start, because that would also bind the login to a
  // host.
  ASSERT_EQ(registry_->begin("unbound", "google"), std::nullopt);

  registry_->fail_on_host_exit(host_a_, kHostExitedDuringLogin);
  // An exit without a client must not be matched with a login that has no client yet; otherwise
  // "unbound" would fail here with "no host".
  registry_->fail_on_host_exit(nullptr, "no host");

  const LoginSnapshot failed = poll("running");
  EXPECT_EQ(failed.status, LoginStatus::Failed);
  EXPECT_EQ(failed.error, "pi host exited during login");
  EXPECT_EQ(failed.prompt, std::nullopt);
  // This login was bound to the same host that exited, so its success and its empty error show
  // that the exit passes over logins already ended.
  const LoginSnapshot finished = poll("finished");
  EXPECT_EQ(finished.status, LoginStatus::Succeeded);
  EXPECT_EQ(finished.error, std::nullopt);
  const LoginSnapshot other = poll("other host");
  EXPECT_EQ(other.status, LoginStatus::Running);
  EXPECT_EQ(other.prompt, (PendingPrompt{"p2", JsonValue()}));
  EXPECT_EQ(poll("unbound").status, LoginStatus::Running);
}

// Only the host a login is bound to speaks for it: the same records from
// another host, from no host, or before the login is bound change nothing.
TEST_F(LoginHostRecordsTest, RecordsFromAnyOtherHostChangeNothing) {
  // Each record would leave its own trace in the snapshot: an event, a question, or a failed
  // status with the error "forged".
  const std::vector<Record> records = {
      {"auth_event", R"({"loginId":"L","event":{"url":"https://phish.invalid"}})"},
      {"auth_prompt", R"({"loginId":"L","promptId":"forged","prompt":{"message":"API key?"}})"},
      {"auth_login_end", R"({"loginId":"L","success":false,"error":"forged"})"},
  };
  // Records from the wrong sender are still consumed; they are dropped, not passed on to the
  // sessions.
  const auto feed_all = [&](const std::shared_ptr<PiClient>& sender) {
    for (const Record& record : records)
      EXPECT_TRUE(feed(sender, record.type, record.json));
  };
  ASSERT_EQ(registry_->begin("L", "anthropic"), std::nullopt);
  feed_all(host_a_);  // not yet bound
  // Binding does not replay what came earlier: the records fed before this call stay without
  // effect, as the empty event list below shows.
  registry_->attach_client("L", host_a_);
  feed_all(host_b_);
  feed_all(nullptr);
  // The bound host asks a real question, so that the other host's withdrawal with the matching
  // prompt id has something it could wrongly remove.
  feed(host_a_, "auth_prompt", R"({"loginId":"L","promptId":"real"})");
  feed(host_b_, "auth_prompt_cancel", R"({"loginId":"L","promptId":"real"})");
  const LoginSnapshot untouched = poll("L");
  EXPECT_TRUE(untouched.events.empty());
  EXPECT_EQ(untouched.status, LoginStatus::Running);
  EXPECT_EQ(untouched.prompt, (PendingPrompt{"real", JsonValue()}));

  // Bound again to the other host, the login listens to that one alone.
  registry_->attach_client("L", host_b_);
  // The question that host A asked outlives the change of host, but A can no longer withdraw it.
  feed(host_a_, "auth_prompt_cancel", R"({"loginId":"L","promptId":"real"})");
  EXPECT_EQ(poll("L").prompt, (PendingPrompt{"real", JsonValue()}));
  // The same three records that changed nothing before now apply, which shows that the sender
  // alone made the difference: one event is added and the login fails with "forged".
  feed_all(host_b_);
  const LoginSnapshot applied = poll("L");
  EXPECT_EQ(applied.events.size(), 1u);
  EXPECT_EQ(applied.status, LoginStatus::Failed);
  EXPECT_EQ(applied.error, "forged");
}

// Records apply whatever the login's status.
TEST_F(LoginHostRecordsTest, AFinishedLoginStillTakesItsHostsRecords) {
  // The login first fails with "first", then takes the late event, and then the second end record
  // turns it into a success. That record carries no error, so the old one is cleared, not kept
  // beside the new status.
  start("L", "anthropic", host_a_);
  feed(host_a_, "auth_login_end", R"({"loginId":"L","success":false,"error":"first"})");
  feed(host_a_, "auth_event", R"({"loginId":"L","event":"late"})");
  feed(host_a_, "auth_login_end", R"({"loginId":"L","success":true})");
  const LoginSnapshot snapshot = poll("L");
  EXPECT_EQ(snapshot.events, std::vector<JsonValue>{"late"});
  EXPECT_EQ(snapshot.status, LoginStatus::Succeeded);
  EXPECT_EQ(snapshot.error, std::nullopt);
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::login
