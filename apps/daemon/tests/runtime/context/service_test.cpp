// The runtime context service's bookkeeping and its token proof: the order of
// its refusals, what registration stores, and what clearing a generation
// takes away.

#include "runtime/context/service.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fakes/log_capture.hpp"
#include "quorval/records/json.hpp"
#include "runtime/context/backend_kind.hpp"

namespace keshd::runtime::context {
namespace {

using Kind = RuntimeContextErrorKind;
using kesh::AgentType;

// gtest builds a new fixture for each test, so tokens, bindings and worktrees stored through
// service_ by one test cannot be seen by the next.
class RuntimeContext : public ::testing::Test {
 protected:
  RuntimeContextService service_;
};

// The error is built from a kind alone, so code, status and detail must all follow from it. Two
// kinds share status 401, InvalidToken and CallerNotAnAgentHost; only the code and detail tell a
// client which of them it got.
TEST(RuntimeContextError, CarriesTheRoutesCodeStatusAndDetail) {
  struct Row {
    Kind kind;
    const char* code;
    int status;
    const char* detail;
  };
  const Row rows[] = {
      {Kind::InvalidBackendSessionId, "invalid_backend_session_id", 422, "backendSessionId is required"},
      {Kind::InvalidToken, "invalid_runtime_context_token", 401, "Invalid or expired runtime context token"},
      {Kind::SessionContextUnavailable, "session_context_unavailable", 404,
       "Unable to determine the Quorval session for this tool call"},
      {Kind::StaleHostGeneration, "stale_host_generation", 409, "Host generation mismatch"},
      {Kind::CallerNotAnAgentHost, "caller_not_an_agent_host", 401,
       "Only a process of an agent host keshd spawned can draw the cloud access token"},
  };
  for (const Row& row : rows) {
    const RuntimeContextError error{row.kind};
    EXPECT_EQ(error.code(), row.code);
    EXPECT_EQ(error.status(), row.status);
    EXPECT_EQ(error.detail(), row.detail);
  }
}

// The mapping is not one to one. Only Claude Code, Pi and Cursor have a text of their own;
// unknown, Codex and a number outside the listed types, here 42, fall back to "opencode" instead
// of failing.
TEST(BackendKind, TextOfEachAgentType) {
  const std::pair<AgentType, const char*> rows[] = {
      {AgentType::AGENT_TYPE_UNKNOWN, "opencode"},
      {AgentType::AGENT_TYPE_CLAUDE_CODE, "claude"},
      {AgentType::AGENT_TYPE_OPENCODE, "opencode"},
      {AgentType::AGENT_TYPE_CODEX, "opencode"},
      {AgentType::AGENT_TYPE_PI, "pi"},
      {AgentType::AGENT_TYPE_CURSOR, "cursor"},
      {static_cast<AgentType>(42), "opencode"},
  };
  for (const auto& [type, text] : rows)
    EXPECT_EQ(backend_kind_text(type), text) << static_cast<int>(type);
}

// Until a URL is stored, validate_managed_setup answers with an error text, so the managed setup
// depends on set_base_url having run with a usable value. A blank value counts as no call at all.
TEST_F(RuntimeContext, BaseUrlLosesItsTrailingSlashesAndBlankKeepsTheEarlierOne) {
  EXPECT_EQ(service_.base_url(), std::nullopt);
  EXPECT_EQ(service_.validate_managed_setup().error(),
            "runtime context service has no loopback base URL; HTTP server must bind first");
  service_.set_base_url("   ");
  EXPECT_EQ(service_.base_url(), std::nullopt);
  // Both slashes at the end go, not just one, while the slashes after the scheme stay. A path such
  // as /internal further down is kept whole.
  service_.set_base_url("http://127.0.0.1:4096//");
  EXPECT_EQ(service_.base_url(), "http://127.0.0.1:4096");
  EXPECT_TRUE(service_.validate_managed_setup());
  // White space neither clears nor replaces a stored URL: the 4096 address set above survives.
  service_.set_base_url(" \t ");
  EXPECT_EQ(service_.base_url(), "http://127.0.0.1:4096");
  service_.set_base_url("http://127.0.0.1:5000/internal");
  EXPECT_EQ(service_.base_url(), "http://127.0.0.1:5000/internal");
}

// An empty path leaves has_socket false, and a blank one given later does not displace the stored
// path. There is thus no way shown here to unset a socket path through the setter.
TEST_F(RuntimeContext, SocketPathIsKeptAsGiven) {
  EXPECT_FALSE(service_.has_socket());
  service_.set_socket_path("");
  EXPECT_FALSE(service_.has_socket());
  service_.set_socket_path("/home/u/.keshd/run/runtime-context.sock");
  EXPECT_TRUE(service_.has_socket());
  service_.set_socket_path("  ");
  EXPECT_EQ(service_.socket_path(), "/home/u/.keshd/run/runtime-context.sock");
}

// A copy is a second handle on the same tokens and settings. The token issued through the copy
// comes back from the original, since issuing again for a known generation returns its current
// token, and a URL set on the original shows in the copy.
TEST_F(RuntimeContext, CopiesShareOneState) {
  RuntimeContextService copy = service_;
  const std::string token = copy.issue_generation_token("pi-g");
  EXPECT_EQ(service_.issue_generation_token("pi-g"), token);
  service_.set_base_url("http://127.0.0.1:1");
  EXPECT_EQ(copy.base_url(), "http://127.0.0.1:1");
}

// The service issues tokens by generation id alone and they prove the kind "pi", which is why the
// same token is refused with "claude". Two generations get tokens so that a real but foreign one
// can be tried.
TEST_F(RuntimeContext, VerifyTokenTable) {
  const std::string token = service_.issue_generation_token("pi-g");
  const std::string other = service_.issue_generation_token("pi-h");
  struct Case {
    const char* name;
    std::string token;
    std::string kind;
    std::string generation;
    std::optional<Kind> refusal;
  };
  // Token, kind and generation are trimmed before the comparison, so "\tpi-g\n" finds pi-g. The
  // generation is checked for blankness before the token is looked at: "nonsense" with an empty
  // generation gives StaleHostGeneration, not InvalidToken.
  const Case cases[] = {
      {"matching", token, "pi", "pi-g", std::nullopt},
      {"kind and generation trimmed", token, " pi ", "\tpi-g\n", std::nullopt},
      {"token trimmed", "  " + token + " ", "pi", "pi-g", std::nullopt},
      {"blank generation", token, "pi", "  ", Kind::StaleHostGeneration},
      {"blank generation beats a bad token", "nonsense", "pi", "", Kind::StaleHostGeneration},
      {"another generation's token", other, "pi", "pi-g", Kind::InvalidToken},
      {"wrong kind", token, "claude", "pi-g", Kind::InvalidToken},
      {"blank token", " ", "pi", "pi-g", Kind::InvalidToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = service_.verify_token(c.token, c.kind, c.generation);
    if (c.refusal) {
      // A failed ASSERT leaves the test function, so error() is not read from a result that holds
      // a value. It also means that the rows after a failing one do not run.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, *c.refusal);
    } else {
      EXPECT_TRUE(result);
    }
  }
}

// The checks run as blank session id, blank generation, token with kind, then the binding. The
// first that fails decides the answer, so a caller learns whether a session exists only after its
// token has passed.
TEST_F(RuntimeContext, ResolveChecksInTheirOrder) {
  const std::string token = service_.issue_generation_token("pi-g");
  const std::string other = service_.issue_generation_token("pi-h");
  service_.register_attached_session(AgentType::AGENT_TYPE_PI, "pi-g", "sess-1", "q-1", "rt-1");
  service_.register_attached_session(AgentType::AGENT_TYPE_PI, "pi-g", "sess-2", "q-2", "");
  // The token's letters are raised and its digits left alone. The prefix has letters too, so the
  // result differs from the token even if the random part held digits only. The cast to unsigned
  // char is needed because toupper is undefined for negative values.
  std::string upper = token;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    std::string token;
    ResolveRuntimeContextRequest request;
    std::optional<Kind> refusal;
    ResolveRuntimeContextResponse answer;
  };
  // Most rows spoil one input and leave the rest valid, so the refusal can come from that check
  // alone. The row with a blank session id spoils the token, generation and kind as well, to show
  // that the session id comes first. In the last row the token is right for pi-h, but sess-1 is
  // bound under pi-g, so the proof passes and the lookup misses.
  const Case cases[] = {
      {"bound session", token, {"sess-1", "pi-g", "pi"}, std::nullopt, {"q-1", "rt-1"}},
      {"every key trimmed", " " + token, {" sess-1 ", " pi-g", "pi\n"}, std::nullopt, {"q-1", "rt-1"}},
      {"blank runtime id is answered", token, {"sess-2", "pi-g", "pi"}, std::nullopt, {"q-2", ""}},
      {"blank session id beats everything", "bad", {" ", "", ""}, Kind::InvalidBackendSessionId, {}},
      {"blank generation", token, {"sess-1", " ", "pi"}, Kind::StaleHostGeneration, {}},
      {"token of another generation is 401, not 409",
       other,
       {"sess-1", "pi-g", "pi"},
       Kind::InvalidToken,
       {}},
      {"token in other case", upper, {"sess-1", "pi-g", "pi"}, Kind::InvalidToken, {}},
      {"kind the token was not issued for", token, {"sess-1", "pi-g", "claude"}, Kind::InvalidToken, {}},
      {"unregistered session", token, {"sess-9", "pi-g", "pi"}, Kind::SessionContextUnavailable, {}},
      {"session bound under the other generation",
       other,
       {"sess-1", "pi-h", "pi"},
       Kind::SessionContextUnavailable,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = service_.resolve_with_token(c.token, c.request);
    if (c.refusal) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, *c.refusal);
    } else {
      ASSERT_TRUE(result) << result.error().code();
      EXPECT_EQ(*result, c.answer);
    }
  }
}

// Kind, generation and backend session id together name a binding, and registering the same three
// again replaces the stored pair: q-new takes the place of q-old.
TEST_F(RuntimeContext, RegistrationKeepsTheLastBindingAndIgnoresBlanks) {
  const std::string token = service_.issue_generation_token("pi-g");
  const ResolveRuntimeContextRequest request{"sess", "pi-g", "pi"};
  service_.register_attached_session(AgentType::AGENT_TYPE_PI, "pi-g", "sess", "q-old", "rt-old");
  service_.register_attached_session(AgentType::AGENT_TYPE_PI, "pi-g", "sess", "q-new", "rt-new");
  EXPECT_EQ(service_.resolve_with_token(token, request), (ResolveRuntimeContextResponse{"q-new", "rt-new"}));

  // Blank identity texts store nothing, so the binding above stays.
  service_.register_attached_session(AgentType::AGENT_TYPE_PI, "pi-g", "sess", "  ", "rt-x");
  service_.register_attached_session(AgentType::AGENT_TYPE_PI, " ", "sess", "q-x", "rt-x");
  service_.register_attached_session(AgentType::AGENT_TYPE_PI, "pi-g", "", "q-x", "rt-x");
  EXPECT_EQ(service_.resolve_with_token(token, request), (ResolveRuntimeContextResponse{"q-new", "rt-new"}));

  // A blank generation removes nothing. The call after it, with the full key, drops the binding
  // but not the token, so the refusal is SessionContextUnavailable and not InvalidToken.
  service_.unregister_backend_session(AgentType::AGENT_TYPE_PI, " ", "sess");
  EXPECT_TRUE(service_.resolve_with_token(token, request));
  service_.unregister_backend_session(AgentType::AGENT_TYPE_PI, "pi-g", "sess");
  EXPECT_EQ(service_.resolve_with_token(token, request).error().kind, Kind::SessionContextUnavailable);
}

TEST_F(RuntimeContext, TextsAreStoredAsGivenAndLookedUpTrimmed) {
  const std::string token = service_.issue_generation_token("pi-g");
  // Stored untrimmed: a request, whose keys are trimmed, cannot reach it.
  service_.register_attached_session(AgentType::AGENT_TYPE_PI, "pi-g", " sess ", "q", "rt");
  EXPECT_EQ(service_.resolve_with_token(token, {" sess ", "pi-g", "pi"}).error().kind,
            Kind::SessionContextUnavailable);
  // Only the request's keys are trimmed. The answer's texts are handed back as they were
  // registered, so " q " keeps its spaces.
  service_.register_attached_session(AgentType::AGENT_TYPE_PI, "pi-g", "sess", " q ", " rt ");
  EXPECT_EQ(service_.resolve_with_token(token, {"sess", "pi-g", "pi"}),
            (ResolveRuntimeContextResponse{" q ", " rt "}));
}

// The binding is stored under the Claude kind, and both ways to ask for it fail. Asking as "pi"
// passes the token check but looks under another kind; asking as "claude" finds the right kind but
// fails the token check, since the token was issued for "pi".
TEST_F(RuntimeContext, OnlyPiBindingsCanEverBeResolved) {
  const std::string token = service_.issue_generation_token("pi-g");
  service_.register_attached_session(AgentType::AGENT_TYPE_CLAUDE_CODE, "pi-g", "sess", "q", "rt");
  EXPECT_EQ(service_.resolve_with_token(token, {"sess", "pi-g", "pi"}).error().kind,
            Kind::SessionContextUnavailable);
  EXPECT_EQ(service_.resolve_with_token(token, {"sess", "pi-g", "claude"}).error().kind, Kind::InvalidToken);
}

// Both generations bind the same session id, "sess". The second binding must outlive the clearing
// of pi-g, which shows that clearing selects by generation and not by session.
TEST_F(RuntimeContext, ClearingAGenerationForgetsItsTokenBindingsAndWorktreeOnly) {
  const std::string token = service_.issue_generation_token("pi-g");
  const std::string kept = service_.issue_generation_token("pi-h");
  service_.record_generation_worktree("pi-g", "/work/a");
  service_.record_generation_worktree("pi-h", "/work/b");
  service_.register_attached_session(AgentType::AGENT_TYPE_PI, "pi-g", "sess", "q", "rt");
  service_.register_attached_session(AgentType::AGENT_TYPE_PI, "pi-h", "sess", "q2", "rt2");

  // A blank id is ignored; it must not be taken to mean every generation.
  service_.clear_host_generation("  ");
  EXPECT_TRUE(service_.verify_token(token, "pi", "pi-g"));

  service_.clear_host_generation("pi-g");
  EXPECT_EQ(service_.verify_token(token, "pi", "pi-g").error().kind, Kind::InvalidToken);
  // The token check comes before the lookup, so this refusal says nothing yet about the binding.
  // The token issued afresh below passes that check, and only then does SessionContextUnavailable
  // show that the binding is gone.
  EXPECT_EQ(service_.resolve_with_token(token, {"sess", "pi-g", "pi"}).error().kind, Kind::InvalidToken);
  EXPECT_EQ(service_.worktree_of_generation("pi-g"), std::nullopt);

  EXPECT_EQ(service_.resolve_with_token(kept, {"sess", "pi-h", "pi"}),
            (ResolveRuntimeContextResponse{"q2", "rt2"}));
  EXPECT_EQ(service_.worktree_of_generation("pi-h"), "/work/b");

  // The same id issued again gets a new token; the bindings stay gone.
  const std::string again = service_.issue_generation_token("pi-g");
  EXPECT_NE(again, token);
  EXPECT_EQ(service_.resolve_with_token(again, {"sess", "pi-g", "pi"}).error().kind,
            Kind::SessionContextUnavailable);
}

// The last worktree recorded wins, and a blank worktree or blank generation stores nothing, so
// /work/b stays. Unlike the token calls, this lookup does not trim its argument: " pi-g" finds
// nothing.
TEST_F(RuntimeContext, WorktreeOfGenerationIsAnExactLookup) {
  service_.record_generation_worktree("pi-g", "/work/a");
  service_.record_generation_worktree("pi-g", "/work/b");
  service_.record_generation_worktree("pi-g", "  ");
  service_.record_generation_worktree(" ", "/work/c");
  EXPECT_EQ(service_.worktree_of_generation("pi-g"), "/work/b");
  EXPECT_EQ(service_.worktree_of_generation(" pi-g"), std::nullopt);
  EXPECT_EQ(service_.worktree_of_generation(" "), std::nullopt);
}

TEST_F(RuntimeContext, NothingIsLoggedAndNoTokenEverAppearsInALogLine) {
  // The capture has to exist before the first call, or a line written while issuing would be
  // missed. The calls below cover issuing, registering, a passed and a refused proof, and
  // clearing.
  keshd::testing::LogCapture logs;
  const std::string token = service_.issue_generation_token("pi-g");
  service_.register_attached_session(AgentType::AGENT_TYPE_PI, "pi-g", "sess", "q", "rt");
  (void)service_.verify_token(token, "pi", "pi-g");
  (void)service_.resolve_with_token(token, {"sess", "pi-g", "pi"});
  (void)service_.resolve_with_token(token + "x", {"sess", "pi-g", "pi"});
  service_.clear_host_generation("pi-g");
  // Requiring an empty log is stricter than searching it for the token: even a masked token or a
  // harmless line fails here.
  EXPECT_EQ(logs.text(), "");
}

// Reading passes over a key it does not know, here "prompt", but refuses a request that lacks the
// generation and kind. Writing is compared as text, so the order of the keys is fixed too.
TEST(ResolveRuntimeContextRecords, ReadAndWriteTheirCamelCaseKeys) {
  auto request = quorval::records::from_json<ResolveRuntimeContextRequest>(
      R"({"prompt":"x","backendSessionId":"s","hostGenerationId":"pi-g","backendKind":"pi"})");
  ASSERT_TRUE(request) << request.error().to_string();
  EXPECT_EQ(*request, (ResolveRuntimeContextRequest{"s", "pi-g", "pi"}));
  EXPECT_FALSE(quorval::records::from_json<ResolveRuntimeContextRequest>(R"({"backendSessionId":"s"})"));
  EXPECT_EQ(quorval::records::to_json(ResolveRuntimeContextResponse{"q", "rt"}),
            R"({"quorvalSessionId":"q","runtimeId":"rt"})");
}

}  // namespace
}  // namespace keshd::runtime::context
