// The setup page's claim end to end: the real invite claim against a cloud
// on loopback, then the client read back from the written backend.toml.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon/server/onboarding/daemon_onboarding.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/fake_http_server.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon::server::onboarding {
namespace {

using http::setup::ClaimedIdentity;
using quorval::testing::CannedResponse;
using quorval::testing::FakeHttpServer;

// Returns only the permission bits: a regular file's 0100600 masked with 0777 gives 0600. If stat
// fails, the test is marked failed but goes on, and the zeroed struct makes the result 0.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class InviteClaimTest : public ::testing::Test {
 protected:
  // The ASSERT also guards the tests: when SetUp fails fatally, GoogleTest skips the test body, so
  // no test dereferences an empty server_.
  void SetUp() override {
    home_.set_env("QUORVAL_CLOUD_API_URL", std::nullopt);
    auto started = FakeHttpServer::start();
    ASSERT_TRUE(started.has_value());
    server_.emplace(std::move(*started));
  }

  // Runs the asynchronous claim to its end, so a test can check the result and the files on the
  // next line.
  std::expected<ClaimedIdentity, std::string> claim(std::string link) {
    return keshd::testing::run_awaitable(onboarding_.claim(std::move(link)));
  }

  // Points the claim at the loopback server. The query is left open at its end, so a test can
  // append more parameters with "&".
  std::string link() const { return "quorval://invite?token=tok&cloud_api_url=" + server_->url(); }

  // Order matters here: members are built from top to bottom, so layout_ needs home_, and
  // onboarding_ needs both backend_ and layout_.
  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
  std::shared_ptr<backend::deferred::DeferredBackend> backend_ = backend::deferred::DeferredBackend::create();
  DaemonOnboarding onboarding_{backend_, layout_, invite_claim(layout_)};
  std::optional<FakeHttpServer> server_;
};

TEST_F(InviteClaimTest, ClaimWritesTheFilesAndOnboardsTheDaemon) {
  server_->enqueue(CannedResponse{
      .status = 200,
      .body = R"({"actorId":"agent-1","teamId":"team-a","actorType":"agent","displayName":"Build Bot",)"
              R"("refreshToken":"rt-secret"})"});
  const auto claimed = claim(link() + "&support_owner=owner-7");
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_EQ(*claimed, (ClaimedIdentity{.actor_id = "agent-1", .team_id = "team-a", .display_name = "Build Bot"}));
  EXPECT_EQ(mode_of(layout_.team_state_dir("team-a") / "backend.toml"), 0600u);
  EXPECT_TRUE(std::filesystem::exists(layout_.support_file("team-a")));
  EXPECT_EQ(mode_of(layout_.daemon_toml()), 0600u);
  // The same object must report the new identity at once, without being rebuilt from the files.
  EXPECT_TRUE(onboarding_.is_claimed());
  EXPECT_EQ(onboarding_.identity(),
            (http::setup::OnboardedIdentity{.actor_id = "agent-1", .team_id = "team-a"}));
}

// All cases share one fixture, so a case that left a claim or a daemon.toml behind would also
// spoil the checks of those after it.
TEST_F(InviteClaimTest, FailuresAreTheOutermostMessageAndLeaveTheDaemonUnclaimed) {
  struct Case {
    const char* name;
    // Empty when the claim should fail on the link itself, before any request needs an answer.
    std::optional<CannedResponse> answer;
    std::string link;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"member invite", CannedResponse{.status = 401, .body = "member claim requires authentication"}, link(),
       "cloud api claim failed (401 Unauthorized): member claim requires authentication\n"
       "This is a teammate/member invite. `keshd init` requires an Agent invite; create one from the app's "
       "Invite dialog with Kind = Agent."},
      {"other status", CannedResponse{.status = 403, .body = "nope"}, link(),
       "cloud api claim failed (403 Forbidden): nope"},
      {"undecodable answer", CannedResponse{.status = 200, .body = "not json"}, link(), "decode claim response"},
      {"malformed link", std::nullopt, "https://invite?token=t",
       "invite url scheme must be a Quorval app scheme (e.g. quorval, quorval-dev), got https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) server_->enqueue(*c.answer);
    const auto claimed = claim(c.link);
    // Stops the whole test, not just this case, because error() may not be read from a result that
    // holds a value.
    ASSERT_FALSE(claimed.has_value());
    EXPECT_EQ(claimed.error(), c.message);
    EXPECT_FALSE(onboarding_.is_claimed());
    EXPECT_FALSE(std::filesystem::exists(layout_.daemon_toml()));
  }
}

}  // namespace
}  // namespace keshd::daemon::server::onboarding
