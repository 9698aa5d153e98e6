/*
 * Turns an invite link into a configured daemon. The link is parsed, a cloud API address is
 * chosen, and the invite's token is posted there in exchange for the team, the actor and a refresh
 * token. Only then are files written: first the team's provider file and support owner, and last
 * daemon.toml, which makes the team active. Each failure that ends the run comes back as a
 * ClaimError, whose causes hold the lower-level texts.
 */
#include "onboarding/claim.hpp"

#include <boost/beast/http/status.hpp>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "config/home_tree.hpp"
#include "config/provider_config/paths.hpp"
#include "config/provider_config/provider_config.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/records/json.hpp"
#include "quorval/transport/http_client.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#ifndef KESHD_DOTENV_DIR
#define KESHD_DOTENV_DIR ""
#endif

namespace keshd::onboarding {
namespace {

constexpr std::string_view kLogTarget = "keshd::onboarding";
// A stored actor name equal to this counts as a placeholder, which daemon_config_for_invite
// replaces with the claimed display name.
constexpr std::string_view kUnclaimedName = "keshd (unclaimed)";
constexpr std::string_view kSendFailed = "POST /v1/invites/claim";
// Searched for in the error message, which includes the server's response body. If the server
// words it differently, the user still gets the plain error, only without the hint about Agent
// invites.
constexpr std::string_view kMemberClaimPhrase = "member claim requires authentication";

// The JSON body of the claim request. The token travels here and not in the URL.
struct ClaimRequest {
  std::string token;

  static constexpr auto describe() {
    namespace r = quorval::records;
    return r::record("ClaimRequest", r::field("token", &ClaimRequest::token));
  }
};

// Built outside the coroutine: GCC 12 mishandles the literals of a braced
// request inside a co_await expression.
quorval::transport::HttpRequest claim_request(const std::string& endpoint, std::string token) {
  return quorval::transport::HttpRequest{
      .method = "POST",
      .url = endpoint,
      .headers = {{"content-type", "application/json"}},
      .body = quorval::records::to_json(ClaimRequest{.token = std::move(token)})};
}

ClaimError error(std::string message, std::vector<std::string> causes = {}) {
  return ClaimError{.message = std::move(message), .causes = std::move(causes)};
}

// QUORVAL_CLOUD_API_URL in the build's .env, as written there.
std::optional<std::string> dotenv_cloud_api_url() {
  const std::string_view dir = KESHD_DOTENV_DIR;
  if (dir.empty()) return std::nullopt;
  // A regular file only, capped: a FIFO or a huge file there is no value.
  auto text = quorval::fileio::read_file(std::filesystem::path(dir) / ".env", {.max_bytes = 1 << 20});
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view trimmed = invite_url::trim_unicode_space(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    const auto eq = trimmed.find('=');
    // A line that is neither blank nor a comment and has no '=' ends the search without a value,
    // even if the key follows further down.
    if (eq == std::string_view::npos) return std::nullopt;
    // The key must match in full, so a line starting with "export " is passed over. The first
    // match decides.
    if (invite_url::trim_unicode_space(trimmed.substr(0, eq)) != "QUORVAL_CLOUD_API_URL") continue;
    std::string_view value = invite_url::trim_unicode_space(trimmed.substr(eq + 1));
    // Strips one pair of matching quotes: 'abc' becomes abc, while a value that opens with one
    // kind and closes with the other stays as it is. The size check matters for a lone quote
    // character, which is its own front and back: 1 - 2 would wrap around.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // Copied, because the view points into the line buffer, which dies with this function.
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

// Joins the message and its causes, outermost first: "write support.toml" with the cause "disk
// full" reads "write support.toml: disk full".
std::string ClaimError::chain() const {
  std::string out = message;
  for (const auto& cause : causes) out += ": " + cause;
  return out;
}

// The environment variable wins over the link's address, and that over the .env file. A candidate
// that is blank after trimming counts as not set, so a variable holding only spaces falls through
// to the link. The result is trimmed but not checked to be a valid URL.
std::expected<std::string, ClaimError> resolve_cloud_api_url(const std::optional<std::string>& link_url) {
  std::vector<std::optional<std::string>> candidates;
  if (const char* env = std::getenv("QUORVAL_CLOUD_API_URL"))
    candidates.emplace_back(env);
  candidates.push_back(link_url);
  candidates.push_back(dotenv_cloud_api_url());
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    const auto trimmed = invite_url::trim_unicode_space(*candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(
      error("Cloud API URL not configured. Set QUORVAL_CLOUD_API_URL or pass a valid invite URL."));
}

// Both strings are taken by value, so they live in the coroutine frame across the suspension.
// Trailing slashes are dropped before the path is added: a base ending in "host//" gives
// "host/v1/invites/claim", not a path with empty segments.
boost::asio::awaitable<std::expected<ClaimResponse, ClaimError>> bootstrap_claim_invite(std::string base_url,
                                                                                       std::string token) {
  namespace transport = quorval::transport;
  while (base_url.ends_with('/')) base_url.pop_back();
  const std::string endpoint = base_url + "/v1/invites/claim";

  auto client = transport::HttpClient::create();
  // Failing to create the client and failing to send share one message; the cause tells them
  // apart.
  if (!client) co_return std::unexpected(error(std::string(kSendFailed), {client.error().display()}));
  auto response = co_await client->send(claim_request(endpoint, std::move(token)));
  if (!response) co_return std::unexpected(error(std::string(kSendFailed), {response.error().display()}));

  // Redirect codes count as failures too: a 302 that arrives here is reported and not followed.
  if (response->status < 200 || response->status > 299) {
    const auto reason =
        boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(response->status));
    // The body goes into the message itself, not into the causes, because
    // actionable_invite_claim_error looks only at the message.
    co_return std::unexpected(error(fmt::format("cloud api claim failed ({} {}): {}", response->status,
                                                std::string_view(reason.data(), reason.size()), response->body)));
  }
  auto decoded = quorval::records::from_json<ClaimResponse>(response->body);
  // The reader's text leaves out the values it met: one may be the token.
  if (!decoded) co_return std::unexpected(error("decode claim response", {decoded.error().to_string_without_value()}));
  co_return std::move(*decoded);
}

// Adds advice when the server refused a member invite; other errors pass through unchanged. The
// original message stays in front of the advice.
ClaimError actionable_invite_claim_error(ClaimError claim_error) {
  if (claim_error.message.find(kMemberClaimPhrase) == std::string::npos) return claim_error;
  return error(claim_error.message +
               "\nThis is a teammate/member invite. `keshd init` requires an Agent invite; create one from the "
               "app's Invite dialog with Kind = Agent.");
}

// Starts from the loaded configuration, or from the bootstrap one if there is none, and overwrites
// only what the claim decides. An actor name the user has chosen is kept, while the actor id,
// active team, app scheme and broker address are replaced, so a broker from an earlier invite does
// not survive.
config::DaemonConfig daemon_config_for_invite(std::optional<config::DaemonConfig> loaded,
                                              const std::string& display_name, const std::string& team_id,
                                              const std::string& actor_id, const invite_url::ParsedInvite& invite) {
  config::DaemonConfig config = loaded ? std::move(*loaded) : config::DaemonConfig::bootstrap();
  config.actor.id = actor_id;
  if (config.actor.name.empty() || config.actor.name == kUnclaimedName) config.actor.name = display_name;
  config.active_team = team_id;
  config.app_scheme = invite.scheme;
  config.mqtt.broker_url = invite.broker.value_or("");
  // Existing HTTP settings stay untouched; defaults fill in only when the section is absent.
  if (!config.http) config.http = config::HttpConfig::default_config();
  return config;
}

}  // namespace keshd::onboarding

namespace keshd::onboarding::init {

// Nothing is written before the claim has succeeded and returned a refresh token, so a bad link or
// a refused invite leaves the disk as it was.
boost::asio::awaitable<std::expected<InitOutcome, ClaimError>> run(Layout layout, std::string link) {
  auto invite = invite_url::parse(link);
  if (!invite) co_return std::unexpected(ClaimError{.message = std::move(invite.error()), .causes = {}});
  auto base_url = resolve_cloud_api_url(invite->cloud_api_url);
  if (!base_url) co_return std::unexpected(std::move(base_url.error()));

  auto claimed = co_await bootstrap_claim_invite(*base_url, invite->token);
  if (!claimed) co_return std::unexpected(actionable_invite_claim_error(std::move(claimed.error())));
  // Must come before the provider is built below, which dereferences the optional refresh token.
  if (!claimed->refresh_token)
    co_return std::unexpected(
        ClaimError{.message = "invite claim did not return a refresh token (kind=member?)", .causes = {}});

  // A failure here is only logged, and the claim goes on to write the team's files.
  if (auto promoted = config::home_tree::promote_unclaimed(layout, claimed->team_id); !promoted)
    log::warn(kLogTarget, "could not adopt the unclaimed team directory", {{"error", promoted.error().message()}});

  const auto backend_path = config::provider_config::path_for_team(layout, claimed->team_id);
  // Stores the address the claim was actually sent to, which may come from the environment and
  // differ from the link's.
  const config::provider_config::ProviderConfig provider{.url = *base_url,
                                                         .refresh_token = *claimed->refresh_token,
                                                         .team_id = claimed->team_id,
                                                         .actor_id = claimed->actor_id};
  // Under the file's edit lock: a running daemon may be writing a rotated
  // refresh token into the file it has.
  if (auto written = config::provider_config::ProviderConfig::replace_backend_toml(backend_path, provider);
      !written)
    co_return std::unexpected(
        ClaimError{.message = fmt::format("write {}", backend_path.string()), .causes = {written.error().display()}});

  // The provider file is already written at this point and stays in place if this step or the next
  // one fails.
  if (auto support = config::home_tree::write_support_owner(layout, claimed->team_id, invite->support_owner);
      !support)
    co_return std::unexpected(ClaimError{.message = "write support.toml", .causes = {support.error().message()}});

  const auto daemon_toml = layout.daemon_toml();
  std::optional<config::DaemonConfig> loaded;
  // If loading fails, loaded stays empty and daemon_config_for_invite falls back to the bootstrap
  // configuration.
  if (auto read = config::DaemonConfig::load(daemon_toml)) loaded = std::move(*read);
  const auto amended = daemon_config_for_invite(std::move(loaded), claimed->display_name, claimed->team_id,
                                                claimed->actor_id, *invite);
  // Saved last, since it names the active team: by now that team's provider file exists.
  if (auto saved = amended.save(daemon_toml); !saved)
    co_return std::unexpected(
        ClaimError{.message = fmt::format("write daemon.toml: {}", saved.error().message()), .causes = {}});

  co_return InitOutcome{.actor_id = claimed->actor_id,
                        .team_id = claimed->team_id,
                        .display_name = claimed->display_name,
                        .backend_toml = backend_path};
}

}  // namespace keshd::onboarding::init

#pragma GCC diagnostic pop
