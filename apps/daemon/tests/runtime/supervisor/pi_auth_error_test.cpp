/*
 * Checks how an agent error is sorted into a failed login with a reason or into any other error.
 * Each case compares the whole classified value, so both the chosen alternative and its text
 * count.
 */
#include "runtime/supervisor/pi_auth_error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace keshd::runtime::supervisor {
namespace {

TEST(PiAuthErrorClassify, TakesTheReasonAfterTheFirstFailedMarker) {
  using Failed = PiAuthError::Failed;
  using Other = PiAuthError::Other;
  struct Case {
    std::string_view name;
    KeshError error;
    std::variant<Failed, Other> expected;
  };
  // The text after the first "failed: " is the reason, so "step failed: inner failed: deep" gives
  // "inner failed: deep". With nothing after the marker the result is Other, which keeps the full
  // message behind "agent error: ".
  const std::vector<Case> cases{
      {"marker and reason", KeshError::agent("pi auth login failed: invalid api key"),
       Failed{"invalid api key"}},
      {"first marker wins", KeshError::agent("step failed: inner failed: deep"),
       Failed{"inner failed: deep"}},
      {"marker at the very end", KeshError::agent("pi auth login failed: "),
       Other{"agent error: pi auth login failed: "}},
      {"no marker", KeshError::agent("unknown provider"), Other{"agent error: unknown provider"}},
      {"marker without its spaces", KeshError::agent("login failed:nothing"),
       Other{"agent error: login failed:nothing"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PiAuthError::classify(c.error).value(), c.expected) << c.name;
}

}  // namespace
}  // namespace keshd::runtime::supervisor
