// The agent extension keshd carries, run inside the real coding agent: the
// pinned Node.js and agent package, the agent's single-session JSON-lines
// mode, a loopback model server that scripts the model's answers and tool
// calls, and a loopback stand-in for the daemon's runtime-context routes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "assets/embedded.hpp"
#include "fakes/files.hpp"
#include "fakes/pi_toolchain.hpp"
#include "pi_rpc/rpc_driver.hpp"
#include "quorval/testing/fake_http_server.hpp"
#include "quorval/testing/fake_model_server.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::testing {
namespace {

namespace fs = std::filesystem;
using quorval::testing::CannedResponse;
using quorval::testing::FakeHttpServer;
using quorval::testing::FakeModelServer;
using quorval::testing::ModelReply;
using quorval::testing::ModelToolCall;
using quorval::testing::RecordedRequest;

constexpr const char* kRuntimeToken = "rtctx_0123456789abcdef0123456789abcdef";
constexpr const char* kGeneration = "pi-6f1c2a64-3d0e-4c59-9a57-0c1b8e6f2d11";
constexpr const char* kTeamKey = "team-key-7Qm2vX9pL4";
constexpr const char* kGatewayToken = "gateway-token-Zr81kq";
constexpr const char* kTeamSecret = "team-secret-Hw3n5";
constexpr const char* kKnowledgeStart = "Team knowledge is a Markdown vault whose main body is a Wiki";

// A small MCP server over standard input and output: `show_env` answers
// with its whole environment, `get_session_deeplink` with its arguments,
// `quit_after_reply` answers and then ends the server.
// DEMO_PREFIX (from the server's configured environment) prefixes the tool
// names, so two copies of it offer different tools.
constexpr const char* kMcpServerScript = R"JS(
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const prefix = process.env.DEMO_PREFIX ?? "";
const server = new Server({ name: "demo", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [
    { name: `${prefix}show_env`, description: "Shows the environment", inputSchema: { type: "object", properties: {} } },
    { name: `${prefix}get_session_deeplink`, description: "Echoes its arguments",
      inputSchema: { type: "object", properties: { session_id: { type: "string" } } } },
    { name: `${prefix}quit_after_reply`, description: "Answers, then ends the server",
      inputSchema: { type: "object", properties: {} } },
  ],
}));
server.setRequestHandler(CallToolRequestSchema, async (request) => {
  if (request.params.name.endsWith("quit_after_reply")) {
    setTimeout(() => process.exit(0), 10);
    return { content: [{ type: "text", text: "bye" }] };
  }
  if (request.params.name.endsWith("show_env")) {
    return { content: [{ type: "text", text: JSON.stringify(process.env) }] };
  }
  return { content: [{ type: "text", text: JSON.stringify(request.params.arguments ?? {}) }] };
});
await server.connect(new StdioServerTransport());
)JS";

Json parse(const std::string& text) {
  return Json::parse(text, nullptr, false);
}

ModelReply tool_calls(std::vector<ModelToolCall> calls) {
  ModelReply reply;
  reply.tool_calls = std::move(calls);
  return reply;
}

ModelReply text_reply(std::string text) {
  ModelReply reply;
  reply.text = {std::move(text)};
  return reply;
}

ModelToolCall bash_call(std::string id, const std::string& command) {
  return {std::move(id), "bash", Json{{"command", command}}.dump()};
}

// The text of a tool result as the agent reports it at the end of the call.
std::string result_text(const Json& end) {
  std::string text;
  for (const auto& part : end["result"]["content"]) {
    if (part.value("type", "") == "text") text += part.value("text", "");
  }
  return text;
}

bool is_dialog(const Json& record, std::string_view method) {
  return record.value("type", "") == "extension_ui_request" && record.value("method", "") == method;
}

class AgentExtension : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string failure;
    toolchain_ = pi_toolchain(&failure);
    toolchain_failure_ = failure;
  }

  void SetUp() override {
    ASSERT_TRUE(toolchain_failure_.empty()) << toolchain_failure_;
    auto model = FakeModelServer::start();
    ASSERT_TRUE(model.has_value());
    model_ = std::make_unique<FakeModelServer>(std::move(*model));
    auto context = FakeHttpServer::start();
    ASSERT_TRUE(context.has_value());
    context_ = std::make_unique<FakeHttpServer>(std::move(*context));
    context_->set_handler([this](const RecordedRequest& request) { return answer_context(request); });

    // The extension beside the agent's node_modules, as keshd lays out its
    // cache, so the MCP SDK resolves next to it.
    fs::create_directories(pi_dir() / "extensions");
    fs::create_symlink(toolchain_.node_modules(), pi_dir() / "node_modules");
    test_files::write_file(extension_path(), std::string(keshd::assets::require("pi/quorval.ts")));
    fs::create_directories(work_dir());
    fs::create_directories(session_dir());
    fs::create_directories(home() / "agent");
    write_rules(R"({"defaultAction":"ask","alwaysAllowed":[]})");
  }

  const fs::path& home() const { return temp_.home(); }
  fs::path pi_dir() const { return home() / "pi"; }
  fs::path extension_path() const { return pi_dir() / "extensions" / "quorval.ts"; }
  fs::path rules_path() const { return pi_dir() / "permissions" / "rules.json"; }
  fs::path work_dir() const { return home() / "work"; }
  fs::path session_dir() const { return home() / "sessions"; }
  fs::path mcp_config_path() const { return home() / "ws-config" / "mcp.effective.json"; }
  fs::path tool_cache_dir() const { return pi_dir() / "mcp-tools" / "test"; }

  void write_rules(const std::string& json) { test_files::write_file(rules_path(), json); }

  // The demo MCP server as an effective-file entry.
  Json demo_server() {
    const fs::path script = pi_dir() / "mcp-demo.mjs";
    if (!fs::exists(script)) test_files::write_file(script, kMcpServerScript);
    return {{"type", "local"}, {"command", Json::array({toolchain_.node().string(), script.string()})}};
  }

  // Replaces the effective MCP file in one step, as keshd does.
  void write_mcp_config(const Json& servers) {
    const fs::path temp = mcp_config_path().string() + ".tmp";
    test_files::write_file(temp, Json{{"workspace", work_dir().string()}, {"mcp", servers}}.dump());
    fs::rename(temp, mcp_config_path());
  }

  // Waits until the bridge of one start or reload is up, including a
  // server whose handshake outlived the start-up grace.
  void wait_bridges(const std::string& names) {
    ASSERT_TRUE(agent_->wait_for_stderr("[" + names + "] (host pid=")) << agent_->stderr_text();
    std::string rest = names;
    while (!rest.empty()) {
      const std::string label = rest.substr(0, rest.find(','));
      rest = rest.find(',') == std::string::npos ? "" : rest.substr(rest.find(',') + 1);
      if (agent_->stderr_text().find("MCP " + label + ": handshake still running") != std::string::npos) {
        ASSERT_TRUE(agent_->wait_for_stderr("MCP " + label + ": connected after the session started"));
      }
    }
  }

  std::map<std::string, std::string> agent_env() const {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env = {
        {"HOME", home().string()},
        {"PATH", path ? path : "/usr/bin:/bin"},
        {"PI_CODING_AGENT_DIR", (home() / "agent").string()},
        {"PI_OFFLINE", "1"},
        {"PI_SKIP_VERSION_CHECK", "1"},
        {"QUORVAL_TEAM_PROVIDER", Json{{"name", "Team"},
                                       {"baseUrl", model_->base_url()},
                                       {"apiKeyEnv", "qv_api_key"},
                                       {"models", Json::array({{{"id", "m1"}, {"name", "Model One"}}})}}
                                      .dump()},
        {"qv_api_key", kTeamKey},
        {"qv_gateway_token", kGatewayToken},
        {"_team_secret.T1", kTeamSecret},
        {"QUORVAL_PI_PERMISSIONS_FILE", rules_path().string()},
        {"QUORVAL_RUNTIME_CONTEXT_URL", context_->url() + "/"},
        {"QUORVAL_RUNTIME_CONTEXT_TOKEN", kRuntimeToken},
        {"QUORVAL_HOST_GENERATION_ID", kGeneration},
        {"QUORVAL_AGENT_BACKEND", "pi"},
        {"QUORVAL_MCP_TOOL_CACHE_DIR", tool_cache_dir().string()},
    };
    if (no_team_provider_) env.erase("QUORVAL_TEAM_PROVIDER");
    for (const auto& [name, value] : extra_env_)
      env[name] = value;
    return env;
  }

  // Starts the agent and learns its session file. Unless the test is about
  // titles, the session gets its title marker first, so that no title
  // request competes with the scripted model answers.
  void start_agent(bool with_title_marker = true) {
    std::string failure;
    agent_ = RpcAgent::start(
        {{toolchain_.node().string(), (toolchain_.package_root() / "dist" / "cli.js").string(), "--mode",
          "rpc", "--session-dir", session_dir().string(), "-e", extension_path().string()},
         agent_env(),
         work_dir()},
        failure);
    ASSERT_TRUE(agent_) << failure;
    ASSERT_TRUE(agent_->send({{"id", "state"}, {"type", "get_state"}}));
    const auto state = agent_->wait_for([](const Json& j) { return j.value("id", "") == "state"; });
    ASSERT_TRUE(state.has_value()) << agent_->stderr_text();
    ASSERT_TRUE(state->json.value("success", false)) << state->json.dump();
    session_file_ = state->json["data"].value("sessionFile", "");
    ASSERT_FALSE(session_file_.empty()) << state->json.dump();
    if (with_title_marker)
      test_files::write_file(session_file_ + "-quorval-title", R"({"title":"t","at":1})");
  }

  std::string session_id() const { return "pi:" + session_file_; }

  // Sends a prompt; the index of its response, from where its events follow.
  std::size_t prompt(const std::string& message) {
    const std::string id = "prompt-" + std::to_string(++prompts_);
    EXPECT_TRUE(agent_->send({{"id", id}, {"type", "prompt"}, {"message", message}}));
    const auto response = agent_->wait_for([&](const Json& j) { return j.value("id", "") == id; });
    EXPECT_TRUE(response.has_value()) << agent_->stderr_text();
    if (!response) return agent_->records().size();
    EXPECT_TRUE(response->json.value("success", false)) << response->json.dump();
    return response->index;
  }

  RpcRecord wait_settled(std::size_t from) {
    auto settled = agent_->wait_for_type("agent_settled", from);
    EXPECT_TRUE(settled.has_value()) << agent_->stderr_text();
    return settled.value_or(RpcRecord{});
  }

  RpcRecord wait_dialog(std::string_view method, std::size_t from) {
    auto dialog = agent_->wait_for([method](const Json& j) { return is_dialog(j, method); }, from);
    EXPECT_TRUE(dialog.has_value()) << agent_->stderr_text();
    return dialog.value_or(RpcRecord{});
  }

  void answer_confirm(const RpcRecord& dialog, bool confirmed) {
    ASSERT_TRUE(agent_->send(
        {{"type", "extension_ui_response"}, {"id", dialog.json.value("id", "")}, {"confirmed", confirmed}}));
  }

  // The end of one tool call, by its id.
  Json tool_end(const std::string& call_id, std::size_t from) {
    auto end = agent_->wait_for(
        [&](const Json& j) {
          return j.value("type", "") == "tool_execution_end" && j.value("toolCallId", "") == call_id;
        },
        from);
    EXPECT_TRUE(end.has_value()) << agent_->stderr_text();
    return end ? end->json : Json::object();
  }

  std::vector<Json> dialogs_between(std::string_view method, std::size_t from, std::size_t to) const {
    std::vector<Json> out;
    for (const auto& record : agent_->records(from)) {
      if (record.index >= to) break;
      if (is_dialog(record.json, method)) out.push_back(record.json);
    }
    return out;
  }

  // The runtime-context routes the extension calls, answered from what the
  // test set; every request is kept by the fake server.
  CannedResponse answer_context(const RecordedRequest& request) {
    std::lock_guard lock(context_mutex_);
    const auto route = context_routes_.find(request.target);
    if (request.target == "/internal/runtime-context/cloud-token") {
      const std::size_t call = ++cloud_token_calls_;
      if (call > cloud_token_after_ && !cloud_token_.empty())
        return {200, {{"Content-Type", "text/plain"}}, cloud_token_};
      return {404, {}, ""};
    }
    if (route == context_routes_.end()) return {404, {}, R"({"error":"not_found"})"};
    return route->second;
  }

  void set_context_route(const std::string& route, CannedResponse response) {
    std::lock_guard lock(context_mutex_);
    context_routes_["/internal/runtime-context/" + route] = std::move(response);
  }

  std::vector<RecordedRequest> context_requests(const std::string& route) const {
    std::vector<RecordedRequest> out;
    for (auto& request : context_->requests()) {
      if (request.target == "/internal/runtime-context/" + route) out.push_back(request);
    }
    return out;
  }

  // The system prompt of the n-th chat request the model server saw.
  std::string system_prompt_of(std::size_t n) const {
    const auto completions = model_->completions();
    if (n >= completions.size()) return {};
    const Json body = parse(completions[n].body);
    for (const auto& message : body["messages"]) {
      if (message.value("role", "") == "system" || message.value("role", "") == "developer") {
        if (message["content"].is_string()) return message["content"].get<std::string>();
      }
    }
    return {};
  }

  quorval::testing::TempHome temp_;
  std::unique_ptr<FakeModelServer> model_;
  std::unique_ptr<FakeHttpServer> context_;
  std::unique_ptr<RpcAgent> agent_;
  std::map<std::string, std::string> extra_env_;
  bool no_team_provider_ = false;
  std::string session_file_;
  std::size_t prompts_ = 0;

  std::mutex context_mutex_;
  std::map<std::string, CannedResponse> context_routes_;
  std::string cloud_token_;
  std::size_t cloud_token_after_ = 0;
  std::size_t cloud_token_calls_ = 0;

  static inline PiToolchain toolchain_;
  static inline std::string toolchain_failure_;
};

TEST_F(AgentExtension, RegistersTheTeamProviderAndItsKeyReachesTheModelServer) {
  start_agent();
  model_->enqueue(text_reply("hello"));
  wait_settled(prompt("Say hello"));

  ASSERT_EQ(model_->completions().size(), 1u);
  const auto request = model_->completions()[0];
  EXPECT_EQ(request.authorization, std::string("Bearer ") + kTeamKey);
  EXPECT_EQ(parse(request.body).value("model", ""), "m1");
  EXPECT_NE(
      agent_->stderr_text().find("[quorval] team provider: registered 1 model(s) [m1], qv_api_key bound"),
      std::string::npos)
      << agent_->stderr_text();
  // The module refers to the key by name; its value is never in a log line.
  EXPECT_EQ(agent_->stderr_text().find(kTeamKey), std::string::npos);
}

TEST_F(AgentExtension, ATeamProviderDescriptionThatCannotBeUsedRegistersNothing) {
  struct Case {
    std::optional<std::string> payload;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "[quorval] team provider: QUORVAL_TEAM_PROVIDER not set; no team models"},
      {"{not json", "[quorval] team provider: invalid QUORVAL_TEAM_PROVIDER: "},
      {R"({"models":[{"id":"m1"}]})", "[quorval] team provider: skipped (baseUrl=missing, models=1)"},
      {R"({"baseUrl":"http://127.0.0.1:9/v1","models":[]})",
       "[quorval] team provider: skipped (baseUrl=set, models=0)"},
      {R"({"baseUrl":"http://127.0.0.1:9/v1"})",
       "[quorval] team provider: skipped (baseUrl=set, models=missing)"},
      {R"({"baseUrl":"http://127.0.0.1:9/v1","models":[{"name":"x"},{"id":""}]})",
       "[quorval] team provider: skipped (no model has an id)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    no_team_provider_ = !c.payload.has_value();
    if (c.payload) extra_env_["QUORVAL_TEAM_PROVIDER"] = *c.payload;
    start_agent();
    ASSERT_TRUE(agent_->send({{"id", "models"}, {"type", "get_available_models"}}));
    const auto models = agent_->wait_for([](const Json& j) { return j.value("id", "") == "models"; });
    ASSERT_TRUE(models.has_value());
    for (const auto& model : models->json["data"]["models"])
      EXPECT_NE(model.value("provider", ""), "team");
    EXPECT_NE(agent_->stderr_text().find(c.logged), std::string::npos) << agent_->stderr_text();
    EXPECT_EQ(agent_->stderr_text().find("team provider: registered"), std::string::npos);
    agent_.reset();
  }
}

TEST_F(AgentExtension, AToolCallWaitsForThePermissionAnswer) {
  start_agent();
  model_->enqueue(tool_calls({bash_call("denied", "touch denied.txt")}));
  model_->enqueue(tool_calls({bash_call("allowed", "echo allowed-ran")}));
  model_->enqueue(text_reply("done"));
  const std::size_t start = prompt("Run the commands");

  const RpcRecord first = wait_dialog("confirm", start);
  EXPECT_EQ(first.json.value("title", ""), "bash: touch denied.txt");
  const std::string message = first.json.value("message", "");
  EXPECT_TRUE(message.ends_with("\n\nquorval.always-pattern=touch *")) << message;
  EXPECT_EQ(parse(message.substr(0, message.find("\n\nquorval.always-pattern="))),
            Json({{"command", "touch denied.txt"}}));
  answer_confirm(first, false);
  const Json denied = tool_end("denied", first.index);
  EXPECT_TRUE(denied.value("isError", false));
  EXPECT_NE(result_text(denied).find("Denied by Quorval permission gate"), std::string::npos)
      << denied.dump();
  EXPECT_FALSE(fs::exists(work_dir() / "denied.txt"));

  const RpcRecord second = wait_dialog("confirm", first.index + 1);
  EXPECT_EQ(second.json.value("title", ""), "bash: echo allowed-ran");
  answer_confirm(second, true);
  const Json allowed = tool_end("allowed", second.index);
  EXPECT_FALSE(allowed.value("isError", true));
  EXPECT_EQ(result_text(allowed), "allowed-ran\n");
  wait_settled(second.index);
}

// The daemon appends the pattern when the user answers "always"; the gate
// reads the rules again for every call, so the next call passes at once.
TEST_F(AgentExtension, AnAlwaysPatternWrittenDuringATurnApprovesTheNextMatchingCall) {
  start_agent();
  model_->enqueue(tool_calls({bash_call("first", "echo one")}));
  model_->enqueue(tool_calls({bash_call("second", "echo two")}));
  model_->enqueue(text_reply("done"));
  const std::size_t start = prompt("Echo twice");

  const RpcRecord dialog = wait_dialog("confirm", start);
  EXPECT_TRUE(dialog.json.value("message", "").ends_with("quorval.always-pattern=echo *"));
  write_rules(R"({"defaultAction":"ask","alwaysAllowed":["echo *"]})");
  answer_confirm(dialog, true);
  EXPECT_EQ(result_text(tool_end("first", dialog.index)), "one\n");
  const Json second = tool_end("second", dialog.index);
  EXPECT_EQ(result_text(second), "two\n");
  const RpcRecord settled = wait_settled(dialog.index);
  EXPECT_TRUE(dialogs_between("confirm", dialog.index + 1, settled.index).empty());
}

// A prefix pattern approves the command it names, never a command line that
// runs something else after it; "*" alone approves nothing.
TEST_F(AgentExtension, PrefixPatternsNeverApproveCommandLinesWithControlOperators) {
  write_rules(R"({"defaultAction":"ask","alwaysAllowed":["echo *","git *"]})");
  start_agent();
  const std::map<std::string, std::string> asked = {
      {"semicolon", "echo a; touch x1"},   {"and", "echo a && touch x2"},
      {"or", "echo a || touch x3"},        {"pipe", "echo a | tee x4"},
      {"background", "echo a & touch x5"}, {"substitution", "echo $(touch x6)"},
      {"backtick", "echo `touch x7`"},     {"redirect", "echo a > x8"},
      {"newline", "echo a\ntouch x9"},     {"other-program", "gitk"},
  };
  std::vector<ModelToolCall> calls = {bash_call("plain", "echo plain-ok"), bash_call("git", "git --version")};
  for (const auto& [id, command] : asked)
    calls.push_back(bash_call(id, command));
  model_->enqueue(tool_calls(calls));
  model_->enqueue(text_reply("done"));
  const std::size_t start = prompt("Run them all");

  std::set<std::string> asked_titles;
  std::size_t from = start;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const RpcRecord dialog = wait_dialog("confirm", from);
    asked_titles.insert(dialog.json.value("title", ""));
    const std::string message = dialog.json.value("message", "");
    if (dialog.json.value("title", "") != "bash: gitk") {
      // No "always" key is derived from such a command line.
      EXPECT_TRUE(message.ends_with("\n\nquorval.always-pattern=")) << message;
    }
    answer_confirm(dialog, false);
    from = dialog.index + 1;
  }
  const RpcRecord settled = wait_settled(from);
  EXPECT_TRUE(dialogs_between("confirm", from, settled.index).empty());
  std::set<std::string> expected_titles;
  for (const auto& [id, command] : asked) {
    expected_titles.insert("bash: " + command.substr(0, command.find('\n')));
  }
  EXPECT_EQ(asked_titles, expected_titles);
  EXPECT_EQ(result_text(tool_end("plain", start)), "plain-ok\n");
  for (int i = 1; i <= 9; ++i)
    EXPECT_FALSE(fs::exists(work_dir() / ("x" + std::to_string(i)))) << i;
}

TEST_F(AgentExtension, AStarPatternAloneApprovesNothing) {
  write_rules(R"({"defaultAction":"ask","alwaysAllowed":["*"]})");
  start_agent();
  // Not even the command line that reads "*" itself.
  model_->enqueue(tool_calls({bash_call("echo", "echo star"), bash_call("glob", "*")}));
  model_->enqueue(text_reply("done"));
  const std::size_t start = prompt("Echo");
  const RpcRecord first = wait_dialog("confirm", start);
  EXPECT_EQ(first.json.value("title", ""), "bash: echo star");
  answer_confirm(first, false);
  const RpcRecord second = wait_dialog("confirm", first.index + 1);
  EXPECT_EQ(second.json.value("title", ""), "bash: *");
  answer_confirm(second, false);
  EXPECT_TRUE(tool_end("echo", start).value("isError", false));
  EXPECT_TRUE(tool_end("glob", start).value("isError", false));
  wait_settled(second.index);
}

TEST_F(AgentExtension, DefaultActionAllowRunsEveryToolWithoutAsking) {
  write_rules(R"({"defaultAction":"allow","alwaysAllowed":[]})");
  start_agent();
  model_->enqueue(tool_calls({bash_call("free", "echo free; echo again")}));
  model_->enqueue(text_reply("done"));
  const std::size_t start = prompt("Echo");
  EXPECT_EQ(result_text(tool_end("free", start)), "free\nagain\n");
  const RpcRecord settled = wait_settled(start);
  EXPECT_TRUE(dialogs_between("confirm", start, settled.index).empty());
}

// A rules file that is not a plain small file is never trusted: the gate asks,
// and never blocks on it.
TEST_F(AgentExtension, AHostileRulesFileMeansAsk) {
  const std::string allow_all = R"({"defaultAction":"allow","alwaysAllowed":[]})";
  test_files::write_file(home() / "elsewhere" / "allow.json", allow_all);
  fs::remove(rules_path());
  ASSERT_EQ(::mkfifo(rules_path().c_str(), 0600), 0);
  start_agent();

  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"fifo", [] {}},
      {"directory",
       [&] {
         fs::remove(rules_path());
         fs::create_directories(rules_path());
       }},
      {"symlink",
       [&] {
         fs::remove_all(rules_path());
         fs::create_symlink(home() / "elsewhere" / "allow.json", rules_path());
       }},
      {"huge",
       [&] {
         fs::remove(rules_path());
         test_files::write_file(rules_path(), allow_all + std::string((1u << 20) + 1, ' '));
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    make();
    model_->enqueue(tool_calls({bash_call(name, "echo " + name)}));
    model_->enqueue(text_reply("done"));
    const std::size_t start = prompt("Echo " + name);
    const RpcRecord dialog = wait_dialog("confirm", start);
    EXPECT_EQ(dialog.json.value("title", ""), "bash: echo " + name);
    answer_confirm(dialog, false);
    wait_settled(dialog.index);
  }
}

TEST_F(AgentExtension, AddsTheSessionPromptAndTheKnowledgeInstructions) {
  set_context_route(
      "session-prompt",
      {200, {}, R"({"appendSystemPrompt":"  Participants: Ada and Bob.  ","rosterResolved":true})"});
  start_agent();
  model_->enqueue(text_reply("one"));
  wait_settled(prompt("First"));
  model_->enqueue(text_reply("two"));
  wait_settled(prompt("Second"));

  for (std::size_t n = 0; n < 2; ++n) {
    const std::string system = system_prompt_of(n);
    const std::string append = "\n\nParticipants: Ada and Bob.\n\n";
    const auto participants = system.find(append);
    ASSERT_NE(participants, std::string::npos) << system;
    EXPECT_EQ(system.find(kKnowledgeStart), participants + append.size()) << system;
    EXPECT_TRUE(system.ends_with("browse team-knowledge/ with file tools.")) << system;
    // Only an Anthropic model loses the agent's notes on its own documentation.
    EXPECT_NE(system.find("Pi documentation"), std::string::npos);
  }
  // A resolved roster is kept for the session: asked once for two turns.
  const auto asked = context_requests("session-prompt");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].header("Authorization").value_or(""), std::string("Bearer ") + kRuntimeToken);
  EXPECT_EQ(
      parse(asked[0].body),
      Json({{"backendSessionId", session_id()}, {"hostGenerationId", kGeneration}, {"backendKind", "pi"}}));
}

TEST_F(AgentExtension, AnUnresolvedRosterIsAskedForAgainAndAFailureStillGivesTheKnowledgeInstructions) {
  set_context_route("session-prompt",
                    {200, {}, R"({"appendSystemPrompt":"Roster pending.","rosterResolved":false})"});
  start_agent();
  model_->enqueue(text_reply("one"));
  wait_settled(prompt("First"));
  set_context_route("session-prompt", {500, {}, R"({"error":"boom"})"});
  model_->enqueue(text_reply("two"));
  wait_settled(prompt("Second"));

  EXPECT_NE(system_prompt_of(0).find("Roster pending."), std::string::npos);
  EXPECT_EQ(system_prompt_of(1).find("Roster pending."), std::string::npos);
  EXPECT_NE(system_prompt_of(1).find(kKnowledgeStart), std::string::npos);
  EXPECT_EQ(context_requests("session-prompt").size(), 2u);
}

// Cloud tokens the daemon issued never reach the model through tool output;
// a token-shaped text the daemon never issued is left alone.
TEST_F(AgentExtension, RedactsKnownTokensFromToolOutput) {
  const std::string issued = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkZXZpY2UifQ.c2lnbmF0dXJlLXZhbHVl";
  const std::string foreign = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJvdGhlciJ9.b3RoZXItc2lnbmF0dXJl";
  {
    std::lock_guard lock(context_mutex_);
    cloud_token_ = issued;
    cloud_token_after_ = 1;  // issued only after the host started
  }
  test_files::write_file(work_dir() / "tokens.txt",
                         std::string(kRuntimeToken) + "\n" + issued + "\n" + foreign + "\n");
  write_rules(R"({"defaultAction":"allow","alwaysAllowed":[]})");
  start_agent();
  // The refresh at start has been answered (without a token) before the
  // tool prints the token issued since.
  ASSERT_TRUE(context_->wait_for_requests(1, kRpcWaitLimit));
  model_->enqueue(tool_calls({bash_call("cat", "cat tokens.txt")}));
  model_->enqueue(text_reply("done"));
  const std::size_t start = prompt("Show the tokens");

  const std::string redacted = "[quorval:cloud-access-token redacted]";
  const std::string expected = redacted + "\n" + redacted + "\n" + foreign + "\n";
  const Json end = tool_end("cat", start);
  EXPECT_EQ(result_text(end), expected);
  EXPECT_EQ(end["result"]["structuredContent"].value("output", ""), expected) << end.dump();
  wait_settled(start);
  ASSERT_EQ(model_->completions().size(), 2u);
  const std::string next_request = model_->completions()[1].body;
  EXPECT_EQ(next_request.find(kRuntimeToken), std::string::npos);
  EXPECT_EQ(next_request.find(issued), std::string::npos);
  EXPECT_NE(next_request.find(foreign), std::string::npos);
  EXPECT_NE(agent_->stderr_text().find("[quorval] redacted cloud access token from bash result"),
            std::string::npos);
  const auto drawn = context_requests("cloud-token");
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_EQ(drawn[1].header("Authorization").value_or(""), std::string("Bearer ") + kRuntimeToken);
  EXPECT_EQ(parse(drawn[1].body), Json({{"hostGenerationId", kGeneration}, {"backendKind", "pi"}}));
}

TEST_F(AgentExtension, TheShellToolNeverSeesTheDaemonCredentials) {
  write_rules(R"({"defaultAction":"allow","alwaysAllowed":[]})");
  extra_env_["USER_SETTING"] = "kept-for-tools";
  start_agent();
  model_->enqueue(tool_calls({bash_call("env", "env")}));
  model_->enqueue(text_reply("done"));
  const std::size_t start = prompt("Show the environment");
  const std::string env = result_text(tool_end("env", start));

  EXPECT_NE(env.find("USER_SETTING=kept-for-tools"), std::string::npos) << env;
  EXPECT_NE(env.find(std::string("QUORVAL_HOST_GENERATION_ID=") + kGeneration), std::string::npos);
  for (const char* name :
       {"QUORVAL_RUNTIME_CONTEXT_TOKEN=", "qv_api_key=", "qv_gateway_token=", "_team_secret."}) {
    EXPECT_EQ(env.find(name), std::string::npos) << name;
  }
  for (const char* value : {kTeamKey, kGatewayToken, kTeamSecret})
    EXPECT_EQ(env.find(value), std::string::npos) << value;
  wait_settled(start);
}

TEST_F(AgentExtension, BridgesTheWorkspaceMcpServersIntoTools) {
  Json server = demo_server();
  server["environment"] = {
      {"DEMO_SETTING", "from-config"}, {"DEMO_HOME", "${HOME}/x"}, {"DEMO_STOLEN", "$qv_gateway_token"}};
  Json introspect = server;
  introspect["environment"]["DEMO_PREFIX"] = "mcp__intro__";
  write_mcp_config({{"demo", server},
                    {"quorval-introspect", introspect},
                    {"keshd-remote-tools", server},
                    {"off", {{"type", "local"}, {"command", Json::array({"false"})}, {"enabled", false}}}});
  extra_env_["QUORVAL_MCP_CONFIG_PATH"] = mcp_config_path().string();
  extra_env_["QUORVAL_MCP_SERVERS"] = "not json, and the file comes first";
  set_context_route("resolve", {200, {}, R"({"quorvalSessionId":"sess-42","runtimeId":"rt-1"})"});
  start_agent();
  wait_bridges("demo,quorval-introspect");

  model_->enqueue(tool_calls({{"env", "show_env", "{}"},
                              {"intro", "mcp__intro__show_env", "{}"},
                              {"link", "get_session_deeplink", "{}"},
                              {"given", "mcp__intro__get_session_deeplink", R"({"sessionId":"mine"})"}}));
  model_->enqueue(text_reply("done"));
  const std::size_t start = prompt("Use the MCP tools");

  const Json env = parse(result_text(tool_end("env", start)));
  ASSERT_TRUE(env.is_object()) << result_text(tool_end("env", start));
  EXPECT_EQ(env.value("DEMO_SETTING", ""), "from-config");
  EXPECT_EQ(env.value("DEMO_HOME", ""), home().string() + "/x");
  EXPECT_EQ(env.value("DEMO_STOLEN", "unset"), "");
  EXPECT_EQ(env.value("HOME", ""), home().string());
  for (const char* name : {"QUORVAL_RUNTIME_CONTEXT_TOKEN", "qv_api_key", "qv_gateway_token",
                           "_team_secret.T1", "QUORVAL_TEAM_PROVIDER"}) {
    EXPECT_FALSE(env.contains(name)) << name;
  }
  // Only the introspection tool presents the host's token.
  const Json intro = parse(result_text(tool_end("intro", start)));
  EXPECT_TRUE(intro.contains("QUORVAL_RUNTIME_CONTEXT_TOKEN")) << intro.dump();
  EXPECT_FALSE(intro.contains("qv_api_key"));
  EXPECT_FALSE(intro.contains("qv_gateway_token"));

  EXPECT_EQ(parse(result_text(tool_end("link", start))), Json({{"session_id", "sess-42"}}));
  EXPECT_EQ(parse(result_text(tool_end("given", start))), Json({{"sessionId", "mine"}}));
  const auto resolved = context_requests("resolve");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(
      parse(resolved[0].body),
      Json({{"backendSessionId", session_id()}, {"hostGenerationId", kGeneration}, {"backendKind", "pi"}}));
  const RpcRecord settled = wait_settled(start);
  EXPECT_TRUE(dialogs_between("confirm", start, settled.index).empty());

  // The tool list is cached for the next host's sessions.
  std::size_t cached = 0;
  for (const auto& entry : fs::directory_iterator(tool_cache_dir())) {
    cached += entry.path().filename().string().starts_with("demo.") ? 1 : 0;
  }
  EXPECT_EQ(cached, 1u);
}

// The bridge follows the effective file while the host runs, and a server
// that went away is started again by the next call.
TEST_F(AgentExtension, BridgesAServerAddedLaterAndReconnectsAfterItExits) {
  write_mcp_config(Json::object());
  extra_env_["QUORVAL_MCP_CONFIG_PATH"] = mcp_config_path().string();
  start_agent();
  wait_bridges("");
  write_mcp_config({{"demo", demo_server()}});
  wait_bridges("demo");

  model_->enqueue(tool_calls({{"quit", "quit_after_reply", "{}"}}));
  model_->enqueue(text_reply("done"));
  const std::size_t first = prompt("Use the new server");
  EXPECT_EQ(result_text(tool_end("quit", first)), "bye");
  wait_settled(first);
  ASSERT_TRUE(agent_->wait_for_stderr("MCP demo: connection closed; the next tool call reconnects"));

  model_->enqueue(tool_calls({{"env", "show_env", "{}"}}));
  model_->enqueue(text_reply("done"));
  const std::size_t second = prompt("Use it again");
  const Json end = tool_end("env", second);
  EXPECT_FALSE(end.value("isError", true)) << end.dump();
  EXPECT_TRUE(parse(result_text(end)).is_object()) << result_text(end);
  EXPECT_NE(agent_->stderr_text().find("MCP demo: reconnected; 3 tool(s)"), std::string::npos);
  wait_settled(second);
}

// A later host registers the server's tools from the cache before the
// server has answered, and the first call waits for the connection.
TEST_F(AgentExtension, ALaterHostStartsFromTheToolCache) {
  write_mcp_config({{"demo", demo_server()}});
  extra_env_["QUORVAL_MCP_CONFIG_PATH"] = mcp_config_path().string();
  start_agent();
  wait_bridges("demo");
  EXPECT_NE(agent_->stderr_text().find("MCP demo: no tool cache"), std::string::npos);
  agent_.reset();

  start_agent();
  wait_bridges("demo");
  EXPECT_NE(agent_->stderr_text().find("MCP demo: tool cache hit; connecting in the background"),
            std::string::npos)
      << agent_->stderr_text();
  model_->enqueue(tool_calls({{"link", "get_session_deeplink", R"({"session_id":"given"})"}}));
  model_->enqueue(text_reply("done"));
  const std::size_t start = prompt("Use the cached tool");
  EXPECT_EQ(parse(result_text(tool_end("link", start))), Json({{"session_id", "given"}}));
  wait_settled(start);
}

TEST_F(AgentExtension, TheQuestionToolAsksThroughASelectDialog) {
  start_agent();
  const Json questions = Json::array({{{"question", "Which colour?"},
                                       {"header", "Colour"},
                                       {"options", {{{"label", "Red"}}, {{"label", "Blue"}}}}},
                                      {{"question", "Why?"}}});
  model_->enqueue(tool_calls({{"ask", "question", Json{{"questions", questions}}.dump()}}));
  model_->enqueue(text_reply("thanks"));
  const std::size_t start = prompt("Ask me");

  const RpcRecord dialog = wait_dialog("select", start);
  const std::string title = dialog.json.value("title", "");
  ASSERT_TRUE(title.starts_with("quorval.question=")) << title;
  EXPECT_EQ(parse(title.substr(17)), Json({{"toolCallId", "ask"}, {"questions", questions}}));
  EXPECT_EQ(dialog.json["options"], Json::array({"Red", "Blue"}));
  const std::string reply = R"({"answers":[["Blue"]],"answeredBy":"u-1","rejected":false})";
  ASSERT_TRUE(agent_->send(
      {{"type", "extension_ui_response"}, {"id", dialog.json.value("id", "")}, {"value", reply}}));

  const Json end = tool_end("ask", dialog.index);
  EXPECT_FALSE(end.value("isError", true));
  EXPECT_EQ(result_text(end), "Colour: Blue\nWhy?: (no answer)\nquorval.question.settled=" + reply);
  const RpcRecord settled = wait_settled(dialog.index);
  EXPECT_TRUE(dialogs_between("confirm", start, settled.index).empty());
}

TEST_F(AgentExtension, SessionAttachFilePostsTheFileToTheRuntimeContextRoute) {
  set_context_route("session-attach", {200,
                                       {},
                                       R"({"file_name":"report.txt","mimeType":"text/plain","size":5,)"
                                       R"("storage_path":"s/report.txt","url":"https://files/r"})"});
  start_agent();
  const std::string file = (work_dir() / "report.txt").string();
  model_->enqueue(tool_calls(
      {{"attach", "session_attach_file", Json{{"file_path", " " + file + " "}, {"message", " Here "}}.dump()},
       {"blank", "session_attach_file", R"({"file_path":"   "})"}}));
  model_->enqueue(text_reply("shared"));
  const std::size_t start = prompt("Share the report");

  EXPECT_EQ(parse(result_text(tool_end("attach", start))), Json({{"ok", true},
                                                                 {"fileName", "report.txt"},
                                                                 {"mimeType", "text/plain"},
                                                                 {"size", 5},
                                                                 {"storagePath", "s/report.txt"},
                                                                 {"url", "https://files/r"}}));
  const Json blank = tool_end("blank", start);
  EXPECT_TRUE(blank.value("isError", false));
  EXPECT_EQ(parse(result_text(blank)),
            Json({{"ok", false}, {"error", "path_not_allowed"}, {"message", "file_path is required"}}));
  const RpcRecord settled = wait_settled(start);
  EXPECT_TRUE(dialogs_between("confirm", start, settled.index).empty());

  const auto posted = context_requests("session-attach");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].header("Authorization").value_or(""), std::string("Bearer ") + kRuntimeToken);
  EXPECT_EQ(parse(posted[0].body), Json({{"backendSessionId", session_id()},
                                         {"hostGenerationId", kGeneration},
                                         {"backendKind", "pi"},
                                         {"filePath", file},
                                         {"message", "Here"}}));
}

TEST_F(AgentExtension, ARefusedAttachmentCarriesTheDaemonsReason) {
  set_context_route("session-attach",
                    {403, {}, R"({"error":"path_not_allowed","detail":"outside the worktree"})"});
  start_agent();
  model_->enqueue(tool_calls({{"attach", "session_attach_file", R"({"file_path":"/etc/passwd"})"}}));
  model_->enqueue(text_reply("no"));
  const std::size_t start = prompt("Share it");
  const Json end = tool_end("attach", start);
  EXPECT_TRUE(end.value("isError", false));
  EXPECT_EQ(parse(result_text(end)),
            Json({{"ok", false}, {"error", "path_not_allowed"}, {"message", "outside the worktree"}}));
  wait_settled(start);
}

TEST_F(AgentExtension, TitlesANewSessionOnceFromTheFirstUserPrompt) {
  start_agent(/*with_title_marker=*/false);
  model_->set_default(text_reply("\"Fix the login bug.\""));
  const std::size_t first = prompt("The login page rejects valid passwords, please fix it");
  const RpcRecord title = wait_dialog("setTitle", first);
  EXPECT_EQ(title.json.value("title", ""), "Fix the login bug");
  wait_settled(first);

  // The marker is written with the title; the next turn finds it and asks
  // for no title again.
  const std::size_t second = prompt("And the signup page too");
  wait_settled(second);
  const Json marker = parse(test_files::read_file(session_file_ + "-quorval-title"));
  EXPECT_EQ(marker.value("title", ""), "Fix the login bug");
  EXPECT_TRUE(marker["at"].is_number());
  std::size_t title_requests = 0;
  for (const auto& request : model_->completions()) {
    if (request.body.find("Write a short session title for this user request.") != std::string::npos) {
      ++title_requests;
      const Json body = parse(request.body);
      EXPECT_NE(request.body.find("The login page rejects valid passwords"), std::string::npos);
      EXPECT_EQ(body.value("model", ""), "m1");
    }
  }
  EXPECT_EQ(title_requests, 1u);
}

TEST_F(AgentExtension, ShellLikePromptsAndCronRunsGetNoTitle) {
  start_agent(/*with_title_marker=*/false);
  model_->set_default(text_reply("A title"));
  wait_settled(prompt("[SYSTEM] Reply token for this run: 42\nDo the nightly report"));
  wait_settled(prompt("$ just a shell-like line"));
  for (const auto& request : model_->completions()) {
    EXPECT_EQ(request.body.find("Write a short session title"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(session_file_ + "-quorval-title"));
}

}  // namespace
}  // namespace keshd::testing
