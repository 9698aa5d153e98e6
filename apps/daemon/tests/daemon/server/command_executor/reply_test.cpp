#include "daemon/server/command_executor/reply.hpp"

#include <gtest/gtest.h>

#include <string>

#include "daemon/server/skills_manage/skills_manage.hpp"

namespace keshd::daemon::server::command_executor {
namespace {

using quorval::records::JsonValue;

// A reply carrying bytes that are not UTF-8 (a path from the disk, a cloud
// text) is still one JSON line: the bad bytes become U+FFFD instead of
// failing the loop's step.
TEST(CommandReply, TextsThatAreNotUtf8AreReplacedNotThrown) {
  const std::string bad = "path is not a directory: /w/\xff\xfe";
  const std::string replaced = "path is not a directory: /w/\xEF\xBF\xBD\xEF\xBF\xBD";
  EXPECT_EQ(error_reply(bad), R"({"ok":false,"error":")" + replaced + R"("})");
  EXPECT_EQ(ok_reply(JsonValue(bad)), R"({"ok":true,"result":")" + replaced + R"("})");
  EXPECT_EQ(skills_manage::sock_error(skills_manage::ManagedSkillErrorCode{}, bad).find("\xff"),
            std::string::npos);
}

}  // namespace
}  // namespace keshd::daemon::server::command_executor
