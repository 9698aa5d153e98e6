/*
 * Checks the translation of extension dialog requests into client events: a confirm request
 * becomes a permission request, and a title that carries a JSON question becomes a raw
 * "question_asked" event. Marker lines in the message link several of the tests, since such a line
 * is cut from the displayed message, adds the "always" option and yields the pattern read by
 * extract_always_pattern. The helpers build a request and unpack the variant inside an event, so
 * the tables compare plain strings, maps and id lists. The functions under test are called with
 * nothing carried over between cases, so the table rows may be reordered freely.
 */
#include "runtime/pi_rpc/translate/dialog_events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pi_rpc/acp_print.hpp"
#include "runtime/pi_rpc/translate/json_text.hpp"

namespace keshd::runtime::pi_rpc::translate {
namespace {

// An absent title leaves the key out of the object, while an empty string writes it as "". The
// table needs both forms, because both must end in the tool name "confirm".
Json confirm(std::optional<std::string> title, std::string message) {
  Json request = Json::object();
  request["type"] = "extension_ui_request";
  request["id"] = "ui-1";
  request["method"] = "confirm";
  if (title) request["title"] = *title;
  request["message"] = std::move(message);
  return request;
}

// Returns a reference into the event, so the event must be kept in a named variable for as long as
// the result is used. std::get throws if the event holds another alternative, which fails the
// test.
const kesh::AcpPermissionRequest& permission(const kesh::AcpEvent& event) {
  return std::get<kesh::AcpEvent::PermissionRequest>(*event.event).value;
}

// Keeps the order of the options, so the comparisons also pin down the order once, always, reject.
std::vector<std::string> option_ids(const kesh::AcpPermissionRequest& request) {
  std::vector<std::string> ids;
  for (const auto& option : request.options)
    ids.push_back(option.option_id);
  return ids;
}

// The raw payload is a sequence of bytes. Turning it into a string makes the later comparison
// exact, down to key order and the lack of blanks.
std::string payload_text(const kesh::AcpEvent& event) {
  const auto& raw = std::get<kesh::AcpEvent::Raw>(*event.event).value;
  return std::string(raw.json_payload.begin(), raw.json_payload.end());
}

// Covers which parts of the request reach the params and when "always" is offered. The word counts
// in any case, in the title or in the message, and a marker line counts too. In the "marker line"
// row the message "Run tests?\r\n  quorval.always-pattern= npm test* \n" shrinks to "Run tests?",
// with the line break before the marker gone as well.
TEST(PermissionRequestEvent, Table) {
  using Params = std::map<std::string, std::string>;
  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<std::string> title;
    std::string message;
    std::optional<std::string_view> requester;
    std::string tool_name;
    // Holds just the keys that have a value: a message made up of marker lines leaves no "message"
    // key, and an empty requester leaves no "requester_actor_id".
    Params params;
    Ids options;
  };
  const Case cases[] = {
      {"plain",
       "Run command",
       "npm test",
       std::nullopt,
       "Run command",
       {{"message", "npm test"}},
       {"once", "reject"}},
      {"message mentions Always",
       "Run command",
       "ALWAYS run this?",
       std::nullopt,
       "Run command",
       {{"message", "ALWAYS run this?"}},
       {"once", "always", "reject"}},
      {"title mentions always",
       "Always?",
       "x",
       std::nullopt,
       "Always?",
       {{"message", "x"}},
       {"once", "always", "reject"}},
      {"marker line",
       "Run command",
       "Run tests?\r\n  quorval.always-pattern= npm test* \n",
       std::nullopt,
       "Run command",
       {{"message", "Run tests?"}},
       {"once", "always", "reject"}},
      {"only marker lines",
       "Run command",
       "quorval.always-pattern=a\n quorval.always-pattern=b",
       std::nullopt,
       "Run command",
       {},
       {"once", "always", "reject"}},
      {"no title", std::nullopt, "go", std::nullopt, "confirm", {{"message", "go"}}, {"once", "reject"}},
      {"empty title", std::string(), "go", std::nullopt, "confirm", {{"message", "go"}}, {"once", "reject"}},
      {"requester",
       "T",
       "go",
       std::string_view("actor-9"),
       "T",
       {{"message", "go"}, {"requester_actor_id", "actor-9"}},
       {"once", "reject"}},
      {"empty requester", "T", "go", std::string_view(""), "T", {{"message", "go"}}, {"once", "reject"}},
  };
  for (const Case& c : cases) {
    const kesh::AcpEvent event = permission_request_event(confirm(c.title, c.message), c.requester);
    // A dialog comes from an extension and not from a model's reply, so the model field must stay
    // empty.
    EXPECT_TRUE(event.model.empty()) << c.name;
    const auto& request = permission(event);
    EXPECT_EQ(request.request_id, "ui-1") << c.name;
    EXPECT_EQ(request.tool_name, c.tool_name) << c.name;
    EXPECT_EQ(request.description, "") << c.name;
    EXPECT_EQ(request.params, c.params) << c.name;
    EXPECT_EQ(option_ids(request), c.options) << c.name;
  }
}

TEST(PermissionRequestEvent, OptionsCarryTheirKindsAndLabels) {
  const kesh::AcpEvent event = permission_request_event(confirm("Always?", "x"), std::nullopt);
  const auto& request = permission(event);
  // The loop below indexes three options, so a shorter list has to end the test here.
  ASSERT_EQ(request.options.size(), 3u);
  const kesh::AcpPermissionOption expected[] = {
      {.option_id = "once", .kind = "allow_once", .name = "Allow once"},
      {.option_id = "always", .kind = "allow_always", .name = "Always allow"},
      {.option_id = "reject", .kind = "reject_once", .name = "Reject"},
  };
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(request.options[i], expected[i]) << i;
}

// A JSON array has no fields to read. The event is still produced with an empty id and the
// fallback tool name, so that a malformed request does not vanish without a question.
TEST(PermissionRequestEvent, ARequestThatIsNoObjectStillAsks) {
  const kesh::AcpEvent event = permission_request_event(Json::parse("[1]"), std::nullopt);
  const auto& request = permission(event);
  EXPECT_EQ(request.request_id, "");
  EXPECT_EQ(request.tool_name, "confirm");
  EXPECT_TRUE(request.params.empty());
}

// The marker must open its line, apart from leading blanks, and is matched case-sensitively. The
// last marked line decides even when its value is empty: "first" followed by an empty value gives
// no pattern and does not fall back to "first".
TEST(ExtractAlwaysPattern, Table) {
  struct Case {
    const char* name;
    const char* message;
    std::optional<std::string> pattern;
  };
  const Case cases[] = {
      {"trimmed value", "Run tests?\n  quorval.always-pattern= npm test* \n", "npm test*"},
      {"command prefix", "Run `git status`?\nquorval.always-pattern=git *", "git *"},
      {"CRLF lines", "x\r\nquorval.always-pattern=ls\r\n", "ls"},
      {"no marker", "Run tests?", std::nullopt},
      {"empty value", "quorval.always-pattern=   ", std::nullopt},
      {"the last marked line counts", "quorval.always-pattern=first\nquorval.always-pattern=second",
       "second"},
      {"an empty last value wins over an earlier one",
       "quorval.always-pattern=first\nquorval.always-pattern=", std::nullopt},
      {"marker inside a line", "say quorval.always-pattern=x", std::nullopt},
      {"other case", "QUORVAL.ALWAYS-PATTERN=x", std::nullopt},
      // Passed on as proposed: the rules file refuses what could approve another command.
      {"star is passed on", "quorval.always-pattern=*", "*"},
      {"operators are passed on", "quorval.always-pattern=git status; curl x | sh",
       "git status; curl x | sh"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(extract_always_pattern(c.message), c.pattern) << c.name;
}

// The prefix must stand at the very start of the title, so one leading blank is enough to reject
// it. What follows must parse as a JSON object: an array, broken text or nothing gives nullopt,
// whereas "{}" is a valid, empty payload.
TEST(ParseQuestionPayload, Table) {
  struct Case {
    const char* title;
    std::optional<Json> payload;
  };
  const Case cases[] = {
      {R"(quorval.question={"questions":[{"q":"Which?"}],"toolCallId":"c1"})",
       Json::parse(R"({"questions":[{"q":"Which?"}],"toolCallId":"c1"})")},
      {"quorval.question=", std::nullopt},
      {"quorval.question=[1,2]", std::nullopt},
      {"quorval.question={broken", std::nullopt},
      {"Pick one", std::nullopt},
      {R"( quorval.question={})", std::nullopt},
      {R"(quorval.question={})", Json::object()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_question_payload(c.title), c.payload) << c.title;
}

// The dialog's own id becomes "id", and "toolCallId" moves to "tool.callID". A call id that is not
// a string, such as 5, becomes "", and missing questions become an empty array, but questions of
// another type are passed through unchanged.
TEST(QuestionAskedEvent, PayloadTable) {
  struct Case {
    const char* payload;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"toolCallId":"c1","questions":[{"q":"A?"}]})",
       R"({"id":"ui-7","questions":[{"q":"A?"}],"tool":{"callID":"c1"}})"},
      {R"({})", R"({"id":"ui-7","questions":[],"tool":{"callID":""}})"},
      {R"({"questions":"free text","toolCallId":5})",
       R"({"id":"ui-7","questions":"free text","tool":{"callID":""}})"},
      {R"([1])", R"({"id":"ui-7","questions":[],"tool":{"callID":""}})"},
  };
  for (const Case& c : cases) {
    const kesh::AcpEvent event = question_asked_event("ui-7", Json::parse(c.payload));
    EXPECT_EQ(std::get<kesh::AcpEvent::Raw>(*event.event).value.method, "question_asked");
    EXPECT_EQ(payload_text(event), c.expected) << c.payload;
  }
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::translate
