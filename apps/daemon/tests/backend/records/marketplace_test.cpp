// The marketplace search filters read from a form-encoded query string.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/records/marketplace.hpp"

namespace keshd::backend::records {
namespace {

TEST(MarketplaceSearch, Readings) {
  struct Case {
    std::string query;
    MarketplaceSearch search;
  };
  // Queries are split before they are decoded, so %3D inside a value does not separate anything,
  // and names are decoded too: %71 is q. The empty piece in && and the unknown name page are
  // skipped. Malformed escapes (%zz, %4) stay as written, while a decoded byte that is not UTF-8
  // becomes U+FFFD.
  const std::vector<Case> cases = {
      {"", {}},
      {"q=a%20b&limit=20", {.q = "a b", .limit = 20}},
      {"q=a+b", {.q = "a b"}},
      {"q=a&page=2", {.q = "a"}},
      {"q=", {.q = ""}},
      {"q", {.q = ""}},
      {"category=dev%2Fops&cursor=c%3D1&&limit=4294967295",
       {.category = "dev/ops", .cursor = "c=1", .limit = 4294967295u}},
      {"q=%E4%BD%A0%zz%4", {.q = "\xE4\xBD\xA0%zz%4"}},
      {"q=%FF", {.q = "\xEF\xBF\xBD"}},
      {"%71=named+by+escape", {.q = "named by escape"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto search = read_marketplace_search(c.query);
    ASSERT_TRUE(search) << search.error();
    EXPECT_EQ(*search, c.search);
  }
}

TEST(MarketplaceSearch, RefusalsNameTheParameter) {
  struct Case {
    std::string query;
    std::string message;
  };
  // 4294967295, accepted above, is the largest 32-bit unsigned value; one more is refused, and a
  // longer run of digits gets the same message. A repeated name is refused even when its first
  // value is empty, so presence counts, not content.
  const std::vector<Case> cases = {
      {"limit=-1", "limit: invalid digit found in string"},
      {"limit=abc", "limit: invalid digit found in string"},
      {"limit=", "limit: cannot parse integer from empty string"},
      {"limit=4294967296", "limit: number too large to fit in target type"},
      {"limit=99999999999999999999999", "limit: number too large to fit in target type"},
      {"q=a&q=b", "duplicate field `q`"},
      {"cursor=&cursor=x", "duplicate field `cursor`"},
      {"limit=1&limit=2", "duplicate field `limit`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto search = read_marketplace_search(c.query);
    ASSERT_FALSE(search);
    EXPECT_EQ(search.error(), c.message);
  }
}

}  // namespace
}  // namespace keshd::backend::records
