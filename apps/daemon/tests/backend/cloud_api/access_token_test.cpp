// The access token: its cache, single-flight refresh, back-offs and the
// rejected flag, against a loopback cloud and a clock moved by hand.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cloud_fixture.hpp"
#include "fakes/run_awaitable.hpp"

namespace keshd::backend::cloud_api {
namespace {

using keshd::testing::run_awaitable;
using namespace testing;
using namespace std::chrono_literals;
using error::backend_error::Provider;

// Builds the refresh answer by plain joining, so the token text must need no JSON escaping.
// Without an expiry the member is left out entirely, not sent as null: "T" with 5 gives
// {"accessToken":"T","expiresAt":5}, and "T" alone gives {"accessToken":"T"}.
std::string token_answer(const std::string& access, std::optional<std::int64_t> expires_at) {
  std::string body = R"({"accessToken":")" + access + "\"";
  if (expires_at) body += R"(,"expiresAt":)" + std::to_string(*expires_at);
  return body + "}";
}

class CloudAccessToken : public CloudTest {};

// All ten calls are started before the loop runs, so they meet an empty cache together. The first
// has to refresh and the other nine must take its result instead of sending their own.
TEST_F(CloudAccessToken, TenConcurrentCallersShareOneRefresh) {
  CloudApiBackend backend = make_backend();
  boost::asio::io_context io;
  std::vector<std::expected<std::string, BackendError>> tokens;
  for (int i = 0; i < 10; ++i) {
    // The handlers run on the one thread inside io.run(), so pushing into the shared vector needs
    // no lock. The captured references stay valid because run() returns before they go out of
    // scope.
    boost::asio::co_spawn(io, backend.access_token(),
                          [&](std::exception_ptr, std::expected<std::string, BackendError> token) {
                            tokens.push_back(std::move(token));
                          });
  }
  io.run();
  ASSERT_EQ(tokens.size(), 10u);
  for (const auto& token : tokens) {
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(*token, "AT-SECRET-1");
  }
  EXPECT_EQ(refreshes().size(), 1u);
}

// The same sharing, one level up: each GET has to get a token before it can be sent, so ten
// requests on an empty cache must still cost one refresh.
TEST_F(CloudAccessToken, TenConcurrentRequestsWithAnEmptyCacheSendOneRefresh) {
  CloudApiBackend backend = make_backend();
  boost::asio::io_context io;
  int ok = 0;
  for (int i = 0; i < 10; ++i) {
    boost::asio::co_spawn(
        io, backend.get<Echo>("/v1/me"),
        [&](std::exception_ptr, std::expected<Echo, BackendError> answer) { ok += answer ? 1 : 0; });
  }
  io.run();
  EXPECT_EQ(ok, 10);
  // One refresh for ten successful requests; the check below then shows that each GET carried the
  // token from it.
  EXPECT_EQ(refreshes().size(), 1u);
  for (const auto& get : requests_to("/v1/me"))
    EXPECT_EQ(get.header("authorization"), "Bearer AT-SECRET-1");
}

TEST_F(CloudAccessToken, ATokenIsReusedUntilAMinuteBeforeItExpires) {
  CloudApiBackend backend = make_backend();
  // The expiry is in epoch seconds on the manual clock, so the test moves to both sides of the
  // limit without waiting.
  const std::int64_t expires = ManualClock::kStartEpoch + 3600;
  script.enqueue_refresh(json(200, token_answer("AT-SECRET-A", expires)));
  EXPECT_EQ(run_awaitable(backend.access_token()), "AT-SECRET-A");
  EXPECT_EQ(backend.cached_credential_expiry_epoch(), expires);

  // 61 seconds are left, one more than the margin, so the cached token still serves and no second
  // refresh is sent.
  clock->set_epoch(expires - 61);
  EXPECT_EQ(backend.cached_access_token(), "AT-SECRET-A");
  EXPECT_EQ(run_awaitable(backend.access_token()), "AT-SECRET-A");
  EXPECT_EQ(refreshes().size(), 1u);

  // Exactly 60 seconds left already counts as too near the expiry: the limit itself belongs to the
  // refresh side.
  clock->set_epoch(expires - 60);
  EXPECT_EQ(backend.cached_access_token(), std::nullopt);
  script.enqueue_refresh(json(200, token_answer("AT-SECRET-B", expires + 3600)));
  EXPECT_EQ(run_awaitable(backend.access_token()), "AT-SECRET-B");
  EXPECT_EQ(refreshes().size(), 2u);
}

// Without an expiry there is nothing to measure the one-minute margin against, so the token goes
// to the caller that asked and the cache stays empty. The second call therefore refreshes again
// and gets a different token.
TEST_F(CloudAccessToken, ATokenWithoutExpiryIsUsedOnceAndNeverCached) {
  CloudApiBackend backend = make_backend();
  script.enqueue_refresh(json(200, token_answer("AT-SECRET-A", std::nullopt)));
  script.enqueue_refresh(json(200, token_answer("AT-SECRET-B", std::nullopt)));
  EXPECT_EQ(run_awaitable(backend.access_token()), "AT-SECRET-A");
  EXPECT_EQ(backend.cached_access_token(), std::nullopt);
  EXPECT_EQ(backend.cached_credential_expiry_epoch(), std::nullopt);
  EXPECT_EQ(run_awaitable(backend.access_token()), "AT-SECRET-B");
  EXPECT_EQ(refreshes().size(), 2u);
}

// One failing refresh answer and what must follow from it: the error text, the length of the hold
// and whether the refresh token counts as rejected.
struct BackoffCase {
  const char* name;
  CannedResponse answer;
  std::string display;  // of the first error
  std::chrono::seconds backoff;
  bool rejected;
};

TEST_F(CloudAccessToken, AFailedRefreshHoldsEveryCallerOffForItsBackoff) {
  // The 400 and 401 rows set the rejected flag and hold for 10 seconds; the others hold for 5 and
  // leave it clear. The text comes from error_description or msg. A blank error_description falls
  // back to the general text even though the 403 body also has a message. In the last row the body
  // is 13 characters long, so the missing field is reported at column 13, its closing brace.
  const std::vector<BackoffCase> cases = {
      {"401 with a description", json(401, R"({"error_description":"refresh token revoked","message":"x"})"),
       "auth error: refresh token revoked", 10s, true},
      {"400 with msg", json(400, R"({"msg":"bad token"})"), "auth error: bad token", 10s, true},
      {"500 with a page",
       {.status = 500, .headers = {}, .body = "<html>oops</html>"},
       "auth error: failed to refresh access token",
       5s,
       false},
      {"403 with a blank description", json(403, R"({"error_description":" ","message":"m"})"),
       "auth error: failed to refresh access token", 5s, false},
      {"a redirect",
       {.status = 302, .headers = {{"Location", "https://elsewhere.quorval.test/"}}, .body = ""},
       "auth error: failed to refresh access token",
       5s,
       false},
      {"200 without a token", json(200, R"({"token":"x"})"),
       "cloud_api provider error: None: error decoding response body: missing field `accessToken` at line 1 "
       "column 13",
       5s, false},
  };
  for (const BackoffCase& c : cases) {
    CloudApiBackend backend = make_backend();
    // Each case has a new backend, but the record of refreshes runs on through the whole test, so
    // counts are taken relative to this value.
    const std::size_t before = refreshes().size();
    script.enqueue_refresh(c.answer);
    auto first = run_awaitable(backend.access_token());
    ASSERT_FALSE(first) << c.name;
    EXPECT_EQ(first.error().message(), c.display) << c.name;
    EXPECT_EQ(backend.refresh_token_rejected(), c.rejected) << c.name;

    // Within the back-off: the stored message, no code, nothing sent.
    clock->advance(c.backoff - 1s);
    auto held = run_awaitable(backend.access_token());
    ASSERT_FALSE(held) << c.name;
    // The held error is a Provider error whatever kind the first one was. Its message is the full
    // displayed text of the first error, so displaying it adds the provider prefix in front.
    const auto* provider = std::get_if<Provider>(&held.error().value());
    ASSERT_NE(provider, nullptr) << c.name;
    EXPECT_EQ(provider->code, std::nullopt) << c.name;
    EXPECT_EQ(provider->message, c.display) << c.name;
    EXPECT_EQ(refreshes().size(), before + 1) << c.name;

    // After it: asked again, and a success clears the flag.
    clock->advance(1s);
    // The two steps add up to exactly the back-off, so the hold has ended at that very second. The
    // count of before + 2 shows that this call really sent a refresh.
    auto again = run_awaitable(backend.access_token());
    ASSERT_TRUE(again) << c.name << ": " << again.error().message();
    EXPECT_EQ(refreshes().size(), before + 2) << c.name;
    EXPECT_FALSE(backend.refresh_token_rejected()) << c.name;
  }
}

// The flag is sticky across failures that say nothing about the refresh token: the 401 sets it,
// the 503 leaves it set, and only the successful refresh clears it.
TEST_F(CloudAccessToken, OnlyARefusedRefreshTokenChangesTheRejectedFlag) {
  CloudApiBackend backend = make_backend();
  script.enqueue_refresh(json(401, "{}"));
  EXPECT_FALSE(run_awaitable(backend.access_token()));
  EXPECT_TRUE(backend.refresh_token_rejected());
  // Steps past the 10-second hold of the 401; otherwise the next call would get the stored error
  // and the queued 503 would not be reached.
  clock->advance(10s);
  script.enqueue_refresh(json(503, "{}"));
  EXPECT_FALSE(run_awaitable(backend.access_token()));
  EXPECT_TRUE(backend.refresh_token_rejected());
  // The 503 holds for 5 seconds only, so this is enough for the next refresh to go out.
  clock->advance(5s);
  EXPECT_TRUE(run_awaitable(backend.access_token()));
  EXPECT_FALSE(backend.refresh_token_rejected());
}

TEST_F(CloudAccessToken, ARefreshThatCannotBeSentIsANetworkErrorHeldForFiveSeconds) {
  // Stopped before the first call, so the connection itself fails and no HTTP status is involved.
  cloud.stop();
  CloudApiBackend backend = make_backend();
  auto first = run_awaitable(backend.access_token());
  ASSERT_FALSE(first);
  // Only the start of the message is compared, because the text after it is the reason for the
  // failed connection, which can differ between systems.
  const std::string prefix =
      "cloud_api provider error: None: connection failed (" + cloud.url() + "/v1/auth/refresh): ";
  EXPECT_TRUE(first.error().message().starts_with(prefix)) << first.error().message();
  clock->advance(4s);
  auto held = run_awaitable(backend.access_token());
  ASSERT_FALSE(held);
  // The provider prefix appears twice here: once inside the stored message and once from
  // displaying the held error that carries it.
  EXPECT_EQ(held.error().message(), "cloud_api provider error: None: " + first.error().message());
}

TEST_F(CloudAccessToken, InvalidatingEndsTheBackoffAtOnce) {
  CloudApiBackend backend = make_backend();
  script.enqueue_refresh(json(401, "{}"));
  EXPECT_FALSE(run_awaitable(backend.access_token()));
  // The clock is not moved, so without this call the next one would still fall within the 10
  // seconds that follow a 401.
  backend.invalidate_cached_credential();
  EXPECT_TRUE(run_awaitable(backend.access_token()));
  EXPECT_EQ(refreshes().size(), 2u);
}

// A 401 from an endpoint proves the cached token useless, so the refresh it causes must not be
// stopped by a hold left over from an earlier failure. The test needs a usable cached token and a
// running back-off at the same time, which it gets by moving the wall clock back.
TEST_F(CloudAccessToken, AnEndpoint401DuringABackoffRefreshesAtOnce) {
  CloudApiBackend backend = make_backend();
  const std::int64_t expires = ManualClock::kStartEpoch + 3600;
  script.enqueue_refresh(json(200, token_answer("AT-SECRET-A", expires)));
  ASSERT_TRUE(run_awaitable(backend.access_token()));
  // Near its expiry the refresh fails, so a back-off starts...
  clock->set_epoch(expires - 30);
  // With 30 seconds left the token is inside the one-minute margin, so this call has to refresh,
  // and the 500 starts a hold of 5 seconds.
  script.enqueue_refresh(json(500, "{}"));
  ASSERT_FALSE(run_awaitable(backend.access_token()));
  // ...and the wall clock is set back: the cached token serves again while
  // the back-off (on the monotonic clock) still runs.
  clock->set_epoch(ManualClock::kStartEpoch);
  // The endpoint refuses the first GET; the repeated one finds no queued refusal and succeeds.
  script.enqueue_api(json(401, R"({"error":{"message":"revoked"}})"));
  auto answer = run_awaitable(backend.get<Echo>("/v1/me"));
  ASSERT_TRUE(answer) << answer.error().message();
  const auto gets = requests_to("/v1/me");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].header("authorization"), "Bearer AT-SECRET-A");
  EXPECT_EQ(gets[1].header("authorization"), "Bearer AT-SECRET-1");
  // The three are the first token, the failed 500 and the one caused by the endpoint's 401.
  EXPECT_EQ(refreshes().size(), 3u);
}

TEST_F(CloudAccessToken, ACallerThatWaitsTooLongForARunningRefreshIsTurnedAway) {
  // The waiting limit is far shorter than the refresh, which stays held until the second caller
  // has been turned away.
  CloudApiBackend backend = make_backend({.refresh_lock_wait = 50ms});
  script.hold_refreshes();
  // The refresh answers without an expiry, so nothing is cached by it.
  script.enqueue_refresh(json(200, token_answer("AT-SECRET-A", std::nullopt)));
  boost::asio::io_context io;
  std::optional<std::expected<std::string, BackendError>> first, second;
  // Started first, so this caller begins the refresh and the one below becomes the waiter.
  boost::asio::co_spawn(
      io, backend.access_token(),
      [&](std::exception_ptr, std::expected<std::string, BackendError> token) { first = token; });
  boost::asio::co_spawn(io, backend.access_token(),
                        [&](std::exception_ptr, std::expected<std::string, BackendError> token) {
                          // Releasing the answer only here fixes the order: the second caller has
                          // already failed when the first one gets its token.
                          second = token;
                          script.release();
                        });
  io.run();

  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "AT-SECRET-A");
  ASSERT_TRUE(second && !*second);
  // Unlike an error from the back-off, this one carries a code, so a caller can tell a busy
  // refresh from a failed one.
  const auto* busy = std::get_if<Provider>(&second->error().value());
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->code, "refresh_coordinator_busy");
  EXPECT_EQ(busy->message, "token refresh coordinator is busy");

  // The refresh that finished after the busy failure cleared it: the next
  // caller refreshes at once instead of being held off.
  EXPECT_EQ(run_awaitable(backend.access_token()), "AT-SECRET-1");
  // One refresh for the first caller and one for the last; the caller that was turned away sent
  // none.
  EXPECT_EQ(refreshes().size(), 2u);
}

TEST_F(CloudAccessToken, ARefreshThatTakesTooLongTimesOut) {
  // The held refresh cannot answer within 100 ms, so the timeout decides the outcome.
  CloudApiBackend backend = make_backend({.refresh_timeout = 100ms});
  script.hold_refreshes();
  boost::asio::io_context io;
  std::optional<std::expected<std::string, BackendError>> token;
  boost::asio::co_spawn(io, backend.access_token(),
                        [&](std::exception_ptr, std::expected<std::string, BackendError> t) {
                          // The answer is let go only after the timeout has been reported, so it
                          // cannot arrive first and turn the failure into a success.
                          token = t;
                          script.release();
                        });
  io.run();
  ASSERT_TRUE(token && !*token);
  EXPECT_EQ(token->error().message(), "cloud_api provider error: None: token refresh timed out");
  // A timeout starts the 5-second hold like other failures: at 4 seconds the stored text comes
  // back with a second prefix, and at 5 the next refresh is sent.
  clock->advance(4s);
  EXPECT_EQ(run_awaitable(backend.access_token()).error().message(),
            "cloud_api provider error: None: cloud_api provider error: None: token refresh timed out");
  clock->advance(1s);
  EXPECT_TRUE(run_awaitable(backend.access_token()));
}

}  // namespace
}  // namespace keshd::backend::cloud_api
