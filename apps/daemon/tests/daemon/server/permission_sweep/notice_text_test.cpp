/*
 * Pins the exact wording of the permission and question notices and the metadata attached to a
 * timed-out question, using hand-built requests with a fixed id.
 */
#include "daemon/server/permission_sweep/notice_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keshd::daemon::server::permission_sweep {
namespace {

kesh::AcpPermissionRequest request(std::string tool, std::string description) {
  kesh::AcpPermissionRequest out;
  out.request_id = "r1";
  out.tool_name = std::move(tool);
  out.description = std::move(description);
  return out;
}

// The count is in pieces, not bytes, so 200 copies of a three-byte UTF-8 character make 600 bytes.
std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += piece;
  return out;
}

TEST(PermissionNoticeText, DescribesTheRequest) {
  struct Case {
    const char* name;
    std::string tool;
    std::string description;
    std::string what;
  };
  // Blank parts are trimmed away, and the brackets appear when both parts are left. The 160 limit
  // counts characters, so the cut Chinese text keeps 480 bytes, while a text of exactly 160 stays
  // whole.
  const Case cases[] = {
      {"name and description", " bash ", " rm -rf build\n", "bash（rm -rf build）"},
      {"name only", "bash", "  ", "bash"},
      {"description only", "", "edit main.cpp", "edit main.cpp"},
      {"neither", " ", "\t", "一个工具调用"},
      {"long description cut to 160 characters", "edit", repeat("改", 200),
       "edit（" + repeat("改", 160) + "）"},
      {"exactly 160 characters kept", "", repeat("x", 160), repeat("x", 160)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(what(request(c.tool, c.description)), c.what);
  }
}

TEST(PermissionNoticeText, NoticesSayThirtyMinutesAndTwoHours) {
  const auto bash = request("bash", "ls");
  EXPECT_EQ(waiting_notice(bash),
            "agent 在等你批准：bash（ls）。打开这个会话批准或拒绝，也可以把会话切到完全访问。30 "
            "分钟内没人处理会自动拒绝。");
  EXPECT_EQ(timeout_notice(bash), "等了 30 分钟没人处理，已自动拒绝：bash（ls）。需要的话重新发一次指令。");
  EXPECT_EQ(question_timeout_notice(),
            "agent 的提问等了 2 小时没人回答，已自动跳过。需要的话直接在会话里回复。");
}

TEST(PermissionNoticeText, QuestionMetadataKeepsItsKeyOrder) {
  // The id holds a quote, which must come out escaped, and comparing the whole text fixes source
  // ahead of question.
  EXPECT_EQ(question_timeout_metadata("q\"1"),
            R"({"source":"daemon","question":{"requestId":"q\"1","state":"timed_out"}})");
}

}  // namespace
}  // namespace keshd::daemon::server::permission_sweep
