// Session messages, cursors, titles and the participant field reads against
// a loopback cloud: the exact requests, and how each answer is read.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/records/stored_message.hpp"
#include "fakes/log_capture.hpp"
#include "session_endpoints_fixture.hpp"

namespace keshd::backend::cloud_api {
namespace {

using namespace testing;

// Runs message inserts, cursor listings, title and cursor updates and participant reads through a
// backend wired to a scripted loopback cloud, then compares the recorded requests and the parsed
// outcome. A test queues its answers first, drives the awaitable to completion, and afterwards
// inspects what the cloud received. Queued answers are used up in order, so a call without its own
// answer would shift the ones behind it. Two fixtures split the work: one carries a shorthand for
// inserts, the other reads three fields of one participant with the same answer. Bodies are
// compared as raw text, which makes key order part of what is checked.
constexpr const char* kStoredAnswer =
    R"({"id":"m-1","sessionId":"s-1","kind":"text","content":"hi","createdAt":"2024-01-01T00:00:00Z"})";

class SessionMessages : public SessionEndpointTest {
 protected:
  // Fixes the arguments that the table tests don't vary. The fixed values are chosen to be visible
  // in the body: an empty sender, a content with quotes that need escaping, and sequence 7, which
  // ends up inside the metadata.
  std::expected<void, BackendError> insert(std::string_view metadata, std::string_view model = "",
                                           std::string_view turn_id = "", std::string_view reply_to = "") {
    return run_awaitable(backend.insert_message("m-1", "team-9", "s/1", "", "text", "hi \"you\"", metadata,
                                                model, turn_id, reply_to, 7));
  }
};

// The message id travels twice, as `id` in the body and as the idempotency key in the headers. The
// session id goes only into the path, where its slash must become %2F so that it stays one
// segment.
TEST_F(SessionMessages, InsertPostsTheMessageWithItsIdAsIdempotencyKey) {
  answer(201, kStoredAnswer);
  // Gives a value for each optional argument, so the body below shows where they land when
  // present. Sequence 42 has no top-level key of its own; it is added to the metadata after the
  // caller's `k`.
  const auto result = run_awaitable(backend.insert_message("m-1", "team-9", "s/1", "a-1", "agent_reply", "hi",
                                                           R"({"k":"v"})", "gpt", "t-1", "m-0", 42));
  ASSERT_TRUE(result) << result.error().message();

  const RecordedRequest sent = only_request();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/sessions/s%2F1/messages");
  // Compares names in order, so an added, dropped or reordered header fails here even if its value
  // is harmless.
  EXPECT_EQ(header_names(sent), kIdempotentBodyHeaders);
  EXPECT_EQ(sent.header("idempotency-key"), "m-1");
  EXPECT_EQ(sent.body,
            R"({"id":"m-1","teamId":"team-9","senderActorId":"a-1","content":"hi","kind":"agent_reply",)"
            R"("metadata":{"k":"v","sequence":42},"turnId":"t-1","replyToMessageId":"m-0","model":"gpt",)"
            R"("createdAt":null})");
}

// Metadata arrives as text and has to leave as an object, because the sequence is stored inside
// it. Text that doesn't parse, and a JSON null, are replaced by a new object; other non-objects
// are wrapped under `value`; objects keep their keys.
TEST_F(SessionMessages, InsertAlwaysSendsMetadataEndingWithOrHoldingTheSequence) {
  struct Case {
    std::string metadata_text;
    std::string sent_metadata;
  };
  // An existing `sequence` is overwritten where it stands: with 7, {"a":1,"sequence":3,"b":2}
  // becomes {"a":1,"sequence":7,"b":2}. Without one, the key is appended last. The old value's
  // type doesn't matter, as the "x" row shows. The truncated object {"a":1 counts as unparsable,
  // so its `a` is lost.
  const std::vector<Case> cases = {
      {"", R"({"sequence":7})"},
      {"not json", R"({"sequence":7})"},
      {"null", R"({"sequence":7})"},
      {"{\"a\":1", R"({"sequence":7})"},
      {"[1,2]", R"({"value":[1,2],"sequence":7})"},
      {"true", R"({"value":true,"sequence":7})"},
      {"\"s\"", R"({"value":"s","sequence":7})"},
      {"-3", R"({"value":-3,"sequence":7})"},
      {R"({"a":1,"sequence":3,"b":2})", R"({"a":1,"sequence":7,"b":2})"},
      {R"({"a":1})", R"({"a":1,"sequence":7})"},
      {R"({"sequence":"x"})", R"({"sequence":7})"},
      {"{}", R"({"sequence":7})"},
  };
  for (const Case& c : cases) {
    answer(201, kStoredAnswer);
    ASSERT_TRUE(insert(c.metadata_text)) << c.metadata_text;
  }
  const auto sent = api_requests();
  // Must stop the test on a mismatch, since the loop below indexes the requests by case number.
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sent[i].body, R"({"id":"m-1","teamId":"team-9","senderActorId":"","content":"hi \"you\"",)"
                            R"("kind":"text","metadata":)" +
                                cases[i].sent_metadata +
                                R"(,"turnId":null,"replyToMessageId":null,"model":null,"createdAt":null})")
        << cases[i].metadata_text;
  }
}

// Blankness decides between null and text, but the text itself isn't trimmed: " t-1 " is sent with
// both spaces, while " \t " turns into null. The arguments after the metadata are model, turn id
// and reply id, in that order.
TEST_F(SessionMessages, InsertSendsBlankOptionalTextsAsNullAndOthersUntrimmed) {
  answer(201, kStoredAnswer);
  ASSERT_TRUE(insert("", " \t ", " t-1 ", ""));
  answer(201, kStoredAnswer);
  // U+3000 is the ideographic space, so the blank test has to cover Unicode white space and not
  // just ASCII. An ASCII-only check would send this model as text.
  ASSERT_TRUE(insert("", "\u3000", "", " m-0"));
  answer(201, kStoredAnswer);
  ASSERT_TRUE(insert("", " gpt ", "\n", "m-0"));

  const auto sent = api_requests();
  ASSERT_EQ(sent.size(), 3u);
  // The empty sender stays "" here, unlike the blank optional texts, which become null.
  const std::string head =
      R"({"id":"m-1","teamId":"team-9","senderActorId":"","content":"hi \"you\"","kind":"text",)"
      R"("metadata":{"sequence":7},)";
  EXPECT_EQ(sent[0].body,
            head + R"("turnId":" t-1 ","replyToMessageId":null,"model":null,"createdAt":null})");
  EXPECT_EQ(sent[1].body, head + R"("turnId":null,"replyToMessageId":" m-0","model":null,"createdAt":null})");
  EXPECT_EQ(sent[2].body,
            head + R"("turnId":null,"replyToMessageId":"m-0","model":" gpt ","createdAt":null})");
}

// An insert returns no value, yet it still parses the answer as a stored message. A success status
// with an unreadable body is therefore a failure of the Json variant.
TEST_F(SessionMessages, InsertFailsOnAnAnswerThatIsNotAMessage) {
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no createdAt", 201, R"({"id":"m-1","sessionId":"s-1","kind":"text","content":"hi"})"},
      {"empty body", 201, ""},
      {"not an object", 200, "[]"},
      {"createdAt not a date", 201,
       R"({"id":"m-1","sessionId":"s-1","kind":"text","content":"hi","createdAt":"yesterday"})"},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    const auto result = insert("");
    // failed_with gives null for a success as well as for another variant, so this one check
    // covers both ways of going wrong.
    EXPECT_NE(failed_with<Json>(result), nullptr) << c.name;
  }
  // Repeats the first case to check the text: the error names the absent key in backticks.
  answer(201, R"({"id":"m-1","sessionId":"s-1","kind":"text","content":"hi"})");
  EXPECT_NE(insert("").error().message().find("missing field `createdAt`"), std::string::npos);
}

// A 404 ends in NotFound and takes its message from the `error` object of the body. The
// participant field reads further down treat the same status as having no value.
TEST_F(SessionMessages, InsertReportsNotFoundAsAFailure) {
  answer(404, R"({"error":{"code":"not_found","message":"no such session"}})");
  const auto result = insert("");
  ASSERT_NE(failed_with<NotFound>(result), nullptr);
  EXPECT_EQ(failed_with<NotFound>(result)->message, "no such session");
}

// A listing of m1, m2, m3, with keys the reader ignores.
constexpr const char* kListing =
    R"({"items":[)"
    R"({"id":"m1","sessionId":"s-1","senderActorId":"a-1","kind":"text","content":"one",)"
    R"("metadata":{"b":1,"a":2},"createdAt":"2024-01-01T00:00:01.900Z","extra":true},)"
    R"({"id":"m2","sessionId":"s-1","senderActorId":null,"kind":"text","content":"two",)"
    R"("createdAt":"2024-01-01T08:00:02+08:00"},)"
    R"({"id":"m3","sessionId":"s-1","kind":"agent_reply","content":"three","metadata":null,)"
    R"("createdAt":"2024-01-01T00:00:03Z"}],"nextCursor":"page-2"})";

// Reduces messages to their ids in the given order and keeps repeats, so a single comparison
// checks both which messages were selected and how they are ordered.
std::vector<std::string> ids_of(const std::vector<records::StoredMessage>& messages) {
  std::vector<std::string> ids;
  for (const auto& message : messages)
    ids.push_back(message.message_id);
  return ids;
}

// The cut is made on the client: the listing is requested in full and what precedes and includes
// the cursor is dropped. Ids match exactly, so "M1" doesn't find m1. A cursor that isn't found,
// the empty one included, yields nothing, whereas no cursor at all yields the whole listing.
TEST_F(SessionMessages, MessagesAfterCursorKeepsWhatFollowsTheCursor) {
  struct Case {
    std::optional<std::string> cursor;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"m1", "m2", "m3"}},
      {"m1", {"m2", "m3"}},
      {"m2", {"m3"}},
      {"m3", {}},
      {"m9", {}},
      {"M1", {}},
      {"", {}},
  };
  // The loop queues nothing, so the same listing has to be the standing answer for all the cases.
  script.set_api_default(json(200, kListing));
  for (const Case& c : cases) {
    std::optional<std::string_view> cursor;
    // The view points into the case's own string, which lives in the table and so outlasts the
    // call.
    if (c.cursor) cursor = *c.cursor;
    const auto messages = run_awaitable(backend.messages_after_cursor("s 1", cursor));
    ASSERT_TRUE(messages) << messages.error().message();
    EXPECT_EQ(ids_of(*messages), c.ids) << c.cursor.value_or("(none)");
  }
  for (const RecordedRequest& sent : api_requests()) {
    EXPECT_EQ(sent.method, "GET");
    // Neither the caller's cursor nor the listing's nextCursor "page-2" shows up in a target,
    // which has no query at all.
    EXPECT_EQ(sent.target, "/v1/sessions/s%201/messages");
    EXPECT_EQ(header_names(sent), kGetHeaders);
    EXPECT_EQ(sent.body, "");
  }
}

// Metadata is kept as JSON text with its key order, and becomes the text "null" when it is absent
// or null. An absent or null sender becomes an empty string.
TEST_F(SessionMessages, MessagesAfterCursorConvertsEachMessage) {
  answer(200, kListing);
  const auto messages = run_awaitable(backend.messages_after_cursor("s-1", std::nullopt));
  ASSERT_TRUE(messages) << messages.error().message();
  // Times become whole seconds since the epoch, and 1704067200 is 2024-01-01T00:00:00Z. The
  // fraction in 00:00:01.900 is cut rather than rounded, giving ...201. 08:00:02+08:00 is first
  // taken to UTC as 00:00:02, giving ...202.
  const std::vector<records::StoredMessage> expected = {
      {"m1", "s-1", "a-1", "text", "one", R"({"b":1,"a":2})", 1704067201},
      {"m2", "s-1", "", "text", "two", "null", 1704067202},
      {"m3", "s-1", "", "agent_reply", "three", "null", 1704067203},
  };
  EXPECT_EQ(*messages, expected);
}

// The cut falls after the first message whose id equals the cursor. With ids a, b, a, b and cursor
// "a", three messages remain, and the second "a" is among them. Cutting at the last match would
// leave one.
TEST_F(SessionMessages, MessagesAfterCursorKeepsRepeatedIdsAfterTheCursor) {
  answer(200, R"({"items":[)"
              R"({"id":"a","sessionId":"s","kind":"k","content":"1","createdAt":"2024-01-01T00:00:00Z"},)"
              R"({"id":"b","sessionId":"s","kind":"k","content":"2","createdAt":"2024-01-01T00:00:00Z"},)"
              R"({"id":"a","sessionId":"s","kind":"k","content":"3","createdAt":"2024-01-01T00:00:00Z"},)"
              R"({"id":"b","sessionId":"s","kind":"k","content":"4","createdAt":"2024-01-01T00:00:00Z"}]})");
  const auto messages = run_awaitable(backend.messages_after_cursor("s", std::string_view("a")));
  ASSERT_TRUE(messages) << messages.error().message();
  ASSERT_EQ(messages->size(), 3u);
  // Contents are compared because the ids repeat and couldn't tell the messages apart.
  EXPECT_EQ((*messages)[0].content, "2");
  EXPECT_EQ((*messages)[1].content, "3");
  EXPECT_EQ((*messages)[2].content, "4");
}

// A listing without `items` is an error here, although the participant reads accept one. One bad
// item fails the call instead of being skipped.
TEST_F(SessionMessages, MessagesAfterCursorFailsOnABrokenListing) {
  struct Case {
    std::string name;
    std::string body;
    // An empty part is found in any text, so such a case checks the error variant and leaves the
    // wording open.
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"no items", R"({"nextCursor":"x"})", "missing field `items`"},
      {"items null", R"({"items":null})", ""},
      {"item without id",
       R"({"items":[{"sessionId":"s","kind":"k","content":"c","createdAt":"2024-01-01T00:00:00Z"}]})",
       "missing field `id`"},
      {"id twice",
       R"({"items":[{"id":"a","id":"b","sessionId":"s","kind":"k","content":"c",)"
       R"("createdAt":"2024-01-01T00:00:00Z"}]})",
       "duplicate field `id`"},
      {"not an object", R"("items")", "struct CloudPage"},
  };
  for (const Case& c : cases) {
    answer(200, c.body);
    const auto result = run_awaitable(backend.messages_after_cursor("s", std::nullopt));
    // Has to end the test on failure, because error() below may be called only on a failed result.
    ASSERT_NE(failed_with<Json>(result), nullptr) << c.name;
    EXPECT_NE(result.error().message().find(c.message_part), std::string::npos)
        << c.name << ": " << result.error().message();
  }
  answer(404, "");
  // The returned pointer leads into a temporary result, so it may be used only within this
  // statement.
  EXPECT_NE(failed_with<NotFound>(run_awaitable(backend.messages_after_cursor("s", std::nullopt))), nullptr);
}

// The three field reads of one participant.
struct FieldReads {
  // Filled from `lastProcessedMessageId`; the other two come from `model` and `workspaceId`.
  std::optional<std::string> cursor;
  std::optional<std::string> model;
  std::optional<std::string> workspace;

  bool operator==(const FieldReads&) const = default;
};

// The three reads fetch the same participants listing and differ in the field they pick, so one
// answer can be checked against all of them.
class ParticipantReads : public SessionEndpointTest {
 protected:
  // Each read answered with `status` and `body`.
  FieldReads read_all(int status, const std::string& body, std::string_view actor = "a-1") {
    // Each read sends its own request, so the same answer is queued again before each one.
    FieldReads reads;
    answer(status, body);
    reads.cursor = value_of(run_awaitable(backend.fetch_session_cursor("s-1", actor)));
    answer(status, body);
    reads.model = value_of(run_awaitable(backend.fetch_session_model("s-1", actor)));
    answer(status, body);
    reads.workspace = value_of(run_awaitable(backend.fetch_session_workspace("s-1", actor)));
    return reads;
  }

  static std::optional<std::string> value_of(
      const std::expected<std::optional<std::string>, BackendError>& read) {
    // The streamed text is evaluated only when the check fails, so error() isn't touched on a
    // success. After a failure the helper returns no value and lets the remaining reads run.
    EXPECT_TRUE(read) << read.error().message();
    return read.value_or(std::nullopt);
  }
};

// The participant is picked by exact actor id and the first match wins. An unknown session, a
// listing without `items` and an unmatched actor all give no value instead of an error.
TEST_F(ParticipantReads, ReadOneFieldOfTheMatchingParticipant) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    FieldReads expected;
  };
  // The fields differ in how they treat white space. The model is trimmed, so " gpt\t" reads as
  // "gpt" and "  " as none. Cursor and workspace are taken as they are, so " " stays " " and just
  // the empty text counts as none. In "first of two" the workspace is none: it isn't filled from
  // the second entry's "w2".
  const std::vector<Case> cases = {
      {"all fields",
       200,
       R"({"items":[{"actorId":"a-0","lastProcessedMessageId":"x","model":"y","workspaceId":"z"},)"
       R"({"actorId":"a-1","lastProcessedMessageId":"m-5","model":"gpt","workspaceId":"w-1","role":"agent"}]})",
       {"m-5", "gpt", "w-1"}},
      {"texts with spaces",
       200,
       R"({"items":[{"actorId":"a-1","lastProcessedMessageId":" m-5 ","model":" gpt\t","workspaceId":" w "}]})",
       {" m-5 ", "gpt", " w "}},
      {"empty texts",
       200,
       R"({"items":[{"actorId":"a-1","lastProcessedMessageId":"","model":"","workspaceId":""}]})",
       {std::nullopt, std::nullopt, std::nullopt}},
      {"blank texts",
       200,
       R"({"items":[{"actorId":"a-1","lastProcessedMessageId":" ","model":"  ","workspaceId":" "}]})",
       {" ", std::nullopt, " "}},
      {"null fields",
       200,
       R"({"items":[{"actorId":"a-1","lastProcessedMessageId":null,"model":null,"workspaceId":null}]})",
       {std::nullopt, std::nullopt, std::nullopt}},
      {"absent fields", 200, R"({"items":[{"actorId":"a-1"}]})", {std::nullopt, std::nullopt, std::nullopt}},
      {"first of two",
       200,
       R"({"items":[{"actorId":"a-1","lastProcessedMessageId":"first","model":"m1"},)"
       R"({"actorId":"a-1","lastProcessedMessageId":"second","model":"m2","workspaceId":"w2"}]})",
       {"first", "m1", std::nullopt}},
      {"no such actor",
       200,
       R"({"items":[{"actorId":"A-1","lastProcessedMessageId":"m"}]})",
       {std::nullopt, std::nullopt, std::nullopt}},
      {"participant without actor id",
       200,
       R"({"items":[{"lastProcessedMessageId":"m"}]})",
       {std::nullopt, std::nullopt, std::nullopt}},
      {"no items", 200, R"({"nextCursor":"x"})", {std::nullopt, std::nullopt, std::nullopt}},
      {"empty items", 200, R"({"items":[]})", {std::nullopt, std::nullopt, std::nullopt}},
      {"unknown session",
       404,
       R"({"error":{"code":"not_found","message":"no session"}})",
       {std::nullopt, std::nullopt, std::nullopt}},
      {"unknown session, bare", 404, "", {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_all(c.status, c.body), c.expected) << c.name;
  }
  for (const RecordedRequest& sent : api_requests()) {
    EXPECT_EQ(sent.method, "GET");
    // The actor id is absent from the target, so choosing the participant is left to the client.
    EXPECT_EQ(sent.target, "/v1/sessions/s-1/participants");
    EXPECT_EQ(header_names(sent), kGetHeaders);
  }
}

// A missing actorId is read as an empty one, so it equals the empty id asked for. The earlier case
// without an actor id finds nothing because it asks for "a-1".
TEST_F(ParticipantReads, AnEmptyActorIdMatchesAParticipantWithoutOne) {
  EXPECT_EQ(read_all(200, R"({"items":[{"lastProcessedMessageId":"m","model":"x","workspaceId":"w"}]})", ""),
            (FieldReads{"m", "x", "w"}));
}

TEST_F(ParticipantReads, EncodesTheSessionId) {
  answer(200, R"({"items":[]})");
  ASSERT_TRUE(run_awaitable(backend.fetch_session_cursor("s/1?x=é", "a-1")));
  // Reserved characters are escaped, and é goes out as its two UTF-8 bytes, C3 and A9. A bare
  // question mark would have started a query.
  EXPECT_EQ(only_request().target, "/v1/sessions/s%2F1%3Fx%3D%C3%A9/participants");
}

// Beyond a 404, failures are passed on. The items are parsed in full before a field is picked, so
// a model of the wrong type also fails the cursor and workspace reads.
TEST_F(ParticipantReads, OtherFailuresAreReturned) {
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"server error", 500, R"({"error":{"code":"boom","message":"down"}})"},
      {"items null", 200, R"({"items":null})"},
      {"not an object", 200, "[1]"},
      {"item not an object", 200, R"({"items":[1]})"},
      {"model not a string", 200, R"({"items":[{"actorId":"a-1","model":3}]})"},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    EXPECT_FALSE(run_awaitable(backend.fetch_session_cursor("s-1", "a-1"))) << c.name;
    answer(c.status, c.body);
    EXPECT_FALSE(run_awaitable(backend.fetch_session_model("s-1", "a-1"))) << c.name;
    answer(c.status, c.body);
    EXPECT_FALSE(run_awaitable(backend.fetch_session_workspace("s-1", "a-1"))) << c.name;
  }
  answer(500, R"({"error":{"code":"boom","message":"down"}})");
  const auto failed = run_awaitable(backend.fetch_session_cursor("s-1", "a-1"));
  ASSERT_NE(failed_with<Provider>(failed), nullptr);
  // The code given in the error body survives into the variant, so callers can tell provider
  // errors apart.
  EXPECT_EQ(failed_with<Provider>(failed)->code, "boom");
  answer(200, R"({"items":[1]})");
  const auto wrong = run_awaitable(backend.fetch_session_cursor("s-1", "a-1"));
  ASSERT_NE(failed_with<Json>(wrong), nullptr);
  // The message names the type that was expected for the item.
  EXPECT_NE(wrong.error().message().find("struct CloudParticipantState"), std::string::npos);
}

// The update goes by status alone: an empty 204 and a 200 with a body that isn't JSON both
// succeed. An unknown participant or session is a failure here, not an empty result as in the
// reads.
TEST_F(SessionMessages, UpdateCursorPatchesTheParticipantsCursor) {
  answer_empty(204);
  const auto result = run_awaitable(backend.update_session_cursor("s-1", "a/1", "m 5"));
  ASSERT_TRUE(result) << result.error().message();
  const RecordedRequest sent = only_request();
  EXPECT_EQ(sent.method, "PATCH");
  EXPECT_EQ(sent.target, "/v1/sessions/s-1/participants/a%2F1/cursor");
  EXPECT_EQ(header_names(sent), kBodyHeaders);
  EXPECT_EQ(sent.body, R"({"lastProcessedMessageId":"m 5"})");

  answer(200, "not json at all");
  EXPECT_TRUE(run_awaitable(backend.update_session_cursor("s-1", "a-1", "")));
  // Takes the latest request because only_request() would fail after a second call. An empty
  // message id is sent as "", not as null.
  EXPECT_EQ(api_requests().back().body, R"({"lastProcessedMessageId":""})");

  answer(404, "");
  EXPECT_NE(failed_with<NotFound>(run_awaitable(backend.update_session_cursor("s-1", "a-1", "m"))), nullptr);
}

// An explicit `titleApplied` decides, even against an equal title, as the first row shows. When it
// is absent or null, the answered title is trimmed and compared with the requested one, with case
// respected: " A " counts as applied, "a" doesn't.
TEST_F(SessionMessages, UpdateTitleReportsWhetherTheTitleWasApplied) {
  struct Case {
    std::string answer;
    bool applied;
  };
  const std::vector<Case> cases = {
      {R"({"title":"A","titleApplied":false})", false},
      {R"({"title":"B","titleApplied":true})", true},
      {R"({"title":" A "})", true},
      {R"({"title":"A","titleApplied":null})", true},
      {R"({"title":"B"})", false},
      {R"({"title":"a"})", false},
  };
  for (const Case& c : cases) {
    answer(200, c.answer);
    const auto applied = run_awaitable(backend.update_session_title("s-1", "A"));
    ASSERT_TRUE(applied) << c.answer << ": " << applied.error().message();
    EXPECT_EQ(*applied, c.applied) << c.answer;
  }
  for (const RecordedRequest& sent : api_requests()) {
    EXPECT_EQ(sent.method, "PATCH");
    EXPECT_EQ(sent.target, "/v1/sessions/s-1");
    EXPECT_EQ(header_names(sent), kBodyHeaders);
    EXPECT_EQ(sent.body, R"({"title":"A"})");
  }
}

TEST_F(SessionMessages, UpdateTitleSendsTheTitleAsGivenAndLogsTheOutcome) {
  // The capture has to be in place before the call whose log line is counted.
  keshd::testing::LogCapture log;
  answer(200, R"({"title":"Plan  B","titleApplied":true})");
  ASSERT_TRUE(run_awaitable(backend.update_session_title("s/1", " Plan  B ")));
  EXPECT_EQ(only_request().body, R"({"title":" Plan  B "})");
  EXPECT_EQ(only_request().target, "/v1/sessions/s%2F1");
  // The line shows the session id raw but the url encoded. A title containing spaces is logged in
  // quotes, while the plain A in the next test stands bare. The count of 1 also rules out a
  // repeated line.
  EXPECT_EQ(log.count("update_session_title PATCH result session_id=s/1 title=\" Plan  B \" url=" +
                      cloud.url() + "/v1/sessions/s%2F1 ok=true applied=true"),
            1)
      << log.text();
}

// The outcome line is written for failures too, with both flags false, whether the status or the
// body caused the failure.
TEST_F(SessionMessages, UpdateTitleLogsAFailureBeforeReturningIt) {
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no title", 200, R"({"titleApplied":true})"},
      {"not found", 404, ""},
      {"server error", 500, ""},
  };
  for (const Case& c : cases) {
    // The cases log identical text, so a fresh capture per round keeps the expected count at 1.
    keshd::testing::LogCapture log;
    answer(c.status, c.body);
    const auto applied = run_awaitable(backend.update_session_title("s-1", "A"));
    EXPECT_FALSE(applied) << c.name;
    EXPECT_EQ(log.count("update_session_title PATCH result session_id=s-1 title=A url=" + cloud.url() +
                        "/v1/sessions/s-1 ok=false applied=false"),
              1)
        << c.name << ": " << log.text();
  }
  answer(200, R"({"titleApplied":true})");
  const auto missing = run_awaitable(backend.update_session_title("s-1", "A"));
  ASSERT_NE(failed_with<Json>(missing), nullptr);
  EXPECT_NE(missing.error().message().find("missing field `title`"), std::string::npos);
}

}  // namespace
}  // namespace keshd::backend::cloud_api
