// The invite claim against a real HTTP server on loopback and real files in
// a throw-away daemon home.

#include "onboarding/claim.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "config/daemon_config.hpp"
#include "config/home_tree.hpp"
#include "config/provider_config/provider_config.hpp"
#include "core/error.hpp"
#include "fakes/lock_waiter.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/fileio/edit_lock.hpp"
#include "quorval/testing/fake_http_server.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::onboarding {
namespace {

using quorval::testing::CannedResponse;
using quorval::testing::FakeHttpServer;

// `extra` has no counterpart in the outcome or the files, so a successful claim also shows that
// unknown members are tolerated.
constexpr std::string_view kAnswer =
    R"({"actorId":"agent-1","teamId":"team-a","actorType":"agent","displayName":"Build Bot",)"
    R"("refreshToken":"rt-secret","extra":1})";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch in the caller.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps the permission bits and drops the file type. If stat fails, the zeroed struct yields 0, so
// a comparison with 0600 fails too.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Gives each test its own home, layout and server. Tests queue the server's answer first and then
// call run(), which returns once the claim has ended.
class ClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable takes precedence over the link's address, so a value inherited from the
    // developer's shell would send the claims past the fake server.
    home_.set_env("QUORVAL_CLOUD_API_URL", std::nullopt);
    auto started = FakeHttpServer::start();
    // A fatal failure in SetUp skips the test body, which is why the tests can dereference
    // `server_` unchecked.
    ASSERT_TRUE(started.has_value());
    server_.emplace(std::move(*started));
  }

  // A link whose cloud address is the fake server, with trailing slashes.
  std::string link(std::string_view extra = "") const {
    // The token is escaped because a bare "+" in a query means a space: "tok%2Bx" arrives as
    // "tok+x". `extra` is appended to the query, so it has to begin with "&".
    return "quorval://invite?token=tok%2Bx&cloud_api_url=" + server_->url() + "//" + std::string(extra);
  }

  std::expected<InitOutcome, ClaimError> run(std::string text) {
    return keshd::testing::run_awaitable(init::run(layout_, std::move(text)));
  }

  quorval::testing::TempHome home_;
  // Built from `home_`, so it must stay declared after it: members are initialized in declaration
  // order.
  Layout layout_{home_.keshd_home()};
  std::optional<FakeHttpServer> server_;
};

TEST_F(ClaimTest, SuccessWritesTheThreeFiles) {
  server_->enqueue(CannedResponse{.status = 200, .body = std::string(kAnswer)});
  // A directory left from before the first claim, with a marker file to follow through the
  // adoption.
  std::filesystem::create_directories(layout_.team_state_dir("_unclaimed"));
  std::ofstream(layout_.team_state_dir("_unclaimed") / "keep.txt") << "x";

  const auto outcome = run(link("&broker=mqtts://broker:8883&support_owner=%20owner-7%20"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  const auto backend = layout_.team_state_dir("team-a") / "backend.toml";
  EXPECT_EQ(*outcome, (InitOutcome{.actor_id = "agent-1",
                                   .team_id = "team-a",
                                   .display_name = "Build Bot",
                                   .backend_toml = backend}));

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The link's address ends in "//", yet the target has a single leading slash: trailing slashes
  // are dropped for the request, though not in the stored address.
  EXPECT_EQ(requests[0].target, "/v1/invites/claim");
  EXPECT_EQ(requests[0].body, R"({"token":"tok+x"})");
  // The invite token in the body is the sole credential; the claimer has no session to authorize
  // with yet.
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);

  // backend.toml keeps the base address as resolved, slashes included.
  EXPECT_EQ(read_file(backend), "kind = \"cloud_api\"\n\n[cloud_api]\nurl = \"" + server_->url() +
                                    "//\"\nrefresh_token = \"rt-secret\"\nteam_id = \"team-a\"\n"
                                    "actor_id = \"agent-1\"\n");
  EXPECT_EQ(mode_of(backend), 0600u);
  // The unclaimed directory was adopted before the team's files were written.
  EXPECT_TRUE(std::filesystem::exists(layout_.team_state_dir("team-a") / "keep.txt"));
  // Adoption moves the directory rather than copying it, so the old name must be gone.
  EXPECT_FALSE(std::filesystem::exists(layout_.teams_dir() / "_unclaimed"));

  // The link carried "%20owner-7%20"; the surrounding spaces are trimmed before the owner is
  // stored.
  EXPECT_NE(read_file(layout_.support_file("team-a")).find("owner_actor_id = \"owner-7\""), std::string::npos);

  // No daemon.toml existed before, so these values come from the claim: the team and name from the
  // answer, the scheme and broker from the link.
  auto saved = config::DaemonConfig::load(layout_.daemon_toml());
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->active_team, "team-a");
  EXPECT_EQ(saved->actor.name, "Build Bot");
  EXPECT_EQ(saved->app_scheme, "quorval");
  EXPECT_EQ(saved->mqtt.broker_url, "mqtts://broker:8883");
  EXPECT_TRUE(saved->http.has_value());
  EXPECT_EQ(mode_of(layout_.daemon_toml()), 0600u);
}

// A second claim treats the two kinds of setting differently. A name the user chose outlives the
// answer's "Build Bot", while the broker and support owner follow the link: link() without extras
// names neither, so the old ones are removed.
TEST_F(ClaimTest, ReclaimKeepsACustomNameAndClearsTheBroker) {
  config::DaemonConfig before = config::DaemonConfig::bootstrap();
  before.actor.name = "my box";
  before.mqtt.broker_url = "mqtts://old:8883";
  ASSERT_TRUE(before.save(layout_.daemon_toml()).has_value());
  ASSERT_TRUE(config::home_tree::write_support_owner(layout_, "team-a", "old-owner").has_value());
  server_->enqueue(CannedResponse{.status = 200, .body = std::string(kAnswer)});

  ASSERT_TRUE(run(link()).has_value());
  auto saved = config::DaemonConfig::load(layout_.daemon_toml());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->actor.name, "my box");
  EXPECT_EQ(saved->mqtt.broker_url, "");
  EXPECT_FALSE(std::filesystem::exists(layout_.support_file("team-a")));
}

TEST_F(ClaimTest, FailuresWriteNothing) {
  // Status and body come first, as in the 500 case below; this particular 401 also gets a hint on
  // the next line.
  const std::string actionable =
      "cloud api claim failed (401 Unauthorized): {\"error\":\"member claim requires authentication\"}\n"
      "This is a teammate/member invite. `keshd init` requires an Agent invite; create one from the app's "
      "Invite dialog with Kind = Agent.";
  struct Case {
    const char* name;
    // Empty when the claim has to fail before it reaches the server.
    std::optional<CannedResponse> answer;
    std::string link_extra;
    bool malformed_link;
    std::string message;
    std::vector<std::string> causes;
  };
  const std::vector<Case> cases = {
      {"member invite", CannedResponse{.status = 401, .body = R"({"error":"member claim requires authentication"})"},
       "", false, actionable, {}},
      {"other status", CannedResponse{.status = 500, .body = "boom"}, "", false,
       "cloud api claim failed (500 Internal Server Error): boom", {}},
      {"no refresh token",
       CannedResponse{.status = 200,
                      .body = R"({"actorId":"a","teamId":"t","actorType":"agent","displayName":"d","refreshToken":null})"},
       "", false, "invite claim did not return a refresh token (kind=member?)", {}},
      {"missing member", CannedResponse{.status = 200, .body = R"({"actorId":"a","teamId":"t","actorType":"agent"})"},
       "", false, "decode claim response", {}},
      {"malformed link", std::nullopt, "", true, "invite url host must be 'invite', got Some(\"INVITE\")", {}},
  };
  // The cases share one home, so a file left by one of them would also fail those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) server_->enqueue(*c.answer);
    // The server's record grows across the cases, so requests are counted relative to this point.
    const auto before = server_->requests().size();
    const std::string text = c.malformed_link ? "quorval://INVITE?token=t&cloud_api_url=" + server_->url() : link();
    const auto outcome = run(text);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, c.message);
    // The cause is searched for the missing member's name instead of being compared whole, leaving
    // the decoder's wording free.
    if (std::string_view(c.name) == "missing member") {
      ASSERT_EQ(outcome.error().causes.size(), 1u);
      EXPECT_NE(outcome.error().causes[0].find("displayName"), std::string::npos) << outcome.error().causes[0];
    }
    if (std::string_view(c.name) == "member invite") {
      EXPECT_TRUE(outcome.error().causes.empty());
    }
    // A malformed link is refused before anything is sent; the other failures cost exactly one
    // request, so even a 500 is not retried.
    EXPECT_EQ(server_->requests().size(), before + (c.malformed_link ? 0u : 1u));
    // "t" is the team named in both 200 answers, which fail only after the server has replied.
    EXPECT_FALSE(std::filesystem::exists(layout_.teams_dir() / "t"));
    EXPECT_FALSE(std::filesystem::exists(layout_.teams_dir() / "team-a"));
    EXPECT_FALSE(std::filesystem::exists(layout_.daemon_toml()));
  }
}

// A running daemon keeps a rotated refresh token by reading backend.toml,
// checking it and writing it back, all under the file's edit lock. A claim
// (here in another process) made while that is under way waits for the lock,
// so it lands after the daemon's write instead of being overwritten by it.
TEST_F(ClaimTest, AClaimWaitsForADaemonWritingTheRefreshToken) {
  using config::provider_config::ProviderConfig;
  server_->enqueue(CannedResponse{.status = 200, .body = std::string(kAnswer)});
  const auto backend = layout_.team_state_dir("team-a") / "backend.toml";
  const ProviderConfig running{
      .url = server_->url() + "//", .refresh_token = "rt-old", .team_id = "team-a", .actor_id = "agent-1"};
  ASSERT_TRUE(ProviderConfig::write_backend_toml(backend, running).has_value());

  // The daemon's step, begun: the lock taken and the file read.
  std::optional<quorval::fileio::FileLock> daemon;
  {
    auto held = quorval::fileio::edit_lock::acquire(backend);
    ASSERT_TRUE(held.has_value());
    // Moved out of the block so that the lock outlasts it and can be released at a chosen moment
    // by reset().
    daemon.emplace(std::move(*held));
  }
  // This copy holds "rt-old" and is written back later; a claim finishing in between would be lost
  // to that write.
  auto on_disk = ProviderConfig::load_from_path(backend);
  ASSERT_TRUE(on_disk.has_value());

  const pid_t claim = ::fork();
  ASSERT_GE(claim, 0);
  // The child leaves through _exit, so it neither returns into the test runner nor runs the
  // fixture's destructors on the home it shares with the parent.
  if (claim == 0) {
    ::close(daemon->fd());  // the daemon's lock is not this process's
    ::_exit(run(link()).has_value() ? 0 : 1);
  }
  // Returns in either case: a claim that ignores the lock simply ends, and the test fails instead
  // of hanging.
  const test_locks::Reached reached =
      test_locks::wait_until_blocked_or_ended(claim, backend.string() + ".lock");
  EXPECT_TRUE(reached.waiting) << "the claim wrote backend.toml without waiting for its lock";

  // The daemon's step, ended: the rotated token written, the lock let go.
  on_disk->refresh_token = "rt-rotated";
  ASSERT_TRUE(ProviderConfig::write_backend_toml(backend, *on_disk).has_value());
  // Must come before waitpid: the child waits for this lock, so waiting for the child while
  // holding it would never end.
  daemon.reset();

  int status = reached.exit_status.value_or(0);
  // A child already seen to end has been collected, so its stored status is used instead of a
  // second wait.
  if (!reached.exit_status) ASSERT_EQ(::waitpid(claim, &status, 0), claim);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto claimed = ProviderConfig::load_from_path(backend);
  ASSERT_TRUE(claimed.has_value());
  // In the right order the token goes from "rt-old" to "rt-rotated" to "rt-secret"; without the
  // wait, "rt-rotated" would be last.
  EXPECT_EQ(claimed->refresh_token, "rt-secret") << "the claim's token was overwritten";
}

TEST_F(ClaimTest, TransportFailureIsThePostMessageOverItsCause) {
  // The address is taken while the server runs; once it has stopped, nothing answers there and the
  // POST itself fails.
  const std::string url = server_->url();
  server_->stop();
  const auto outcome = run("quorval://invite?token=t&cloud_api_url=" + url);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "POST /v1/invites/claim");
  EXPECT_EQ(outcome.error().causes.size(), 1u);
}

// Goes down the order of precedence: the variable with its spaces trimmed, then the link if the
// variable is blank or unset, then an error if the link's value is blank as well.
TEST_F(ClaimTest, TheVariableOverridesTheLinkAndBlankFallsBack) {
  home_.set_env("QUORVAL_CLOUD_API_URL", "  https://from-env.example  ");
  EXPECT_EQ(resolve_cloud_api_url(std::string("https://link.example")), "https://from-env.example");
  home_.set_env("QUORVAL_CLOUD_API_URL", "   ");
  EXPECT_EQ(resolve_cloud_api_url(std::string("https://link.example")), "https://link.example");
  home_.set_env("QUORVAL_CLOUD_API_URL", std::nullopt);
  const auto none = resolve_cloud_api_url(std::string(" "));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message,
            "Cloud API URL not configured. Set QUORVAL_CLOUD_API_URL or pass a valid invite URL.");
}

}  // namespace
}  // namespace keshd::onboarding
