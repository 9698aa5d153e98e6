#include "telemetry/dsn.hpp"

#include <gtest/gtest.h>

namespace keshd::telemetry {
namespace {

struct DsnCase {
  std::string text;
  std::string endpoint;  // empty: the text is not a DSN
};

void PrintTo(const DsnCase& c, std::ostream* os) {
  *os << (c.text.empty() ? "(empty)" : c.text);
}

class DsnTest : public ::testing::TestWithParam<DsnCase> {};

TEST_P(DsnTest, ParsesAndDerivesTheEnvelopeEndpoint) {
  const DsnCase& c = GetParam();
  auto dsn = parse_dsn(c.text);
  if (c.endpoint.empty()) {
    EXPECT_FALSE(dsn.has_value()) << c.text;
    return;
  }
  ASSERT_TRUE(dsn.has_value()) << c.text;
  EXPECT_EQ(envelope_url(*dsn), c.endpoint);
  EXPECT_EQ(dsn->text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Dsns, DsnTest,
    ::testing::Values(DsnCase{"https://0123456789abcdef0123456789abcdef@o1.ingest.example.com/42",
                              "https://o1.ingest.example.com/api/42/envelope/"},
                      DsnCase{"http://key@127.0.0.1:8123/7", "http://127.0.0.1:8123/api/7/envelope/"},
                      DsnCase{"https://key:secret@example.com/reports/sub/9/",
                              "https://example.com/reports/sub/api/9/envelope/"},
                      DsnCase{"http://key@[::1]:9000/3", "http://[::1]:9000/api/3/envelope/"},
                      DsnCase{"https://example.com/42", ""},           // no public key
                      DsnCase{"https://key@example.com/", ""},         // no project
                      DsnCase{"https://key@example.com/project", ""},  // project id not numeric
                      DsnCase{"ftp://key@example.com/42", ""}, DsnCase{"https://key@example.com/42?x=1", ""},
                      DsnCase{"false", ""}, DsnCase{"", ""}));

TEST(DsnAuthTest, NamesTheProtocolVersionKeyAndClient) {
  auto dsn = parse_dsn("https://abc123@example.com/42");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(auth_header(*dsn, "keshd.telemetry/1.0"),
            "Sentry sentry_version=7, sentry_key=abc123, sentry_client=keshd.telemetry/1.0");
}

}  // namespace
}  // namespace keshd::telemetry
