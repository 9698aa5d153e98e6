/*
 * Pins down how a model id is divided into the part before its first slash and the rest.
 */
#include "runtime/pi_rpc/model_ids.hpp"

#include <gtest/gtest.h>

namespace keshd::runtime::pi_rpc {
namespace {

TEST(PiSplitModelId, SplitsAtTheFirstSlashWithBothSidesPresent) {
  struct Case {
    const char* id;
    std::optional<ModelIdParts> expected;
  };
  // Only the first slash counts: "a/b/c" gives "a" and "b/c", while "//x" fails because its first
  // part is empty.
  const Case cases[] = {
      {"anthropic/claude-sonnet", ModelIdParts{"anthropic", "claude-sonnet"}},
      {"a/b/c", ModelIdParts{"a", "b/c"}},
      {"x/y/z", ModelIdParts{"x", "y/z"}},
      {"p/ m", ModelIdParts{"p", " m"}},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"/x", std::nullopt},
      {"x/", std::nullopt},
      {"/", std::nullopt},
      {"//x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_model_id(c.id), c.expected) << c.id;
  }
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc
