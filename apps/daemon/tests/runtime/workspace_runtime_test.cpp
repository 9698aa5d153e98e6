// A workspace's system prompt made ready for a started runtime: with the
// skill creation policy, through the instructions file for a Claude Code
// agent that keeps the managed block there, injected otherwise.

#include "runtime/workspace_runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/files.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"
#include "quorval/runtime_env/workspace_instructions.hpp"
#include "quorval/testing/temp_home.hpp"
#include "workspace/instructions.hpp"
#include "workspace/skill_creation_policy.hpp"

namespace keshd::runtime::workspace_runtime {
namespace {

namespace fs = std::filesystem;
using kesh::AgentType;
using workspace::skill_creation_policy::kSkillCreationPolicy;

class WorkspaceInstructions : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = home_.home() / "ws";
    fs::create_directories(workspace_);
  }
  void with_block() {
    ASSERT_TRUE(workspace::instructions::sync_quorval_claude_md(workspace_, "old prompt"));
    ASSERT_TRUE(workspace::instructions::claude_md_block_present_at(workspace_));
  }
  std::string instructions_file() const {
    return test_files::read_file(quorval::runtime_env::workspace_instructions::instructions_path(workspace_));
  }

  quorval::testing::TempHome home_;
  fs::path workspace_;
};

TEST_F(WorkspaceInstructions, WithoutAPromptThePolicyAloneIsInjected) {
  const auto prepared = prepare_workspace_system_instructions(workspace_, AgentType::AGENT_TYPE_PI);
  EXPECT_EQ(prepared.text, kSkillCreationPolicy);
  EXPECT_FALSE(prepared.in_file);
  EXPECT_TRUE(prepared.needs_injection());
}

TEST_F(WorkspaceInstructions, TheConfiguredPromptLeadsThePolicy) {
  test_files::write_file(quorval::runtime_env::storage_namespace::workspace_config_path_from_env(workspace_),
                         R"({"systemPrompt":"  Be brief.  "})");
  const auto prepared = prepare_workspace_system_instructions(workspace_, AgentType::AGENT_TYPE_PI);
  EXPECT_EQ(prepared.text, "Be brief.\n\n" + std::string(kSkillCreationPolicy));
  EXPECT_TRUE(prepared.needs_injection());
}

TEST_F(WorkspaceInstructions, APiAgentGetsItInjectedEvenWithTheBlockInTheFile) {
  with_block();
  const auto prepared = prepare_workspace_system_instructions(workspace_, AgentType::AGENT_TYPE_PI);
  EXPECT_FALSE(prepared.in_file);
  EXPECT_TRUE(prepared.needs_injection());
  EXPECT_NE(instructions_file().find("old prompt"), std::string::npos);
}

TEST_F(WorkspaceInstructions, AClaudeCodeAgentWithTheBlockGetsTheFileRewritten) {
  with_block();
  const auto prepared = prepare_workspace_system_instructions(workspace_, AgentType::AGENT_TYPE_CLAUDE_CODE);
  EXPECT_TRUE(prepared.in_file);
  EXPECT_FALSE(prepared.needs_injection());
  EXPECT_EQ(instructions_file().find("old prompt"), std::string::npos);
  EXPECT_NE(instructions_file().find("Quorval skill creation policy:"), std::string::npos);
}

TEST_F(WorkspaceInstructions, AClaudeCodeAgentWithoutTheBlockGetsItInjected) {
  const auto prepared = prepare_workspace_system_instructions(workspace_, AgentType::AGENT_TYPE_CLAUDE_CODE);
  EXPECT_FALSE(prepared.in_file);
  EXPECT_TRUE(prepared.needs_injection());
  EXPECT_FALSE(workspace::instructions::claude_md_block_present_at(workspace_));
}

}  // namespace
}  // namespace keshd::runtime::workspace_runtime
