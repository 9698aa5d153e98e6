// Chat-gateway session rows read from the cloud's JSON, and the thread fork
// origin of a session row.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/records/sessions.hpp"
#include "quorval/records/json.hpp"

namespace keshd::backend::records {
namespace {

using quorval::records::from_json;

// Each case compares the whole row, so a key that is left out must land on its default: no agent
// session, an empty title and false. Objects are matched by key name in whatever order they come,
// while the array form is matched by position and may stop early. `["s-1"]` therefore gives the
// same row as `{"sessionId":"s-1"}`.
TEST(GatewaySessionRow, Readings) {
  struct Case {
    std::string name;
    std::string text;
    GatewaySessionRow row;
  };
  const std::vector<Case> cases = {
      {"only sessionId", R"({"sessionId":"s-1"})", {"s-1", std::nullopt, "", false}},
      {"all keys, null agent session, unknown nested key",
       R"({"sessionId":"s-1","acpSessionId":null,"title":"Plans","isCurrent":true,"extra":{"a":[1,{"b":2}]}})",
       {"s-1", std::nullopt, "Plans", true}},
      {"attached",
       R"({"isCurrent":false,"acpSessionId":"acp-9","sessionId":"s-2"})",
       {"s-2", "acp-9", "", false}},
      {"positional, one element", R"(["s-1"])", {"s-1", std::nullopt, "", false}},
      {"positional, all four", R"(["s-1","acp-1","T",true])", {"s-1", "acp-1", "T", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = from_json<GatewaySessionRow>(c.text);
    // ASSERT leaves the whole test at the first refused text, since reading `*row` below needs a
    // value.
    ASSERT_TRUE(row) << row.error().to_string();
    EXPECT_EQ(*row, c.row);
  }
}

// Messages are compared in full, with the column where reading stopped. In the null title case the
// value fills columns 26 to 29, so the error points at its last letter; a missing field is noticed
// only at the closing brace. Null is refused for the title although `acpSessionId` takes it,
// because only the latter is optional. The array form needs at least the id, and a fifth element
// is reported where it stands, at column 21.
TEST(GatewaySessionRow, Refusals) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no sessionId", R"({"title":"x"})", "missing field `sessionId` at line 1 column 13"},
      {"null title", R"({"sessionId":"s","title":null})",
       "invalid type: null, expected a string at line 1 column 29"},
      {"null isCurrent", R"({"sessionId":"s","isCurrent":null})",
       "invalid type: null, expected a boolean at line 1 column 33"},
      {"null sessionId", R"({"sessionId":null})",
       "invalid type: null, expected a string at line 1 column 17"},
      {"sessionId twice", R"({"sessionId":"a","sessionId":"b"})",
       "duplicate field `sessionId` at line 1 column 28"},
      {"empty array", "[]",
       "invalid length 0, expected struct GatewaySessionRow with 4 elements at line 1 column 2"},
      {"five elements", R"(["s",null,"t",false,1])", "trailing characters at line 1 column 21"},
      {"a string", R"("s")",
       "invalid type: string \"s\", expected struct GatewaySessionRow at line 1 column 3"},
      {"malformed", R"({"sessionId":"s",})", "trailing comma at line 1 column 18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = from_json<GatewaySessionRow>(c.text);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().to_string(), c.message);
  }
}

TEST(GatewaySessionRow, OneBadElementFailsTheList) {
  auto rows = from_json<std::vector<GatewaySessionRow>>(R"([{"sessionId":"a"},{"title":"b"}])");
  ASSERT_FALSE(rows);
  // `message` holds the bare text, without the line and column that `to_string()` adds.
  EXPECT_EQ(rows.error().message, "missing field `sessionId`");
}

// A fork needs two ids that are both present and non-empty, and the test for empty is literal: a
// single space is not trimmed and counts as an id.
TEST(ThreadForkFrom, NeedsBothIdsPresentAndNotEmpty) {
  struct Case {
    std::string name;
    std::optional<std::string> parent;
    std::optional<std::string> root;
    std::optional<ThreadFork> fork;
  };
  const std::vector<Case> cases = {
      {"both", "p-1", "m-1", ThreadFork{"p-1", "m-1"}},
      {"a parent of one space still counts", " ", "m-1", ThreadFork{" ", "m-1"}},
      {"no root", "p-1", std::nullopt, std::nullopt},
      {"empty root", "p-1", "", std::nullopt},
      {"no parent", std::nullopt, "m-1", std::nullopt},
      {"empty parent", "", "m-1", std::nullopt},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendSessionRow row;
    row.session_id = "s-1";
    row.parent_session_id = c.parent;
    row.thread_root_message_id = c.root;
    // The copy is taken after the ids are set, so the last check shows that working out the fork
    // leaves the row as it was.
    const BackendSessionRow before = row;
    EXPECT_EQ(thread_fork_from(row), c.fork);
    EXPECT_EQ(row, before);
  }
}

}  // namespace
}  // namespace keshd::backend::records
