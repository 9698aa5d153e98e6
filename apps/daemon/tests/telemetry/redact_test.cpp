#include "telemetry/redact.hpp"

#include <gtest/gtest.h>

namespace keshd::telemetry {
namespace {

struct MaskCase {
  std::string in;
  std::string out;
};

void PrintTo(const MaskCase& c, std::ostream* os) {
  *os << c.in.substr(0, 40);
}

class MaskSecretsTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSecretsTest, HidesTheSecretAndKeepsTheRest) {
  EXPECT_EQ(mask_secrets(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MaskSecretsTest,
    ::testing::Values(
        MaskCase{"login failed password=hunter2 user=ann", "login failed password=*** user=ann"},
        MaskCase{"GET /v1/setup?access_token=abc123&x=1 failed", "GET /v1/setup?access_token=***&x=1 failed"},
        MaskCase{R"(body {"refreshToken": "r-1-2-3", "teamId": "t1"})",
                 R"(body {"refreshToken": "***", "teamId": "t1"})"},
        MaskCase{"header Authorization: Bearer eyJabc.def.ghi rejected",
                 "header Authorization: Bearer *** rejected"},
        MaskCase{"sent bearer abcdefghijklmnop to the gateway", "sent bearer *** to the gateway"},
        MaskCase{"clone https://x-access-token:ghs_abcdefghij@github.com/o/r.git",
                 "clone https://x-access-token:***@github.com/o/r.git"},
        MaskCase{"provider key sk-proj-aaaaaaaaaaaaaaaaaaaaaaaa refused", "provider key *** refused"},
        MaskCase{"aws AKIAIOSFODNN7EXAMPLE denied", "aws *** denied"},
        MaskCase{"api_key: 'zz top'", "api_key: '***'"},
        MaskCase{"app_secret = s3cr3t;", "app_secret = ***;"},
        MaskCase{"-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----",
                 "-----BEGIN PRIVATE KEY-----***-----END PRIVATE KEY-----"},
        // Nothing secret: left alone.
        MaskCase{"max_tokens=4096 exceeded", "max_tokens=4096 exceeded"},
        MaskCase{"retry 3 of 5 failed for https://example.com/a?b=1",
                 "retry 3 of 5 failed for https://example.com/a?b=1"},
        MaskCase{"basic setup done", "basic setup done"},
        MaskCase{"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
                 "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"}));

TEST(MaskHomeTest, ReplacesEveryOccurrence) {
  EXPECT_EQ(mask_home("cannot read /Users/member/x.txt or /Users/member/y", "/Users/member"),
            "cannot read ~/x.txt or ~/y");
  EXPECT_EQ(mask_home("nothing here", "/Users/member"), "nothing here");
  EXPECT_EQ(mask_home("/a/b", ""), "/a/b");
}

}  // namespace
}  // namespace keshd::telemetry
