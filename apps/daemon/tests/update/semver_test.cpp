/*
 * Checks is_newer through tables of version pairs, one test run per row. A NewerCase holds both
 * arguments and the expected answer, and the single test body feeds them in and names the pair
 * when the result differs. The first table keeps the current version at 0.4.1-beta.135 and varies
 * the candidate; the second varies how both sides are written. A new ordering rule needs just a
 * new row.
 */
#include "update/semver.hpp"

#include <gtest/gtest.h>

namespace keshd::update {
namespace {

struct NewerCase {
  std::string candidate;
  std::string current;
  bool newer;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NewerCase. Without it a failing row is printed as raw bytes.
void PrintTo(const NewerCase& c, std::ostream* os) {
  *os << c.candidate << " over " << c.current;
}

class IsNewerTest : public ::testing::TestWithParam<NewerCase> {};

TEST_P(IsNewerTest, ComparesBySemanticVersionPrecedence) {
  const NewerCase& c = GetParam();
  EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

INSTANTIATE_TEST_SUITE_P(AgainstTheRunningVersion, IsNewerTest,
                         ::testing::Values(NewerCase{"0.4.1-beta.136", "0.4.1-beta.135", true},
                                           NewerCase{"0.4.1-rc.1", "0.4.1-beta.135", true},
                                           NewerCase{"0.4.1", "0.4.1-beta.135", true},
                                           NewerCase{"v0.4.2", "0.4.1-beta.135", true},
                                           NewerCase{"0.4.1-beta.135+1", "0.4.1-beta.135", true},
                                           NewerCase{"0.4.1-beta.135", "0.4.1-beta.135", false},
                                           NewerCase{"0.4.1-beta.99", "0.4.1-beta.135", false},
                                           NewerCase{"0.4.1-beta", "0.4.1-beta.135", false},
                                           NewerCase{"0.4.1-alpha.200", "0.4.1-beta.135", false},
                                           NewerCase{"0.4.0", "0.4.1-beta.135", false}));

// A side that cannot be read gives false whichever side it is, so 1.0.0 is not newer than
// "latest". The 10.0.0 row would fail if the major numbers were compared as text.
INSTANTIATE_TEST_SUITE_P(
    Forms, IsNewerTest,
    ::testing::Values(NewerCase{" \n vv0.5.0\n", "0.4.1", true},  // blanks and several "v"
                      NewerCase{"0.5.0", " v0.4.1 ", true},
                      NewerCase{"V0.5.0", "0.4.1", false},  // a capital V is not a version
                      NewerCase{"0.5", "0.4.1", false}, NewerCase{"01.2.3", "0.4.1", false},
                      NewerCase{"", "0.4.1", false}, NewerCase{"latest", "0.4.1", false},
                      NewerCase{"1.0.0", "latest", false},
                      NewerCase{"1.0.0-01", "0.4.1", false},  // leading zero in a numeric identifier
                      NewerCase{"1.0.0-alpha.1", "1.0.0-alpha", true},
                      NewerCase{"1.0.0-alpha.beta", "1.0.0-alpha.1", true},  // text above numbers
                      NewerCase{"10.0.0", "9.99.99", true},
                      // Build metadata breaks ties: "0" < "00" < "1" < "01", numbers below text.
                      NewerCase{"1.0.0+00", "1.0.0+0", true}, NewerCase{"1.0.0+1", "1.0.0+00", true},
                      NewerCase{"1.0.0+01", "1.0.0+1", true}, NewerCase{"1.0.0+a", "1.0.0+99", true},
                      NewerCase{"1.0.0+1.0", "1.0.0+1", true}, NewerCase{"1.0.0+1", "1.0.0+1", false}));

}  // namespace
}  // namespace keshd::update
