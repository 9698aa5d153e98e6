/*
 * Checks the two helpers that guard the path of a cloud request. One escapes a single value so
 * that it cannot end its segment or start a query; the other inspects a finished target and
 * refuses dot segments. Both are needed, because dots are unreserved: ".." passes the escaping
 * unchanged.
 */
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
  // Kept out of the table because a const char* would end at the NUL; the explicit length of 2
  // includes it.
  EXPECT_EQ(percent_encode(std::string_view("\0x", 2)), "%00x");
}

TEST(DotSegmentRefusal, RefusesTargetsWithADotSegmentInThePath) {
  struct Case {
    const char* target;
    const char* refused;  // the segment named in the error; null: may be sent
  };
  // Segments are compared after decoding once: "%2E." is refused as "..", while "%252e%252e"
  // decodes to "%2e%2e" and may be sent. Dots after "?" or "#" are not part of the path.
  const Case cases[] = {
      {"/v1/sessions/..?teamId=t", ".."},
      {"/v1/sessions/.", "."},
      {"/v1/sessions/./participants", "."},
      {"/v1/sessions/../participants", ".."},
      {"/v1/sessions/%2e%2e", ".."},
      {"/v1/sessions/%2E.", ".."},
      {"/v1/sessions/%2e/roster", "."},
      {"v1/..", ".."},
      {"/v1/sessions/s-1?teamId=..", nullptr},
      {"/v1/sessions/s-1#..", nullptr},
      {"/v1/sessions/...", nullptr},
      {"/v1/sessions/.a/..b", nullptr},
      {"/v1/sessions/%252e%252e", nullptr},
      {"/v1/sessions/%2e%2", nullptr},
      {"/v1/sessions/", nullptr},
  };
  for (const Case& c : cases) {
    const auto refusal = dot_segment_refusal(c.target);
    if (c.refused == nullptr) {
      EXPECT_FALSE(refusal) << c.target;
      continue;
    }
    ASSERT_TRUE(refusal) << c.target;
    EXPECT_EQ(refusal->message(), std::string("validation error: cloud request path refused: it holds a \"") +
                                      c.refused + "\" segment")
        << c.target;
  }
}

}  // namespace
}  // namespace keshd::backend::cloud_api
