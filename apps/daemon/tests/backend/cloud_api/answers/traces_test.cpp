// The turn-trace upload: the two request bodies as written, the prepare
// answer, and the complete answer that only has to be JSON.

#include "backend/cloud_api/answers/traces.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorval/records/json.hpp"
#include "read_support.hpp"

namespace keshd::backend::cloud_api {
namespace {

using testing::read_failure;
using testing::read_ok;

// Sixty-four characters, the length of a SHA-256 digest written in hex.
const std::string kDigest(64, 'a');

TEST(CloudTraceAnswers, BodiesAreCompactWithEveryKeyInOrder) {
  // The size is the largest 64-bit unsigned value. It must be written digit for digit, which a
  // detour through a double would not manage. The quote in the message id has to come out escaped.
  EXPECT_EQ(
      quorval::records::to_json(prepare_turn_trace_upload::Body{
          .team_id = "t1", .message_id = "m\"1", .size = 18446744073709551615u, .sha256 = kDigest}),
      R"({"teamId":"t1","messageId":"m\"1","size":18446744073709551615,"sha256":")" + kDigest + R"("})");
  // An empty team id and a size of 0 are still written: a key is not dropped because its value is
  // empty.
  EXPECT_EQ(quorval::records::to_json(complete_turn_trace_upload::Body{
                .team_id = "", .message_id = "m1", .size = 0, .sha256 = kDigest, .status = "failed"}),
            R"({"teamId":"","messageId":"m1","size":0,"sha256":")" + kDigest + R"(","status":"failed"})");
}

// The unknown "key" is skipped, but a url under another name does not count as presignedPut.
TEST(CloudTraceAnswers, ThePrepareAnswerNeedsItsUrl) {
  EXPECT_EQ(read_ok<prepare_turn_trace_upload::Resp>(R"({"presignedPut":"https://s/put?sig=x","key":"k"})")
                .presigned_put,
            "https://s/put?sig=x");
  EXPECT_EQ(read_failure<prepare_turn_trace_upload::Resp>(R"({"url":"x"})"),
            "missing field `presignedPut` at line 1 column 11");
}

TEST(CloudTraceAnswers, TheCompleteAnswerIsAnyOneJsonValue) {
  using complete_turn_trace_upload::read_ignored_answer;
  // Bare values such as null or a number pass as well as objects, and whitespace around the value
  // is allowed.
  for (const char* body : {"{}", "[]", "null", " true\n", R"({"a":[1,{"b":null}]})", "\"done\"", "-1.5e3"})
    EXPECT_TRUE(read_ignored_answer(body)) << body;

  // Ignoring the content does not mean ignoring the syntax: an empty body, a second value, a
  // cut-off object and a plain word are refused, with the message in the Json error.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"OK", "expected value at line 1 column 1"},
  };
  for (const auto& [body, message] : refused) {
    auto read = read_ignored_answer(body);
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(testing::json_message(read.error()), message) << body;
  }
}

}  // namespace
}  // namespace keshd::backend::cloud_api
