// DaemonOnboarding over a real DeferredBackend and real files: the claim
// installs the client it reads back from the active team's backend.toml.

#include "daemon/server/onboarding/daemon_onboarding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/daemon_config.hpp"
#include "core/error.hpp"
#include "config/provider_config/provider_config.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon::server::onboarding {
namespace {

using config::provider_config::ProviderConfig;
using http::setup::ClaimedIdentity;
using ClaimResult = std::expected<ClaimedIdentity, std::string>;

// Members are public because the case table's lambdas reach them through an OnboardingTest
// reference, which protected access would refuse even inside a derived test.
class OnboardingTest : public ::testing::Test {
 public:
  // What `keshd init` leaves: daemon.toml naming the team, and its backend.toml.
  void write_claim_files(const std::string& team, const std::string& actor) {
    config::DaemonConfig config = config::DaemonConfig::bootstrap();
    config.active_team = team;
    // A failed ASSERT returns from this helper only, so the calling test carries on to its own
    // checks.
    ASSERT_TRUE(config.save(layout_.daemon_toml()).has_value());
    const ProviderConfig provider{
        .url = "http://127.0.0.1:1", .refresh_token = "rt", .team_id = team, .actor_id = actor};
    // The file goes into the state directory of the same team that daemon.toml names, which is how
    // the claim finds it afterwards.
    ASSERT_TRUE(ProviderConfig::write_backend_toml(layout_.team_state_dir(team) / "backend.toml", provider)
                    .has_value());
  }

  // A claim that runs `effect`, then answers `result`.
  ClaimInvite claim_doing(std::function<void()> effect, ClaimResult result) {
    // The returned lambda is a coroutine, so its captures live in the lambda object and not in the
    // coroutine frame. That object must outlive the await, while the by-value invite is kept in
    // the frame. The result is copied out, so the same function can answer more than once.
    return [effect = std::move(effect), result = std::move(result),
            this](std::string invite) -> boost::asio::awaitable<ClaimResult> {
      invites_.push_back(std::move(invite));
      effect();
      co_return result;
    };
  }

  // Drives the coroutine to its end, so the tests can check its effects right after the call.
  ClaimResult claim(DaemonOnboarding& onboarding, std::string invite) {
    return keshd::testing::run_awaitable(onboarding.claim(std::move(invite)));
  }

  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
  // Shared by each DaemonOnboarding a test creates, which lets one object's claim be observed
  // through the backend or through another object.
  std::shared_ptr<backend::deferred::DeferredBackend> backend_ = backend::deferred::DeferredBackend::create();
  std::vector<std::string> invites_;
};

const ClaimedIdentity kClaimed{.actor_id = "agent-1", .team_id = "team-a", .display_name = "Build Bot"};

TEST_F(OnboardingTest, UnclaimedHasNoIdentity) {
  DaemonOnboarding onboarding(backend_, layout_, claim_doing([] {}, kClaimed));
  EXPECT_FALSE(onboarding.is_claimed());
  EXPECT_EQ(onboarding.identity(), std::nullopt);
}

TEST_F(OnboardingTest, ClaimInstallsTheClientOfTheNewBackendToml) {
  // The effect writes both files before the answer is returned, the order a successful claim
  // relies on: the client is built from backend.toml once the answer is in.
  DaemonOnboarding onboarding(backend_, layout_,
                              claim_doing([this] { write_claim_files("team-a", "agent-1"); }, kClaimed));
  EXPECT_EQ(claim(onboarding, "quorval://invite?token=t1"), ClaimResult(kClaimed));
  EXPECT_EQ(invites_, std::vector<std::string>{"quorval://invite?token=t1"});
  EXPECT_TRUE(onboarding.is_claimed());
  // The identity carries the two ids only; the display name is part of the claim's answer.
  EXPECT_EQ(onboarding.identity(),
            (http::setup::OnboardedIdentity{.actor_id = "agent-1", .team_id = "team-a"}));
  // Every holder of the server's backend sees the client.
  ASSERT_NE(backend_->inner_opt(), nullptr);
  EXPECT_EQ(backend_->inner_opt()->team_id(), "team-a");
}

TEST_F(OnboardingTest, FailuresInstallNothing) {
  struct Case {
    const char* name;
    std::function<void(OnboardingTest&)> effect;
    ClaimResult answer;
    std::string expected_prefix;
  };
  // The claim's own error must come through unchanged, while failures after a successful answer
  // gain the "read new backend.toml: " prefix. The last case cuts the file to 5 bytes, so it
  // exists but fails in the parser, which adds a second prefix.
  const Case cases[] = {
      {"the claim fails", [](OnboardingTest&) {},
       std::unexpected(std::string("cloud api claim failed (403 Forbidden): {\"error\":\"expired\"}")),
       "cloud api claim failed (403 Forbidden): {\"error\":\"expired\"}"},
      {"daemon.toml names the team but its backend.toml is missing",
       [](OnboardingTest& test) {
         config::DaemonConfig config = config::DaemonConfig::bootstrap();
         config.active_team = "team-a";
         ASSERT_TRUE(config.save(test.layout_.daemon_toml()).has_value());
       },
       kClaimed, "read new backend.toml: "},
      {"backend.toml does not parse",
       [](OnboardingTest& test) {
         test.write_claim_files("team-a", "agent-1");
         std::filesystem::resize_file(test.layout_.team_state_dir("team-a") / "backend.toml", 5);
       },
       kClaimed, "read new backend.toml: parse backend.toml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left by the previous case would otherwise satisfy this one: the missing backend.toml
    // case needs a home without it.
    std::filesystem::remove_all(layout_.home());
    DaemonOnboarding onboarding(backend_, layout_, claim_doing([&] { c.effect(*this); }, c.answer));
    auto result = claim(onboarding, "quorval://invite?token=t1");
    ASSERT_FALSE(result.has_value());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message may vary.
    EXPECT_EQ(result.error().rfind(c.expected_prefix, 0), 0u) << result.error();
    EXPECT_FALSE(onboarding.is_claimed());
    // The backend is shared by the whole loop, so a client installed by an earlier case would show
    // up here too.
    EXPECT_EQ(backend_->inner_opt(), nullptr);
  }
}

TEST_F(OnboardingTest, ALaterClaimReplacesTheClientButNotTheIdentity) {
  DaemonOnboarding first(backend_, layout_,
                         claim_doing([this] { write_claim_files("team-a", "agent-1"); }, kClaimed));
  const ClaimedIdentity second_identity{.actor_id = "agent-2", .team_id = "team-b", .display_name = "Other"};
  DaemonOnboarding second(backend_, layout_,
                          claim_doing([this] { write_claim_files("team-b", "agent-2"); }, second_identity));

  ASSERT_TRUE(claim(first, "invite-1").has_value());
  // Taken before the second claim, to prove below that the client itself was exchanged.
  const auto first_client = backend_->inner_opt();
  EXPECT_EQ(claim(second, "invite-2"), ClaimResult(second_identity));

  EXPECT_NE(backend_->inner_opt(), first_client);
  EXPECT_EQ(backend_->inner_opt()->team_id(), "team-b");
  EXPECT_EQ(first.identity(), (http::setup::OnboardedIdentity{.actor_id = "agent-1", .team_id = "team-a"}));
  // The second object answers agent-1 of team-a although its own claim returned agent-2 of team-b.
  // The first identity therefore holds across objects, while the backend already talks for team-b.
  EXPECT_EQ(second.identity(), first.identity());
}

}  // namespace
}  // namespace keshd::daemon::server::onboarding
