/*
 * Checks that a reply token is a stable handle for one pair of device id and binding. Both
 * token_for_binding and register_with_session give the same token for the same pair, and
 * binding_for and session_for then look things up from the token alone.
 */
#include "channels/reply_token/registry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keshd::channels::reply_token {
namespace {

// The registry is process-wide: each test uses its own device id, so its
// tokens are its own.

TEST(ReplyTokens, OneBindingGivesOneTokenPerDevice) {
  const std::string token = token_for_binding("dev-a", "wecom://c/b/single/u1");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(token_for_binding("dev-a", "wecom://c/b/single/u1"), token);
  EXPECT_NE(token_for_binding("dev-b", "wecom://c/b/single/u1"), token);
  EXPECT_NE(token_for_binding("dev-a", "wecom://c/b/single/u2"), token);
}

TEST(ReplyTokens, ATokenFindsItsBindingAndSession) {
  const std::string token = register_with_session("dev-find", "wecom://c/b/group/g1", "s1");
  EXPECT_EQ(token, token_for_binding("dev-find", "wecom://c/b/group/g1"));
  EXPECT_EQ(binding_for(token), "wecom://c/b/group/g1");
  EXPECT_EQ(session_for(token), "s1");
  // A well-formed token that was never handed out gives nullopt from both lookups.
  EXPECT_EQ(binding_for("0123456789abcdef0123456789abcdef"), std::nullopt);
  EXPECT_EQ(session_for("0123456789abcdef0123456789abcdef"), std::nullopt);
}

TEST(ReplyTokens, ARegistrationWithoutSessionKeepsTheKnownOne) {
  const std::string first = register_with_session("dev-keep", "seatalk://app/single/u1", std::nullopt);
  EXPECT_EQ(binding_for(first), "seatalk://app/single/u1");
  EXPECT_EQ(session_for(first), std::nullopt);

  register_with_session("dev-keep", "seatalk://app/single/u1", "s7");
  EXPECT_EQ(session_for(first), "s7");
  // Registering with nullopt does not clear the session: s7 survives this call, while the s8 below
  // replaces it. The token in first stays usable throughout because device and binding do not
  // change.
  register_with_session("dev-keep", "seatalk://app/single/u1", std::nullopt);
  EXPECT_EQ(session_for(first), "s7");
  register_with_session("dev-keep", "seatalk://app/single/u1", "s8");
  EXPECT_EQ(session_for(first), "s8");
}

}  // namespace
}  // namespace keshd::channels::reply_token
