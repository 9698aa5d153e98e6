/*
 * Checks how credit problems are recognised in free error text: a code counts only as a whole
 * word, detection picks one error from the text, and that error turns back into its code.
 */
#include "runtime/credit_error/credit_error.hpp"

#include <gtest/gtest.h>

namespace keshd::runtime::credit_error {
namespace {

// Letters, digits and underscores next to the code make it part of a longer word; punctuation,
// line ends and "é" do not. A rejected first match must not end the search, as the row with two
// occurrences shows.
TEST(CreditError, ContainsTokenOnlyAsAWholeWord) {
  struct Case {
    const char* text;
    bool contained;
  };
  const Case cases[] = {
      {"insufficient_credits", true},     {"error: insufficient_credits.", true},
      {"(insufficient_credits)", true},   {"code=insufficient_credits\n", true},
      {"xinsufficient_credits", false},   {"insufficient_credits2", false},
      {"_insufficient_credits", false},   {"insufficient_credits_v2", false},
      {"INSUFFICIENT_CREDITS", false},    {"insufficient_creditsX then (insufficient_credits)", true},
      {"é-insufficient_credits-é", true}, {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(contains_token(c.text, "insufficient_credits"), c.contained) << c.text;
}

TEST(CreditError, DetectPrefersInsufficientCredits) {
  // The quota code stands first in the text, yet the credits code wins: rank decides, not
  // position.
  EXPECT_EQ(detect("quota_exceeded; insufficient_credits"), CreditError::InsufficientCredits);
  EXPECT_EQ(detect("429 quota_exceeded"), CreditError::QuotaExceeded);
  EXPECT_EQ(detect("quota_exceeded_soon"), std::nullopt);
  EXPECT_EQ(detect("overloaded"), std::nullopt);
  EXPECT_EQ(wire_text(CreditError::InsufficientCredits), "insufficient_credits");
  EXPECT_EQ(wire_text(CreditError::QuotaExceeded), "quota_exceeded");
}

}  // namespace
}  // namespace keshd::runtime::credit_error
