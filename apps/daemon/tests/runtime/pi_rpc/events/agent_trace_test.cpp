#include "runtime/pi_rpc/events/agent_trace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "runtime/pi_rpc/translate/builders.hpp"

namespace keshd::runtime::pi_rpc::events {
namespace {

constexpr const char* kSecret = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789";

kesh::AcpEvent with(kesh::AcpEvent::Event arm) {
  kesh::AcpEvent event;
  event.event = std::move(arm);
  return event;
}

TEST(AgentTrace, EventLinesByKindTable) {
  struct Case {
    kesh::AcpEvent event;
    const char* line;
  };
  const std::string secret(kSecret);
  const Case cases[] = {
      {with(kesh::AcpEvent::Thinking{{.text = "think " + secret}}),
       "debug agent thinking session_id=s1 chars=55"},
      {with(kesh::AcpEvent::Output{{.text = "héllo", .is_complete = true}}),
       "debug agent output session_id=s1 complete=true chars=5"},
      {with(kesh::AcpEvent::ToolUse{{.tool_id = "c1", .tool_name = "bash", .description = secret}}),
       "debug agent tool use session_id=s1 tool_id=c1 tool_name=bash"},
      {with(kesh::AcpEvent::ToolResult{{.tool_id = "c1", .success = false, .summary = secret}}),
       "debug agent tool result session_id=s1 tool_id=c1 success=false"},
      {translate::error_event("model provider error", secret),
       "debug agent error event session_id=s1 message=\"model provider error\" details_chars=49"},
      {with(kesh::AcpEvent::PermissionRequest{{.request_id = "ui-1", .tool_name = "confirm"}}),
       "debug agent permission request session_id=s1 request_id=ui-1 tool_name=confirm"},
      {translate::turn_idle_event(), "debug agent status change session_id=s1 old_status=2 new_status=3"},
      {with(kesh::AcpEvent::PlanUpdate{{.entries = {{}, {}}}}),
       "debug agent plan update session_id=s1 entries=2"},
      {translate::session_title_event(secret), "debug agent event other session_id=s1"},
      {kesh::AcpEvent{}, "debug agent event other session_id=s1"},
  };
  for (const Case& c : cases) {
    keshd::testing::LogCapture log;
    log_acp_event("s1", c.event);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
}

// Prompts and replies may carry a credential someone pasted: none of their
// text reaches the log.
TEST(AgentTrace, NoPromptOrReplyTextIsLogged) {
  keshd::testing::LogCapture log;
  log_prompt_begin("s1", std::string("use ") + kSecret, 2);
  log_prompt_end("s1", "pi prompt failed", 0);
  log_cancel("s1", true, "");
  log_cancel("s1", false, "pi abort failed");
  log_acp_event("s1", with(kesh::AcpEvent::Output{{.text = kSecret}}));
  EXPECT_EQ(log.count("sk-ant"), 0) << log.text();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "debug agent prompt begin session_id=s1 attachment_count=2 prompt_chars=53",
                             "debug agent prompt end session_id=s1 elapsed_ms=0 error=\"pi prompt failed\"",
                             "debug agent cancel session_id=s1",
                             "debug agent cancel failed session_id=s1 error=\"pi abort failed\"",
                             "debug agent output session_id=s1 complete=false chars=49",
                         }));
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::events
