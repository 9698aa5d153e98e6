/*
 * Checks the small functions that turn names, messages, stored bindings and message metadata into
 * the values a runtime start needs. Most of them answer with an optional, so the tables pair each
 * input with a value or with nullopt for "not given". The binding tests write a real runtimes.toml
 * and load it, because the order of the entries in the file decides which fork parent is found.
 * Numbers in those entries are agent types: 4 is matched by AGENT_TYPE_PI and 1 by
 * AGENT_TYPE_CLAUDE_CODE.
 */
#include "daemon/server/runtime_lifecycle/resolution.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "daemon/server/runtime_lifecycle/start_error.hpp"
#include "core/error.hpp"
#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon::server::runtime_lifecycle {
namespace {

namespace fs = std::filesystem;
using kesh::AgentType;

// All three fields are strings, so a swapped argument would still compile. Comparing with a
// literal in field order catches that.
TEST(StartRuntimeError, KeepsCodeMessageAndPhaseInOrder) {
  const std::string formatted = "start_runtime failed: boom";
  EXPECT_EQ(StartRuntimeError::make(code::kSpawnFailed, formatted, phase::kSpawningProcess),
            (StartRuntimeError{"SPAWN_FAILED", "start_runtime failed: boom", "spawning_process"}));
  EXPECT_EQ(StartRuntimeError::make(code::kParentRuntimeNeverAttached,
                                    "parent session has no backend binding to fork from", phase::kThreadFork)
                .phase,
            "thread_fork");
}

// White space is removed only at the ends, Unicode spaces included, and the rest must match
// exactly. "Pi" fails on its case and "claude code" on its inner space, although the forms with a
// hyphen and an underscore are known.
TEST(AgentTypeFromName, MapsTrimmedNamesExactly) {
  const std::vector<std::pair<std::string, std::optional<AgentType>>> cases{
      {"claude", AgentType::AGENT_TYPE_CLAUDE_CODE},
      {"claude-code", AgentType::AGENT_TYPE_CLAUDE_CODE},
      {"claude_code", AgentType::AGENT_TYPE_CLAUDE_CODE},
      {"opencode", AgentType::AGENT_TYPE_OPENCODE},
      {"codex", AgentType::AGENT_TYPE_CODEX},
      {"cursor", AgentType::AGENT_TYPE_CURSOR},
      {"  pi\t\n", AgentType::AGENT_TYPE_PI},
      {"\u3000pi\u00a0", AgentType::AGENT_TYPE_PI},  // Unicode white space
      {"Pi", std::nullopt},
      {"PI", std::nullopt},
      {"claude code", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(agent_type_from_name(name), expected) << "name: [" << name << "]";
}

// Narrower than the mapping above: names such as "codex" have an agent type but are not listed as
// supported.
TEST(SupportedAgentTypeNames, IsOnlyPi) {
  EXPECT_EQ(supported_agent_type_names(), std::vector<std::string>{"pi"});
}

// A message and a start request must treat the same text alike, so each row goes through both
// functions. Blank text means no override, not a model with an empty name.
TEST(ModelOverrides, AreTrimmedAndBlankIsAbsent) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"", std::nullopt}, {" \t ", std::nullopt}, {"  anthropic/claude  ", "anthropic/claude"}, {"m", "m"}};
  for (const auto& [model, expected] : cases) {
    ::quorval::Message message;
    message.model = model;
    ::quorval::RuntimeStartRequest request;
    request.model_id = model;
    EXPECT_EQ(session_message_model_override(message), expected) << model;
    EXPECT_EQ(runtime_start_initial_model_override(request), expected) << model;
  }
}

// Bindings read back from a real runtimes.toml, in the file's order.
class StoredBindings : public ::testing::Test {
 protected:
  // A failed load is reported by EXPECT and then gives an empty store, so the caller's own checks
  // still run.
  SessionStore load(const std::string& toml) {
    test_files::write_file(path_, toml);
    auto store = SessionStore::load(path_);
    EXPECT_TRUE(store.has_value());
    return store ? std::move(*store) : SessionStore{};
  }
  // Makes one TOML table and ends it with a blank line, so several can be joined with +. The
  // values are inserted without escaping and must not contain quotes or backslashes.
  static std::string binding(const std::string& session, const std::string& workspace, int type,
                             const std::string& acp) {
    return "[[bindings]]\ncloud_session_id = \"" + session + "\"\nworkspace_id = \"" + workspace +
           "\"\nagent_type = " + std::to_string(type) + "\nacp_session_id = \"" + acp + "\"\n\n";
  }

  quorval::testing::TempHome home_;
  fs::path path_ = home_.home() / "state" / "runtimes.toml";
};

// Session, workspace and agent type must all match, and case counts, so "S1" finds nothing. The id
// comes back with its spaces, " acp-1 ", and an empty one counts as no backend session.
TEST_F(StoredBindings, BackendSessionIdNeedsTheExactKeyAndANonEmptyId) {
  const SessionStore store =
      load(binding("s1", "w1", 4, " acp-1 ") + binding("s1", "w2", 4, "") + binding("s2", "w1", 1, "acp-c"));
  EXPECT_EQ(resolve_backend_session_id(store, "s1", "w1", AgentType::AGENT_TYPE_PI), " acp-1 ");
  EXPECT_EQ(resolve_backend_session_id(store, "s1", "w2", AgentType::AGENT_TYPE_PI), std::nullopt);
  EXPECT_EQ(resolve_backend_session_id(store, "s1", "w1", AgentType::AGENT_TYPE_CLAUDE_CODE), std::nullopt);
  EXPECT_EQ(resolve_backend_session_id(store, "s2", "w1", AgentType::AGENT_TYPE_CLAUDE_CODE), "acp-c");
  EXPECT_EQ(resolve_backend_session_id(store, "S1", "w1", AgentType::AGENT_TYPE_PI), std::nullopt);
}

// The exact entry for "w1" wins although its backend id is empty and "w2" has a usable one. The
// caller therefore still has to check the id of the binding it gets.
TEST_F(StoredBindings, ForkParentPrefersTheExactBindingEvenWithoutABackendSession) {
  const SessionStore store = load(binding("p", "w1", 4, "") + binding("p", "w2", 4, "acp-2"));
  auto exact = resolve_parent_binding_for_fork(store, "p", "w1", AgentType::AGENT_TYPE_PI);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->workspace_id, "w1");
  EXPECT_EQ(exact->acp_session_id, "");
}

// Without an exact match the search takes the last entry for the parent and agent type whose
// backend id is not blank. Here "w3" is blank, "w4" has another type and "w5" another session, so
// of "w1" and "w2" the later one is found.
TEST_F(StoredBindings, ForkParentFallsBackToTheLastUsableBindingOfTheAgentType) {
  const SessionStore store =
      load(binding("p", "w1", 4, "acp-1") + binding("p", "w2", 4, "acp-2") + binding("p", "w3", 4, "   ") +
           binding("p", "w4", 1, "acp-claude") + binding("other", "w5", 4, "acp-other"));
  // An empty workspace id, and a workspace without a binding: the later usable one wins.
  for (const char* workspace : {"", "w9"}) {
    auto found = resolve_parent_binding_for_fork(store, "p", workspace, AgentType::AGENT_TYPE_PI);
    ASSERT_TRUE(found) << workspace;
    EXPECT_EQ(found->workspace_id, "w2") << workspace;
  }
  EXPECT_EQ(
      resolve_parent_binding_for_fork(store, "p", "", AgentType::AGENT_TYPE_CLAUDE_CODE)->acp_session_id,
      "acp-claude");
  // There is no fallback to a different agent type or a different session; the result is then
  // empty.
  EXPECT_EQ(resolve_parent_binding_for_fork(store, "p", "", AgentType::AGENT_TYPE_CODEX), std::nullopt);
  EXPECT_EQ(resolve_parent_binding_for_fork(store, "nobody", "", AgentType::AGENT_TYPE_PI), std::nullopt);
}

// Each level of the path must be an object and the leaf a string that is not empty. A wrong type
// at some level, an array at the top, broken JSON and empty text all give nullopt without
// throwing. A string that passes keeps its spaces.
TEST(PiLeafFromMetadata, ReadsOnlyANonEmptyStringAtTheForkPoint) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {R"({"backend_session":{"fork_point":{"pi_leaf_id":" leaf-1 "}}})", " leaf-1 "},
      {R"({"backend_session":{"fork_point":{"pi_leaf_id":""}}})", std::nullopt},
      {R"({"backend_session":{"fork_point":{"pi_leaf_id":42}}})", std::nullopt},
      {R"({"backend_session":{"fork_point":{}}})", std::nullopt},
      {R"({"backend_session":{"fork_point":"leaf"}})", std::nullopt},
      {R"({"backend_session":["fork_point"]})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [metadata, expected] : cases)
    EXPECT_EQ(parse_pi_leaf_from_metadata(metadata), expected) << metadata;
}

}  // namespace
}  // namespace keshd::daemon::server::runtime_lifecycle
