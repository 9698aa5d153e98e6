#include "backend/cloud_api/path.hpp"

#include <gtest/gtest.h>

namespace keshd::backend::cloud_api {
namespace {

TEST(PercentEncode, KeepsUnreservedAndEscapesEveryOtherByte) {
  struct Case {
    const char* value;
    const char* encoded;
  };
  const Case cases[] = {
      {"abc-XYZ_0.9~", "abc-XYZ_0.9~"},
      {"a b", "a%20b"},
      {"a/b?c=d&e#f", "a%2Fb%3Fc%3Dd%26e%23f"},
      {"..", ".."},
      {"%", "%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
      {"+", "%2B"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(percent_encode(c.value), c.encoded) << c.value;
  EXPECT_EQ(percent_encode(std::string_view("\0x", 2)), "%00x");
}

}  // namespace
}  // namespace keshd::backend::cloud_api
