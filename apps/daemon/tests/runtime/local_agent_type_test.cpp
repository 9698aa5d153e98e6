// Every requested agent type runs as pi; only a request for another kind
// is worth a warning.

#include "runtime/local_agent_type.hpp"

#include <gtest/gtest.h>

#include "fakes/log_capture.hpp"

namespace keshd::runtime {
namespace {

using kesh::AgentType;

TEST(LocalAgentType, AlwaysPiWarningOnlyForOtherKinds) {
  struct Case {
    AgentType requested;
    const char* warning;  // the logged `requested` field, or nullptr for none
  };
  const Case cases[] = {
      {AgentType::AGENT_TYPE_UNKNOWN, nullptr},
      {AgentType::AGENT_TYPE_PI, nullptr},
      {AgentType::AGENT_TYPE_CLAUDE_CODE, "ClaudeCode"},
      {AgentType::AGENT_TYPE_OPENCODE, "Opencode"},
      {AgentType::AGENT_TYPE_CODEX, "Codex"},
      {AgentType::AGENT_TYPE_CURSOR, "Cursor"},
      {static_cast<AgentType>(9), "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.requested));
    keshd::testing::LogCapture logs;
    EXPECT_EQ(resolve_local_agent_type(c.requested), AgentType::AGENT_TYPE_PI);
    if (c.warning == nullptr) {
      EXPECT_EQ(logs.text(), "");
    } else {
      ASSERT_EQ(logs.lines().size(), 1u) << logs.text();
      EXPECT_EQ(logs.lines()[0],
                std::string("warning requested a backend this daemon no longer runs; rerouting to "
                            "pi requested=") +
                    c.warning);
    }
  }
}

}  // namespace
}  // namespace keshd::runtime
