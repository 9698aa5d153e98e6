/*
 * Checks how a team's managed-LLM state is fetched from the cloud, kept for a while and reused
 * when the cloud fails. A fake backend supplies the answers and records the calls, and a clock
 * moved by hand decides when a kept answer is too old. Tests look at the returned state, the
 * number of cloud calls and the log. The last ones cover the local proxy base and the gateway
 * token source, where the first value set stays in force.
 */
#include "runtime/managed_llm/resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "backend/interface_records.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"

namespace keshd::runtime::managed_llm {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;
using Kind = ManagedLlmState::Kind;

class ManagedLlmResolverTest : public ::testing::Test {
 protected:
  // The clock reads now_ each time it is called, so a test ages the kept answer just by adding to
  // now_.
  ManagedLlmResolverTest() : resolver_(cloud_, [this] { return now_; }) {}

  void answer_enabled(std::string base) {
    keshd::backend::ManagedLlmConfig config;
    config.enabled = true;
    config.base_url = std::move(base);
    config.models = {{"m-1", "Model One"}, {"m-2", ""}};
    cloud_->answer<keshd::backend::ManagedLlmConfig>("managed_llm_config", config);
  }

  // The fake records each call as a name and a team, and only the exact pair for t1, the team
  // resolve() asks for, is counted.
  std::size_t cloud_calls() {
    const auto calls = cloud_->calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "managed_llm_config:t1"));
  }

  ManagedLlmState resolve() { return keshd::testing::run_awaitable(resolver_.resolve("t1")); }

  // cloud_ must stay above resolver_: members are initialised in the order they are declared, and
  // the resolver is built from this pointer.
  std::shared_ptr<keshd::testing::FakeBackend> cloud_ = std::make_shared<keshd::testing::FakeBackend>();
  steady_clock::time_point now_ = steady_clock::time_point(seconds(1000));
  ManagedLlmResolver resolver_;
};

TEST_F(ManagedLlmResolverTest, AnEnabledAnswerCarriesBaseAndModelsWithAnEmptyName) {
  answer_enabled("https://gw.example");
  const ManagedLlmState state = resolve();
  ASSERT_EQ(state.kind, Kind::Enabled);
  EXPECT_EQ(state.provider.display_name, "");
  EXPECT_EQ(state.provider.base_url, "https://gw.example");
  // ASSERT, so that a shorter list ends the test here instead of being indexed past its end.
  ASSERT_EQ(state.provider.models.size(), 2u);
  EXPECT_EQ(state.provider.models[0].id, "m-1");
  EXPECT_EQ(state.provider.models[0].name, "Model One");
  EXPECT_EQ(state.provider.models[1].id, "m-2");
}

// Being enabled is not enough: an absent or blank base address gives Disabled. So does a
// default-constructed config. These are definite answers from the cloud, unlike Unresolved.
TEST_F(ManagedLlmResolverTest, EnabledWithoutAUsableBaseIsDisabled) {
  for (std::optional<std::string> base : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    // A new resolver for each case; a shared one would answer the second case from the state kept
    // for the first.
    ManagedLlmResolver resolver(cloud_);
    keshd::backend::ManagedLlmConfig config;
    config.enabled = true;
    config.base_url = base;
    cloud_->answer<keshd::backend::ManagedLlmConfig>("managed_llm_config", config);
    EXPECT_EQ(keshd::testing::run_awaitable(resolver.resolve("t1")).kind, Kind::Disabled);
  }
  ManagedLlmResolver resolver(cloud_);
  cloud_->answer<keshd::backend::ManagedLlmConfig>("managed_llm_config", keshd::backend::ManagedLlmConfig{});
  EXPECT_EQ(keshd::testing::run_awaitable(resolver.resolve("t1")).kind, Kind::Disabled);
}

// The requests at 30 s and 59 s are served from the kept answer, so the count stays at 1; at 60 s
// the cloud is asked again. Reading the answer does not renew it, or the request at 59 s would
// have put off the second call.
TEST_F(ManagedLlmResolverTest, AnAnswerStaysFreshForFiftyNineWholeSeconds) {
  answer_enabled("https://gw.example");
  resolve();
  now_ += seconds(30);
  EXPECT_EQ(resolve().kind, Kind::Enabled);
  now_ += seconds(29);
  resolve();
  EXPECT_EQ(cloud_calls(), 1u);
  now_ += seconds(1);  // 60 s after the answer
  resolve();
  EXPECT_EQ(cloud_calls(), 2u);
}

TEST_F(ManagedLlmResolverTest, ACloudFailureAnswersTheLastKnownStateAndAsksAgainNextTime) {
  keshd::testing::LogCapture logs;
  answer_enabled("https://gw.example");
  const ManagedLlmState first = resolve();
  now_ += seconds(600);
  cloud_->fail("managed_llm_config", keshd::backend::BackendError::auth("offline"));
  EXPECT_EQ(resolve(), first);
  EXPECT_NE(logs.text().find("warning managed LLM cloud fetch failed; using last-known managed LLM state "
                             "team_id=t1 error="),
            std::string::npos)
      << logs.text();
  now_ += seconds(1);
  EXPECT_EQ(resolve(), first);
  // One call for the answer, one for the failure at 600 s and one for the failure at 601 s. Had
  // the first failure made the old state fresh again, the last request would not have reached the
  // cloud and the count would be 2.
  EXPECT_EQ(cloud_calls(), 3u);
}

// With no earlier state to fall back on the result is Unresolved, which keeps "not known" apart
// from the definite Disabled.
TEST_F(ManagedLlmResolverTest, ACloudFailureForAnUnseenTeamIsUnresolved) {
  keshd::testing::LogCapture logs;
  cloud_->fail("managed_llm_config", keshd::backend::BackendError::auth("offline"));
  EXPECT_EQ(resolve().kind, Kind::Unresolved);
  EXPECT_NE(logs.text().find("managed LLM cloud fetch failed"), std::string::npos);
}

// There is no proxy base until a local one is set. The second call to set_local_http_base changes
// nothing, and both slashes at the end of the first base are cut before the path is added.
TEST_F(ManagedLlmResolverTest, TheProxyBaseFollowsTheFirstLocalBaseWithOneSlash) {
  EXPECT_EQ(resolver_.ai_proxy_base("t1"), std::nullopt);
  resolver_.set_local_http_base("http://127.0.0.1:4100//");
  resolver_.set_local_http_base("http://127.0.0.1:9999");
  EXPECT_EQ(resolver_.ai_proxy_base("t 1"), "http://127.0.0.1:4100/v1/ai/teams/t 1");
}

// Without a source there is no token. The second source would give tok-2, so reading tok-1 shows
// that it was ignored, and the count of 1 after two reads shows that the first token is kept.
TEST_F(ManagedLlmResolverTest, TheGatewayTokenComesFromTheFirstSourceMintedOnce) {
  EXPECT_EQ(resolver_.gateway_token(), std::nullopt);
  int minted = 0;
  resolver_.set_tokens(gateway_token::GatewayTokenSource(
      [&minted](const std::vector<std::string>&, std::chrono::seconds, const std::optional<std::string>&) {
        ++minted;
        return std::string("tok-1");
      }));
  resolver_.set_tokens(gateway_token::GatewayTokenSource(
      [](const std::vector<std::string>&, std::chrono::seconds, const std::optional<std::string>&) {
        return std::string("tok-2");
      }));
  EXPECT_EQ(resolver_.gateway_token(), "tok-1");
  EXPECT_EQ(resolver_.gateway_token(), "tok-1");
  EXPECT_EQ(minted, 1);
}

}  // namespace
}  // namespace keshd::runtime::managed_llm
