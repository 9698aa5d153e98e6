// The reading rules every answer record shares, shown on the workspace page
// and the bootstrap answer: the Json variant carries the reader's message
// with the place where reading stopped.

#include "backend/cloud_api/answers/read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/cloud_api/answers/bootstrap.hpp"
#include "backend/cloud_api/answers/workspaces.hpp"
#include "read_support.hpp"

namespace keshd::backend::cloud_api {
namespace {

using testing::read_failure;
using testing::read_ok;
using Page = list_workspaces_page::Page;

// One refused body and the exact message expected for it; name labels the case when an expectation
// fails.
struct Refusal {
  std::string name;
  std::string body;
  std::string message;
};

// The column is where the reader noticed the fault, not where the faulty value begins. In the
// two-object body the first object fills columns 1 to 12 and a space follows, so the second brace
// is reported at 14. A missing member shows only at the closing brace, a repeated one at the end
// of its second key, before its value is read.
TEST(CloudAnswerReading, RefusalsAreJsonErrorsWithTheReadersMessage) {
  const std::vector<Refusal> cases = {
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"not JSON", "items", "expected value at line 1 column 1"},
      {"a second value after the first", R"({"items":[]} {"items":[]})",
       "trailing characters at line 1 column 14"},
      {"not an object", R"("page")",
       "invalid type: string \"page\", expected struct Page at line 1 column 6"},
      {"required member missing", R"({"nextCursor":"c"})", "missing field `items` at line 1 column 18"},
      {"required member null", R"({"items":null})",
       "invalid type: null, expected a sequence at line 1 column 13"},
      {"member given twice", R"({"items":[],"items":[]})", "duplicate field `items` at line 1 column 19"},
      {"element of the wrong kind", R"({"items":[7]})",
       "invalid type: integer `7`, expected struct Item at line 1 column 11"},
      {"one bad element fails the list", R"({"items":[{"id":"a","teamId":"t"},{"id":"b"}]})",
       "missing field `teamId` at line 1 column 44"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_failure<Page>(c.body), c.message) << c.name;
}

TEST(CloudAnswerReading, UnknownMembersAreSkippedWhateverTheyHold) {
  // The item holds an "items" text of its own, which must not be taken for the page's list, and
  // "meta" comes twice: the duplicate rule does not reach members the record does not know.
  const Page page = read_ok<Page>(
      R"({"total":3,"items":[{"id":"w","extra":{"deep":[1,{"x":null}]},"teamId":"t","items":"not ours"}],)"
      R"("meta":[true,false],"meta":"again"})");
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].id, "w");
  EXPECT_EQ(page.items[0].team_id, "t");
  EXPECT_FALSE(page.next_cursor);
}

TEST(CloudAnswerReading, ARecordMayComeAsAnArrayOfItsValues) {
  // Values are matched by position: the page takes items, then next_cursor, and the item takes id,
  // team_id, path, slug, archived, agent_id. Reordering a record's fields would therefore change
  // what such an array means.
  const Page page = read_ok<Page>(R"([[["w","t","/p",null,true,"a"]],"next"])");
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(
      page.items[0],
      (list_workspaces_page::Item{
          .id = "w", .team_id = "t", .path = "/p", .slug = std::nullopt, .archived = true, .agent_id = "a"}));
  EXPECT_EQ(page.next_cursor, "next");
  EXPECT_EQ(read_failure<Page>("[]"),
            "invalid length 0, expected struct Page with 2 elements at line 1 column 2");
}

TEST(CloudAnswerReading, CredentialAnswersNameAWrongValueByItsKindOnly) {
  // Both readers get the same body, so their messages can differ only in whether the number sent
  // as password is quoted. The kind and column 43 stay in both.
  const std::string body = R"({"mqtt":{"url":"mqtts://b","password":12345}})";
  auto plain = read_answer<BootstrapResponse>(body);
  ASSERT_FALSE(plain);
  EXPECT_EQ(testing::json_message(plain.error()),
            "invalid type: integer `12345`, expected a string at line 1 column 43");

  auto concealed = read_credential_answer<BootstrapResponse>(body);
  ASSERT_FALSE(concealed);
  EXPECT_EQ(testing::json_message(concealed.error()),
            "invalid type: integer, expected a string at line 1 column 43");
}

}  // namespace
}  // namespace keshd::backend::cloud_api
