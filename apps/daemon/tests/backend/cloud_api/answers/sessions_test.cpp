// Session answers: the binding, the title update, the actor's session page,
// the session with its participants and the scheduled-job session.

#include "backend/cloud_api/answers/sessions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "read_support.hpp"

namespace keshd::backend::cloud_api {
namespace {

using namespace std::chrono_literals;
using testing::read_failure;
using testing::read_ok;

// Only an absent or null binding lets the gateway key in. An empty binding counts as present, so
// it hides "g" and the result is no binding at all.
TEST(CloudSessionAnswers, TheBindingFallsBackToTheGatewayKey) {
  struct Case {
    std::string body;
    std::optional<std::string> binding;
  };
  // The last two rows fix what empty means: "" gives nothing, while a single space is returned
  // unchanged, so the texts are not trimmed.
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {R"({"gatewayKey":"g"})", "g"},
      {R"({"binding":null,"gatewayKey":"g"})", "g"},
      {R"({"binding":"b","gatewayKey":"g"})", "b"},
      {R"({"binding":"","gatewayKey":"g"})", std::nullopt},
      {R"({"gatewayKey":""})", std::nullopt},
      {R"({"binding":" "})", " "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_session_binding::session_binding(read_ok<get_session_binding::Resp>(c.body)), c.binding)
        << c.body;
}

// An explicit titleApplied settles the matter, even against the titles: equal titles with false
// are not applied, different ones with true are. When it is absent or null, the returned title is
// compared with the requested one.
TEST(CloudSessionAnswers, ATitleIsAppliedAsTheCloudSaysOrWhenTheTitlesMatch) {
  using update_session_title::Patched;
  using update_session_title::title_applied;
  struct Case {
    std::string body;
    std::string requested;
    bool applied;
  };
  // The comparison trims both sides first, and Unicode spaces count: U+00A0 and U+3000 are
  // stripped just like the tab and the newline. Inside the trimmed text it is exact, so "plan"
  // does not match "Plan".
  const std::vector<Case> cases = {
      {R"({"title":"Plan","titleApplied":false})", "Plan", false},
      {R"({"title":"Other","titleApplied":true})", "Plan", true},
      {R"({"title":"  Plan\n"})", "\tPlan", true},
      {R"({"title":"\u00a0Plan\u3000","titleApplied":null})", "Plan", true},
      {R"({"title":"Plan B"})", "Plan", false},
      {R"({"title":"plan"})", "Plan", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(title_applied(read_ok<Patched>(c.body), c.requested), c.applied) << c.body;
  // The title is required even when titleApplied alone would decide the outcome.
  EXPECT_EQ(read_failure<Patched>(R"({"titleApplied":true})"), "missing field `title` at line 1 column 21");
}

TEST(CloudSessionAnswers, AnActorSessionPageEndsOnAnEmptyCursor) {
  using list_actor_session_ids::ListItem;
  using list_actor_session_ids::next_cursor;
  using list_actor_session_ids::Page;

  // "yesterday" is accepted because lastMessageAt is kept as plain text and is not parsed as a
  // time, unlike a session's createdAt.
  auto page = read_ok<Page>(
      R"({"items":[{"id":"s1","lastMessageAt":"yesterday"},{"id":"s2","lastMessageAt":null}],"nextCursor":"c"})");
  EXPECT_EQ(page.items, (std::vector<ListItem>{{.id = "s1", .last_message_at = "yesterday"},
                                               {.id = "s2", .last_message_at = std::nullopt}}));
  EXPECT_EQ(next_cursor(page), "c");
  // An empty cursor is turned into no cursor, the same result as a missing one. A loop that pages
  // until next_cursor yields nothing would otherwise ask again with an empty cursor.
  EXPECT_EQ(next_cursor(read_ok<Page>(R"({"items":[],"nextCursor":""})")), std::nullopt);
  EXPECT_EQ(next_cursor(read_ok<Page>(R"({"items":[]})")), std::nullopt);
  EXPECT_EQ(read_failure<Page>(R"({"nextCursor":"c"})"), "missing field `items` at line 1 column 18");
  // Column 31 is the brace that closes the item, the first point at which the reader can know that
  // no id is coming.
  EXPECT_EQ(read_failure<Page>(R"({"items":[{"lastMessageAt":"x"}]})"),
            "missing field `id` at line 1 column 31");
}

TEST(CloudSessionAnswers, ASessionDefaultsItsTitleAndMode) {
  using fetch_session_with_participants::CloudSession;
  // A missing title or mode becomes an empty text, whereas the other optional members stay unset.
  // The "binding" in this body is not a member of the record and is passed over.
  EXPECT_EQ(read_ok<CloudSession>(R"({"id":"s1","teamId":"t1","binding":"b"})"),
            (CloudSession{.id = "s1",
                          .team_id = "t1",
                          .title = "",
                          .mode = "",
                          .idea_id = std::nullopt,
                          .parent_session_id = std::nullopt,
                          .thread_root_message_id = std::nullopt,
                          .created_at = std::nullopt}));

  // With the optional members present, the values come through under their camelCase keys.
  const auto full = read_ok<CloudSession>(
      R"({"id":"s1","teamId":"t1","title":"T","mode":"chat","ideaId":"i","parentSessionId":"p",)"
      R"("threadRootMessageId":"m","createdAt":"2024-05-01T11:30:00+02:00"})");
  EXPECT_EQ(full.title, "T");
  EXPECT_EQ(full.mode, "chat");
  EXPECT_EQ(full.idea_id, "i");
  EXPECT_EQ(full.parent_session_id, "p");
  EXPECT_EQ(full.thread_root_message_id, "m");
  ASSERT_TRUE(full.created_at);
  // The time is stored in UTC: 11:30 at offset +02:00 is 09:30, hence 9h + 30min after midnight.
  EXPECT_EQ(full.created_at->time, std::chrono::sys_days{std::chrono::May / 1 / 2024} + 9h + 30min);
}

TEST(CloudSessionAnswers, RefusedSessions) {
  using fetch_session_with_participants::CloudSession;
  // Having a default does not make a member nullable: title and mode may be left out, but null is
  // refused. createdAt needs a full date and time, so a bare date runs out of input at its closing
  // quote, column 49, and epoch seconds are refused by kind.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":"s1"})", "missing field `teamId` at line 1 column 11"},
      {R"({"id":"s1","teamId":"t1","title":null})",
       "invalid type: null, expected a string at line 1 column 37"},
      {R"({"id":"s1","teamId":"t1","mode":null})",
       "invalid type: null, expected a string at line 1 column 36"},
      {R"({"id":"s1","teamId":"t1","createdAt":"2024-05-01"})",
       "premature end of input at line 1 column 49"},
      {R"({"id":"s1","teamId":"t1","createdAt":1714555800})",
       "invalid type: integer `1714555800`, expected an RFC 3339 date-time string at line 1 column 47"},
      {"true", "invalid type: boolean `true`, expected struct CloudSession at line 1 column 4"},
  };
  for (const auto& [body, message] : cases)
    EXPECT_EQ(read_failure<CloudSession>(body), message) << body;
}

TEST(CloudSessionAnswers, ParticipantsKeepTheCloudsOrder) {
  using fetch_session_with_participants::CloudParticipant;
  using fetch_session_with_participants::CloudParticipants;

  // An answer without items means no participants; an items member that is null is an error, as
  // the last check here shows.
  EXPECT_TRUE(read_ok<CloudParticipants>("{}").items.empty());
  // "b" comes before "a" on purpose, so that sorting by actor id would be noticed. The first
  // participant also carries an unknown "model", and the second has a null role, which reads as
  // unset.
  const auto answer = read_ok<CloudParticipants>(
      R"({"items":[{"actorId":"b","role":"agent","joinedAt":"2024-01-02T03:04:05.5Z","model":"m"},)"
      R"({"actorId":"a","role":null}]})");
  // The size check stops the test before items[0] and items[1] could be read out of range.
  ASSERT_EQ(answer.items.size(), 2u);
  EXPECT_EQ(answer.items[0].actor_id, "b");
  EXPECT_EQ(answer.items[0].role, "agent");
  ASSERT_TRUE(answer.items[0].joined_at);
  // Fractions of a second survive reading: 05.5 becomes 5s + 500ms.
  EXPECT_EQ(answer.items[0].joined_at->time,
            std::chrono::sys_days{std::chrono::January / 2 / 2024} + 3h + 4min + 5s + 500ms);
  EXPECT_EQ(answer.items[1],
            (CloudParticipant{.actor_id = "a", .role = std::nullopt, .joined_at = std::nullopt}));

  // One participant without an actorId fails the whole answer; the good one before it is not
  // returned by itself.
  EXPECT_EQ(read_failure<CloudParticipants>(R"({"items":[{"actorId":"a"},{"role":"member"}]})"),
            "missing field `actorId` at line 1 column 43");
  EXPECT_EQ(read_failure<CloudParticipants>(R"({"items":null})"),
            "invalid type: null, expected a sequence at line 1 column 13");
}

TEST(CloudSessionAnswers, ACronSessionNeedsItsId) {
  // The extra teamId is skipped; the session id is the one member this answer cannot do without,
  // as the empty object shows.
  EXPECT_EQ(read_ok<create_cron_session::Resp>(R"({"sessionId":"s5","teamId":"t"})").session_id, "s5");
  EXPECT_EQ(read_failure<create_cron_session::Resp>("{}"), "missing field `sessionId` at line 1 column 2");
}

}  // namespace
}  // namespace keshd::backend::cloud_api
