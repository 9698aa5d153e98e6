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
        // Names that mark a secret without saying "password".
        MaskCase{"imap_pass=hunter2 host=mx", "imap_pass=*** host=mx"},
        MaskCase{"smtp_pass: \"p w\" port: 25", "smtp_pass: \"***\" port: 25"},
        MaskCase{"login pass=hunter2 ok", "login pass=*** ok"},
        // JSON as debug quoting escapes it.
        MaskCase{R"(body "{\"token\":\"t-1-2\",\"team\":\"t1\"}")",
                 R"(body "{\"token\":\"***\",\"team\":\"t1\"}")"},
        // A table or list under a secret's name is masked whole.
        MaskCase{R"({"secret": {"value": "s-9", "n": [1, "}"]}, "team": "t1"})",
                 R"({"secret": ***, "team": "t1"})"},
        MaskCase{"tokens=4 token=[\"a\", \"b\"] end", "tokens=4 token=*** end"},
        // A value on the indented lines below its name.
        MaskCase{"password:\n  hunter2\nuser: ann", "password:\n***\nuser: ann"},
        MaskCase{"secret: |\n  line one\n  line two\r\nnext: 1", "secret: \n***\r\nnext: 1"},
        // A long credential after the name and a space.
        MaskCase{"oss_team_secret " + std::string(64, 'a') + " rejected", "oss_team_secret *** rejected"},
        MaskCase{"password reset failed", "password reset failed"},
        // Token shapes.
        MaskCase{"bot MTA4NzY1NDMyMTA5ODc2NTQzMg.GabcDe.abcdefghijklmnopqrstuvwxyz0123 denied",
                 "bot *** denied"},
        MaskCase{"registry npm_abcdefghijklmnopqrstuvwxyz0123456789 ok", "registry *** ok"},
        MaskCase{"stripe sk_live_abcdefghijklmnop1234 ok", "stripe *** ok"},
        // A key block cut off before its end line hides everything after it.
        MaskCase{"key -----BEGIN RSA PRIVATE KEY-----\nMIIEvQIBADANBg\nkiG9w0BAQE",
                 "key -----BEGIN RSA PRIVATE KEY-----***"},
        // Nothing secret: left alone.
        MaskCase{"bypass=on compass: north", "bypass=on compass: north"},
        MaskCase{"version 1.2.3 of a.b.c", "version 1.2.3 of a.b.c"},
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
