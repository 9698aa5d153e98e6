/*
 * Drives the dialog requests of an agent host through the backend and checks the three places
 * where an outcome can show: the answer written back on the pipe, the event frame sent to the
 * session's receiver, and the pending entry kept for a later user answer. The fixture attaches one
 * route, and each test dispatches raw JSON records and then reads those places. Confirms and
 * questions that wait for the user leave an entry and a frame but no answer. Requests that are
 * settled at once leave an answer but no entry.
 */
#include "runtime/pi_rpc/events/dialogs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "pi_rpc/acp_print.hpp"
#include "pi_rpc/events/harness.hpp"
#include "runtime/pi_rpc/translate/builders.hpp"
#include "runtime/pi_rpc/translate/dialog_events.hpp"

namespace keshd::runtime::pi_rpc::events {
namespace {

using testing::Backend;
using testing::json;
using testing::test_key;

constexpr const char* kA = "pi:/sessions/a.jsonl";

// A backend with one routed session and a host client over a pipe.
class DialogTest : public ::testing::Test {
 protected:
  // The route's reply_to and requester_actor_id are set here because the tests expect to find both
  // again in the frames sent for this session.
  void SetUp() override {
    frames_ = backend_.attach(kA, test_key(), [](Route& route) {
      route.reply_to = "kesh-4";
      route.requester_actor_id = "actor-1";
    });
  }

  void dispatch(const char* record) { backend_.dispatch(json(record), pipe_.client); }
  std::vector<Json> answers() { return pipe_.lines(); }
  std::vector<testing::AcpEventFrame> frames() { return backend_.frames(frames_); }
  std::size_t pending_permissions() { return backend_.shared->pending_permissions.size(); }
  std::size_t pending_questions() { return backend_.shared->pending_questions.size(); }

  // Declared first, so the capture is in place before the backend is built and outlives it, as
  // members are destroyed in reverse order.
  keshd::testing::LogCapture log_;
  Backend backend_;
  // Built from the executor of backend_.io, so it must stay declared after backend_; swapping the
  // two would use an io member that does not exist yet.
  testing::PipeHost pipe_ = testing::pipe_host(backend_.io.get_executor());
  testing::EventReceiver frames_;
};

TEST_F(DialogTest, AConfirmBecomesAPendingPermissionAndAnEvent) {
  dispatch(
      R"({"type":"extension_ui_request","id":"ui-1","sessionId":"pi:/sessions/a.jsonl","method":"confirm",
      "title":"Allow bash?","message":"Run `git status`?\nquorval.always-pattern=git *"})");
  EXPECT_TRUE(answers().empty()) << "the user answers later";
  // The entry is keyed by the dialog's own id. Its pattern comes from the message's last line:
  // "quorval.always-pattern=git *" leaves "git *".
  const auto& pending = backend_.shared->pending_permissions.at("ui-1");
  EXPECT_EQ(pending.acp_session_id, kA);
  EXPECT_EQ(pending.always_pattern, "git *");
  const auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].reply_to, "kesh-4");
  EXPECT_EQ(sent[0].acp_session_id, kA);
  // The expected event is built from the id, title and message alone, so the request's type,
  // session id and method have no part in it.
  EXPECT_EQ(
      sent[0].event,
      translate::permission_request_event(
          json(
              R"({"id":"ui-1","title":"Allow bash?","message":"Run `git status`?\nquorval.always-pattern=git *"})"),
          "actor-1"));
  const auto& request = std::get<kesh::AcpEvent::PermissionRequest>(*sent[0].event.event).value;
  EXPECT_EQ(request.params.at("requester_actor_id"), "actor-1");
  // The pattern line is cut from the text shown to the user, together with the newline before it.
  EXPECT_EQ(request.params.at("message"), "Run `git status`?");
}

TEST_F(DialogTest, AFullAccessSessionIsAllowedAtOnce) {
  // Set after attach on the live route, so the flag is read when the dialog arrives and not fixed
  // when the session is attached.
  backend_.route(kA).full_access = true;
  dispatch(
      R"({"type":"extension_ui_request","id":"ui-2","sessionId":"pi:/sessions/a.jsonl","method":"confirm",
      "title":"Allow bash?","message":"rm -rf build"})");
  const auto written = answers();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].dump(), R"({"type":"extension_ui_response","id":"ui-2","confirmed":true})");
  // A request that is allowed at once must leave neither a frame nor a pending entry, or the user
  // would be asked about something already answered.
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(pending_permissions(), 0u);
  EXPECT_EQ(log_.count("info auto-allow full-access pi confirm session_id=pi:/sessions/a.jsonl ui_id=ui-2"),
            1)
      << log_.text();
}

TEST_F(DialogTest, AFullAccessAnswerThatCannotBeWrittenIsLogged) {
  backend_.route(kA).full_access = true;
  // Closing the read end makes the write of the answer fail. The request must then not fall back
  // to asking the user: the failure is logged, and no entry or frame appears.
  pipe_.read_end.reset();
  dispatch(
      R"({"type":"extension_ui_request","id":"ui-2","sessionId":"pi:/sessions/a.jsonl","method":"confirm"})");
  // The expected text stops at "error=" because the count matches part of a line, which leaves the
  // system's error wording open.
  EXPECT_EQ(
      log_.count("warning full-access pi confirm auto-reply failed session_id=pi:/sessions/a.jsonl error="),
      1)
      << log_.text();
  EXPECT_EQ(pending_permissions(), 0u);
  EXPECT_TRUE(frames().empty());
}

TEST_F(DialogTest, AQuestionBecomesAPendingQuestionAndAnEvent) {
  // A question travels as a select whose title is a prefix followed by JSON text. The escaped
  // quotes belong to the outer JSON, so the title holds a plain object once the record is parsed.
  dispatch(R"({"type":"extension_ui_request","id":"ui-3","sessionId":"pi:/sessions/a.jsonl","method":"select",
      "title":"quorval.question={\"toolCallId\":\"call-9\",\"questions\":[{\"question\":\"Which?\"}]}",
      "options":["a","b"]})");
  EXPECT_TRUE(answers().empty());
  const auto& pending = backend_.shared->pending_questions.at("ui-3");
  EXPECT_EQ(pending.acp_session_id, kA);
  EXPECT_EQ(pending.tool_call_id, "call-9");
  const auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].reply_to, "kesh-4");
  // The toolCallId of the title's object, "call-9", moves to tool.callID in the event, and the
  // dialog's own id becomes the event's id. The request's options do not show up in it.
  EXPECT_EQ(sent[0].event,
            translate::raw_json_event(
                "question_asked",
                R"({"id":"ui-3","questions":[{"question":"Which?"}],"tool":{"callID":"call-9"}})"));
}

// Three titles give one frame. The first is trimmed to "Fix the build", the blank one is ignored
// without a log line, and the one that names no session is dropped with a debug line.
TEST_F(DialogTest, ATitleBecomesATitleEventAndIsNeverAnswered) {
  dispatch(
      R"({"type":"extension_ui_request","id":"ui-5","sessionId":"pi:/sessions/a.jsonl","method":"setTitle",
      "title":"  Fix the build \n"})");
  dispatch(
      R"({"type":"extension_ui_request","id":"ui-6","sessionId":"pi:/sessions/a.jsonl","method":"setTitle",
      "title":" \t "})");
  dispatch(R"({"type":"extension_ui_request","id":"ui-7","method":"setTitle","title":"Nobody's"})");
  EXPECT_TRUE(answers().empty());
  const auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, translate::session_title_event("Fix the build"));
  EXPECT_EQ(log_.count("debug pi setTitle with no session dropped worktree=/work/tree"), 1) << log_.text();
  EXPECT_EQ(log_.count("ui-6"), 0) << "a blank title has no effect at all";
}

TEST_F(DialogTest, AnswersWrittenAtOnceTable) {
  struct Case {
    const char* name;
    const char* request;
    const char* answer;
    const char* log_line;
  };
  // Dialogs that cannot be shown still get an answer. A select, input or editor is cancelled, and
  // a confirm is rejected with confirmed false. A question title must hold an object: "[1]" counts
  // as an unsupported select, while "{}" is accepted as a question and fails only for want of a
  // session. An id that is not a string, such as 9, is answered with an empty id.
  const Case cases[] = {
      {"select with a plain title",
       R"({"type":"extension_ui_request","id":"u1","sessionId":"pi:/sessions/a.jsonl","method":"select","title":"Pick one"})",
       R"({"type":"extension_ui_response","id":"u1","cancelled":true})",
       "warning unsupported pi dialog method; cancelling worktree=/work/tree method=select"},
      {"select without a title",
       R"({"type":"extension_ui_request","id":"u2","sessionId":"pi:/sessions/a.jsonl","method":"select"})",
       R"({"type":"extension_ui_response","id":"u2","cancelled":true})",
       "warning unsupported pi dialog method; cancelling worktree=/work/tree method=select"},
      {"select with a broken question",
       R"({"type":"extension_ui_request","id":"u3","sessionId":"pi:/sessions/a.jsonl","method":"select","title":"quorval.question=[1]"})",
       R"({"type":"extension_ui_response","id":"u3","cancelled":true})",
       "warning unsupported pi dialog method; cancelling worktree=/work/tree method=select"},
      {"input",
       R"({"type":"extension_ui_request","id":"u4","sessionId":"pi:/sessions/a.jsonl","method":"input"})",
       R"({"type":"extension_ui_response","id":"u4","cancelled":true})",
       "warning unsupported pi dialog method; cancelling worktree=/work/tree method=input"},
      {"editor", R"({"type":"extension_ui_request","id":"u5","method":"editor"})",
       R"({"type":"extension_ui_response","id":"u5","cancelled":true})",
       "warning unsupported pi dialog method; cancelling worktree=/work/tree method=editor"},
      {"question without a session",
       R"({"type":"extension_ui_request","id":"u6","method":"select","title":"quorval.question={}"})",
       R"({"type":"extension_ui_response","id":"u6","cancelled":true})",
       "warning pi question with no session; cancelling worktree=/work/tree"},
      {"confirm without a session", R"({"type":"extension_ui_request","id":"u7","method":"confirm"})",
       R"({"type":"extension_ui_response","id":"u7","confirmed":false})",
       "warning pi confirm with no session; rejecting worktree=/work/tree"},
      {"no id", R"({"type":"extension_ui_request","id":9,"method":"confirm"})",
       R"({"type":"extension_ui_response","id":"","confirmed":false})",
       "warning pi confirm with no session; rejecting worktree=/work/tree"},
  };
  for (const Case& c : cases) {
    // A capture for each case starts empty, which lets the whole log be compared with a single
    // line; the fixture's capture would gather the lines of all cases.
    keshd::testing::LogCapture log;
    dispatch(c.request);
    const auto written = answers();
    // The fixture's pipe is shared by the cases, so a size of one also shows that reading takes
    // earlier answers away.
    ASSERT_EQ(written.size(), 1u) << c.name;
    EXPECT_EQ(written[0].dump(), c.answer) << c.name;
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.log_line}) << c.name;
  }
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(pending_permissions(), 0u);
  EXPECT_EQ(pending_questions(), 0u);
}

TEST_F(DialogTest, IgnoredDialogsTable) {
  // Method names are matched by exact case, so "Confirm" and "SELECT" are unknown. Unlike "input"
  // or "editor" they are not cancelled, and neither is a missing method. A session id without a
  // route also gets no answer, whereas a request with no session id at all is answered, as the
  // table above shows.
  const char* requests[] = {
      R"({"type":"extension_ui_request","id":"i1","sessionId":"pi:/sessions/a.jsonl","method":"Confirm"})",
      R"({"type":"extension_ui_request","id":"i2","sessionId":"pi:/sessions/a.jsonl","method":"SELECT","title":"quorval.question={}"})",
      R"({"type":"extension_ui_request","id":"i3","sessionId":"pi:/sessions/a.jsonl","method":"notify"})",
      R"({"type":"extension_ui_request","id":"i4","sessionId":"pi:/sessions/a.jsonl"})",
      // A session without a route: dropped unanswered.
      R"({"type":"extension_ui_request","id":"i5","sessionId":"pi:/gone","method":"confirm"})",
      R"({"type":"extension_ui_request","id":"i6","sessionId":"pi:/gone","method":"select","title":"quorval.question={}"})",
      R"({"type":"extension_ui_request","id":"i7","sessionId":"pi:/gone","method":"setTitle","title":"T"})",
  };
  for (const char* request : requests)
    dispatch(request);
  EXPECT_TRUE(answers().empty());
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(pending_permissions(), 0u);
  EXPECT_EQ(pending_questions(), 0u);
  // Even debug lines would show up here, so these requests are dropped in full silence.
  EXPECT_EQ(log_.text(), "");
}

// The second request takes over the whole entry: the pattern "ls *" of the first must not survive,
// or an answer to the second could apply it. Both requests are still sent out, hence one entry but
// two frames.
TEST_F(DialogTest, ARepeatedDialogIdReplacesItsPendingEntry) {
  dispatch(
      R"({"type":"extension_ui_request","id":"ui-1","sessionId":"pi:/sessions/a.jsonl","method":"confirm",
      "message":"quorval.always-pattern=ls *"})");
  dispatch(
      R"({"type":"extension_ui_request","id":"ui-1","sessionId":"pi:/sessions/a.jsonl","method":"confirm",
      "message":"no pattern"})");
  EXPECT_EQ(pending_permissions(), 1u);
  EXPECT_EQ(backend_.shared->pending_permissions.at("ui-1").always_pattern, std::nullopt);
  EXPECT_EQ(frames().size(), 2u);
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::events
