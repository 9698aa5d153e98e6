// The participant lookup's page and its search for one actor.

#include "backend/cloud_api/answers/participants.hpp"

#include <gtest/gtest.h>

#include <string>

#include "read_support.hpp"

namespace keshd::backend::cloud_api {
namespace {

using fetch_participant::find_participant;
using fetch_participant::Page;
using testing::read_failure;
using testing::read_ok;

// Keys such as role and joinedAt are skipped unread, so a joinedAt that is no date does no harm.
// An entry without an actorId still reads, with an empty id, instead of failing the page.
TEST(CloudParticipantAnswers, AStateTakesItsOwnKeys) {
  auto page = read_ok<Page>(
      R"({"items":[{"actorId":"a1","role":"agent","joinedAt":"not read here","lastProcessedMessageId":"m9",)"
      R"("workspaceId":"w1","model":"m"},{"model":null}]})");
  EXPECT_EQ(page.items,
            (std::vector<CloudParticipantState>{
                {.actor_id = "a1", .last_processed_message_id = "m9", .workspace_id = "w1", .model = "m"},
                {.actor_id = "",
                 .last_processed_message_id = std::nullopt,
                 .workspace_id = std::nullopt,
                 .model = std::nullopt},
            }));
}

// The match is exact and the page order decides: "a1" passes over the nameless entry and "A1",
// then stops at "first" without reaching "second". An actor who is not listed gives none, not an
// error.
TEST(CloudParticipantAnswers, TheLookupTakesTheFirstExactMatch) {
  const std::string body =
      R"({"items":[{"model":"nameless"},{"actorId":"A1","model":"upper"},{"actorId":"a1","model":"first"},)"
      R"({"actorId":"a1","model":"second"}]})";
  EXPECT_EQ(find_participant(read_ok<Page>(body), "a1")->model, "first");
  EXPECT_EQ(find_participant(read_ok<Page>(body), "A1")->model, "upper");
  EXPECT_EQ(find_participant(read_ok<Page>(body), "nobody"), std::nullopt);
  // A page without items lists nobody.
  EXPECT_EQ(find_participant(read_ok<Page>("{}"), "a1"), std::nullopt);
}

// An actorId may be left out but may not be null. A repeated key is refused as soon as it has been
// read, at column 34, before its value, so neither value wins.
TEST(CloudParticipantAnswers, RefusedPages) {
  EXPECT_EQ(read_failure<Page>(R"({"items":null})"),
            "invalid type: null, expected a sequence at line 1 column 13");
  EXPECT_EQ(read_failure<Page>(R"({"items":[{"actorId":null}]})"),
            "invalid type: null, expected a string at line 1 column 25");
  EXPECT_EQ(read_failure<Page>(R"({"items":[{"actorId":"a","actorId":"b"}]})"),
            "duplicate field `actorId` at line 1 column 34");
}

}  // namespace
}  // namespace keshd::backend::cloud_api
