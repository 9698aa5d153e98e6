/*
 * Pins the exact JSON text that a settled question produces. question_reply_value makes the reply
 * object, and question_settled_event puts the request and tool call members after that same object
 * and picks the method name from the rejected flag. The expected values are whole strings, so
 * member order and spacing count as much as content.
 */
#include "runtime/pi_rpc/question_reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keshd::runtime::pi_rpc {
namespace {

TEST(PiQuestionReplyValue, AnswersAreKeptOnlyWhenTheyAreAnArray) {
  struct Case {
    const char* name;
    const char* answers;
    // Copied through whatever the answers hold: "oops" with false gives an empty array and still
    // "rejected":false.
    bool rejected;
    const char* expected;
  };
  const Case cases[] = {
      {"an array", R"([{"q":0,"a":["yes"]}])", false,
       R"({"answers":[{"q":0,"a":["yes"]}],"answeredBy":"actor-1","rejected":false})"},
      {"not JSON", "oops", false, R"({"answers":[],"answeredBy":"actor-1","rejected":false})"},
      {"an object", R"({"answers":[1]})", false, R"({"answers":[],"answeredBy":"actor-1","rejected":false})"},
      {"a string", R"("[1]")", true, R"({"answers":[],"answeredBy":"actor-1","rejected":true})"},
      {"empty text", "", true, R"({"answers":[],"answeredBy":"actor-1","rejected":true})"},
      {"an array with blanks around", " [1, 2] ", false,
       R"({"answers":[1,2],"answeredBy":"actor-1","rejected":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(question_reply_value(c.answers, "actor-1", c.rejected), c.expected) << c.name;
  }
}

std::string payload_text(const kesh::AcpEvent& event) {
  // std::get throws if the event holds another alternative, and the dereference needs an event
  // that is set.
  const auto& raw = std::get<kesh::AcpEvent::Raw>(*event.event).value;
  return std::string(raw.json_payload.begin(), raw.json_payload.end());
}

TEST(PiQuestionSettledEvent, CarriesTheReplyThenTheRequestAndTheToolCall) {
  const kesh::AcpEvent replied = question_settled_event("dlg-1", "call-7", R"([{"q":0}])", "actor-1", false);
  ASSERT_TRUE(replied.event.has_value());
  EXPECT_EQ(std::get<kesh::AcpEvent::Raw>(*replied.event).value.method, "question_replied");
  EXPECT_EQ(
      payload_text(replied),
      R"({"answers":[{"q":0}],"answeredBy":"actor-1","rejected":false,"requestID":"dlg-1","id":"dlg-1",)"
      R"("tool":{"callID":"call-7"}})");
  EXPECT_TRUE(replied.model.empty());

  // Empty ids are written out, not dropped: the tool object stays, with an empty callID.
  const kesh::AcpEvent rejected = question_settled_event("dlg-2", "", "oops", "", true);
  EXPECT_EQ(std::get<kesh::AcpEvent::Raw>(*rejected.event).value.method, "question_rejected");
  EXPECT_EQ(
      payload_text(rejected),
      R"({"answers":[],"answeredBy":"","rejected":true,"requestID":"dlg-2","id":"dlg-2","tool":{"callID":""}})");
}

TEST(PiQuestionSettledEvent, TextThatIsNotUtf8IsReplacedNotFatal) {
  // The byte 0xFF can't occur in UTF-8; it comes out as U+FFFD, the bytes EF BF BD.
  const std::string value = question_reply_value("[]", "bad\xff", false);
  EXPECT_EQ(value, "{\"answers\":[],\"answeredBy\":\"bad\xEF\xBF\xBD\",\"rejected\":false}");
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc
