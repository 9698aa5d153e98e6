/*
 * Feeds a table of cases to first_available, which picks one id from an optional preferred id
 * followed by the fallbacks in order. A candidate must equal an id on offer byte for byte, with no
 * trimming and no case folding. An empty offer list means nothing is known, so there the first
 * non-blank candidate is taken unchecked.
 */
#include "workspace/model_catalog/model_resolution.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace keshd::workspace::model_catalog {
namespace {

TEST(FirstAvailable, PicksTheFirstQualifyingCandidate) {
  struct Case {
    const char* name;
    std::optional<std::string> preferred;
    std::vector<std::string> fallbacks;
    std::vector<std::string> available;
    std::optional<std::string> expected;
  };
  // With p preferred, fallbacks x then f, and just f on offer, p and x are passed over and f is
  // returned.
  const std::vector<Case> cases = {
      {"nothing known: the preferred id", "p", {"f"}, {}, "p"},
      {"nothing known: first non-blank", " ", {"", "f", "g"}, {}, "f"},
      {"nothing known: unchanged, untrimmed", std::nullopt, {" f "}, {}, " f "},
      {"preferred on offer", "p", {"f"}, {"f", "p"}, "p"},
      {"preferred not on offer", "p", {"x", "f"}, {"f"}, "f"},
      {"blank never matches, even on offer", " ", {"f"}, {" ", "f"}, "f"},
      {"white space makes a different id", " f", {"f "}, {"f"}, std::nullopt},
      {"case matters", "F", {}, {"f"}, std::nullopt},
      {"no candidates", std::nullopt, {}, {"f"}, std::nullopt},
      {"no candidates, nothing known", std::nullopt, {}, {}, std::nullopt},
      {"only blanks", "", {"\t", "\u3000"}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_available(c.preferred, c.fallbacks, c.available), c.expected);
  }
}

}  // namespace
}  // namespace keshd::workspace::model_catalog
