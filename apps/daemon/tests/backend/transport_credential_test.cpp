/*
 * Checks how a transport gets its token: a cached credential close to its expiry is dropped first,
 * and then the backend is asked for a token. A fake backend supplies the expiry and the answer and
 * records the calls, so their order can be compared. The current time is passed in as a function,
 * which keeps the limits exact. Errors from the backend must reach the caller as they are.
 */
#include "backend/transport_credential.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "backend/deferred/deferred_backend.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/run_awaitable.hpp"

namespace keshd::backend {
namespace {

using keshd::testing::FakeBackend;
using keshd::testing::run_awaitable;
using Calls = std::vector<std::string>;

constexpr std::int64_t kNow = 1'700'000'000;

std::int64_t fixed_now() {
  return kNow;
}

// The limit is inclusive: 300 s left drops the credential, 301 s keeps it. The two extreme values
// guard the arithmetic, since subtracting the current time from the smallest 64-bit number would
// overflow.
TEST(TransportCredentialTest, ATokenExpiringWithinFiveMinutesIsDroppedBeforeTheTokenIsFetched) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> expiry;
    bool invalidated;
  };
  const std::vector<Case> cases = {
      {"no cached token", std::nullopt, false},
      {"expires in 301 s", kNow + 301, false},
      {"expires in exactly 300 s", kNow + 300, true},
      {"expires now", kNow, true},
      {"expired", kNow - 10, true},
      {"far future", std::numeric_limits<std::int64_t>::max(), false},
      {"far past", std::numeric_limits<std::int64_t>::min(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeBackend>();
    fake->credential_expiry = c.expiry;
    fake->answer<std::string>("auth_token", "token-1");

    EXPECT_EQ(run_awaitable(transport_credential(fake, fixed_now)), "token-1");
    // Dropping must come before fetching, or the fetch could hand back the old token.
    const Calls expected =
        c.invalidated ? Calls{"invalidate_cached_credential", "auth_token"} : Calls{"auth_token"};
    EXPECT_EQ(fake->calls(), expected);
  }
}

TEST(TransportCredentialTest, TheTokenErrorComesBackUnchanged) {
  auto fake = std::make_shared<FakeBackend>();
  fake->fail("auth_token", BackendError::provider("cloud_api", "refresh_coordinator_busy", "busy"));
  auto token = run_awaitable(transport_credential(fake, fixed_now));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), R"(cloud_api provider error: Some("refresh_coordinator_busy"): busy)");
}

// No clock is passed, so this also covers the default one.
TEST(TransportCredentialTest, BeforeOnboardingItFailsWithTheNotOnboardedError) {
  auto token = run_awaitable(transport_credential(deferred::DeferredBackend::create()));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "auth error: " + std::string(deferred::kNotOnboarded));
}

}  // namespace
}  // namespace keshd::backend
