#include "runtime/agent_trace/agent_trace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "runtime/pi_rpc/translate/builders.hpp"

namespace keshd::runtime::agent_trace {
namespace {

namespace translate = pi_rpc::translate;

// "<target> <level> <message with fields>"
constexpr const char* kWithTarget = "%n %l %v";

kesh::AcpEvent with(kesh::AcpEvent::Event arm) {
  kesh::AcpEvent event;
  event.event = std::move(arm);
  return event;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

TEST(AgentTracePreview, CutsAfter240CharactersMaskingFirst) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"short", "hello", "hello"},
      {"exactly 240", std::string(240, 'a'), std::string(240, 'a')},
      {"300 characters", std::string(300, 'a'), std::string(240, 'a') + "…"},
      {"characters, not bytes", repeat("中", 241), repeat("中", 240) + "…"},
      {"carriage returns go, line feeds stay, ends trimmed", "  word\r\nsecond  ", "word\nsecond"},
      {"Unicode white space is trimmed", "\u3000\u00a0text\u2003", "text"},
      {"nothing but blanks", " \r\n\t ", ""},
      {"invalid bytes are shown replaced", "a\xff", "a\uFFFD"},
      // Cut first, the tail of this token would be too short to be known as one.
      {"a secret across the cut", std::string(230, 'x') + " ghp_" + std::string(36, 'Z'),
       std::string(230, 'x') + " ***"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(preview(c.text), c.shown) << c.name;
}

TEST(AgentTraceLog, PromptsAndCancelsUnderTheAgentTraceTarget) {
  keshd::testing::LogCapture log(kWithTarget);
  log_runtime_prompt("rt-1", "pi:/s1.jsonl", "  deploy it\r\n", 2);
  log_runtime_cancel("rt-1", "pi:/s1.jsonl");
  log_prompt_begin("s1", std::string(300, 'p'), 0);
  log_prompt_end("s1", "pi prompt failed: host gone", 0);
  log_cancel("s1", true, "");
  log_cancel("s1", false, "pi abort failed");
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "agent_trace info runtime send_prompt agent_id=rt-1 acp_session_id=pi:/s1.jsonl attachment_count=2 "
          "prompt=\"deploy it\"",
          "agent_trace info runtime cancel agent_id=rt-1 acp_session_id=pi:/s1.jsonl",
          "agent_trace info agent prompt begin session_id=s1 attachment_count=0 prompt=" +
              std::string(240, 'p') + "…",
          "agent_trace error agent prompt end session_id=s1 elapsed_ms=0 error=\"pi prompt failed: host "
          "gone\"",
          "agent_trace info agent cancel session_id=s1",
          "agent_trace warning agent cancel failed session_id=s1 error=\"pi abort failed\"",
      }));
}

TEST(AgentTraceLog, OneLinePerEventKind) {
  struct Case {
    kesh::AcpEvent event;
    std::string line;
  };
  const std::vector<Case> cases = {
      {with(kesh::AcpEvent::Thinking{{.text = " let me see\r\n"}}),
       "agent_trace info agent thinking session_id=s1 text=\"let me see\""},
      {with(kesh::AcpEvent::Output{{.text = "  word\r\nsecond  ", .is_complete = true}}),
       "agent_trace info agent output session_id=s1 complete=true text=\"word\\nsecond\""},
      {with(kesh::AcpEvent::ToolUse{{.tool_id = "c1", .tool_name = "bash", .description = "list files"}}),
       "agent_trace info agent tool use session_id=s1 tool_id=c1 tool_name=bash description=\"list files\""},
      {with(kesh::AcpEvent::ToolResult{{.tool_id = "c1", .success = false, .summary = "exit 1"}}),
       "agent_trace info agent tool result session_id=s1 tool_id=c1 success=false summary=\"exit 1\""},
      {translate::error_event("model provider error", ""),
       "agent_trace error agent error event session_id=s1 message=\"model provider error\" details=\"\""},
      {with(kesh::AcpEvent::PermissionRequest{
           {.request_id = "ui-1", .tool_name = "confirm", .description = "ok?"}}),
       "agent_trace info agent permission request session_id=s1 request_id=ui-1 tool_name=confirm "
       "description=ok?"},
      {translate::turn_idle_event(),
       "agent_trace info agent status change session_id=s1 old_status=2 new_status=3"},
      {with(kesh::AcpEvent::PlanUpdate{{.entries = {{}, {}}}}),
       "agent_trace info agent plan update session_id=s1 entries=2"},
      {translate::session_title_event("title"), "agent_trace debug agent event other session_id=s1"},
      {with(kesh::AcpEvent::AvailableCommands{}), "agent_trace debug agent event other session_id=s1"},
      {kesh::AcpEvent{}, "agent_trace debug agent event other session_id=s1"},
  };
  for (const Case& c : cases) {
    keshd::testing::LogCapture log(kWithTarget);
    log_acp_event("s1", c.event);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
}

// Prompts and agent texts may carry a credential someone pasted.
TEST(AgentTraceLog, SecretsNeverReachTheLog) {
  const std::string key = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789";
  keshd::testing::LogCapture log;
  log_runtime_prompt("rt-1", "pi:/s1.jsonl", "deploy with api_key=hunter2hunter2 and " + key, 1);
  log_prompt_begin("s1", "use " + key, 0);
  log_acp_event("s1", with(kesh::AcpEvent::Thinking{{.text = "the key is " + key}}));
  log_acp_event("s1", with(kesh::AcpEvent::Output{{.text = key}}));
  log_acp_event(
      "s1", with(kesh::AcpEvent::ToolUse{{.tool_id = "c1", .description = "curl -H 'Bearer " + key + "'"}}));
  log_acp_event("s1", with(kesh::AcpEvent::ToolResult{{.tool_id = "c1", .summary = key}}));
  log_acp_event("s1", translate::error_event("model provider error", "bad key " + key));
  log_acp_event("s1", with(kesh::AcpEvent::PermissionRequest{{.request_id = "r", .description = key}}));
  EXPECT_EQ(log.lines().size(), 8u) << log.text();
  EXPECT_EQ(log.count("sk-ant"), 0) << log.text();
  EXPECT_EQ(log.count("hunter2"), 0) << log.text();
  EXPECT_EQ(log.count("***"), 8) << log.text();
}

TEST(AgentTraceLog, FilteredToWarningsOnlyTheFailuresRemain) {
  keshd::testing::LogCapture log;
  log.set_level(spdlog::level::warn);
  log_runtime_prompt("rt-1", "pi:/s1.jsonl", "p", 0);
  log_runtime_cancel("rt-1", "pi:/s1.jsonl");
  log_prompt_begin("s1", "p", 0);
  log_prompt_end("s1", "failed", 0);
  log_cancel("s1", true, "");
  log_cancel("s1", false, "refused");
  log_acp_event("s1", with(kesh::AcpEvent::ToolResult{{.tool_id = "c1", .success = false}}));
  log_acp_event("s1", translate::error_event("model provider error", ""));
  log_acp_event("s1", kesh::AcpEvent{});
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "error agent prompt end session_id=s1 elapsed_ms=0 error=failed",
                "warning agent cancel failed session_id=s1 error=refused",
                "error agent error event session_id=s1 message=\"model provider error\" details=\"\"",
            }));
}

}  // namespace
}  // namespace keshd::runtime::agent_trace
