/*
 * Checks the token store by itself, without a server. The root token is given at construction and
 * verified by comparison, while minted tokens go into a table and are found by lookup until they
 * expire. The last test covers the text form of timestamps.
 */
#include "http/tokens/token_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

namespace keshd::http::tokens {
namespace {

using namespace std::chrono_literals;

TEST(TokenStoreTest, OnlyTheExactRootTokenVerifies) {
  const TokenStore store("root-token-text");
  EXPECT_TRUE(store.verify_root("root-token-text"));
  // One character short, one too many, and one that differs only in case.
  for (const char* candidate : {"", "root-token-tex", "root-token-textx", "root-token-texT"}) {
    SCOPED_TRACE(candidate);
    EXPECT_FALSE(store.verify_root(candidate));
  }
}

TEST(TokenStoreTest, MintedTokensAreLiveUntilTheirExpiryAndTheRootIsNotOne) {
  const TokenStore store("root");
  auto [token, info] = store.mint({"admin", "admin"}, 3600s, std::string("cli"));
  EXPECT_EQ(token.size(), 43u);
  // The form of a random (version 4) UUID: the third group starts with 4, the fourth with 8, 9, a
  // or b.
  EXPECT_TRUE(std::regex_match(
      info.token_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << info.token_id;
  const auto found = store.lookup(token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->token_id, info.token_id);
  EXPECT_EQ(found->scopes, (std::vector<std::string>{"admin", "admin"}));
  EXPECT_EQ(found->label, "cli");
  EXPECT_EQ(found->expires_at - found->created_at, 3600s);
  // The root token is known to verify_root only; lookup finds minted tokens.
  EXPECT_FALSE(store.lookup("root"));

  // A copy of the handle shares the table.
  const TokenStore copy = store;
  EXPECT_TRUE(copy.lookup(token));

  // Live means strictly before the expiry: a token minted with no lifetime
  // is already refused.
  auto [expired, expired_info] = store.mint({"admin"}, 0s, std::nullopt);
  EXPECT_FALSE(store.lookup(expired));
  EXPECT_NE(expired, token);
  EXPECT_NE(expired_info.token_id, info.token_id);
}

TEST(TokenStoreTest, TimesAreWrittenInUtcWithTheFewestFractionDigits) {
  const auto base = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 12h;
  EXPECT_EQ(rfc3339_utc(base), "2024-05-01T12:00:00Z");
  // Digits come in groups of three: 250 ms gives .250 rather than .25, 1 us needs six digits and 7
  // ns nine.
  EXPECT_EQ(rfc3339_utc(base + 250ms), "2024-05-01T12:00:00.250Z");
  EXPECT_EQ(rfc3339_utc(base + 1us), "2024-05-01T12:00:00.000001Z");
  EXPECT_EQ(rfc3339_utc(base + 7ns), "2024-05-01T12:00:00.000000007Z");
}

}  // namespace
}  // namespace keshd::http::tokens
