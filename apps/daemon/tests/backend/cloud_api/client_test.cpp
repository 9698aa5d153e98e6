/*
 * Checks the small functions a cloud call leans on, without a server: making request ids, reading
 * answers and error bodies, and deciding whether a cached token may still be used. For a failed
 * call, read_error_envelope yields an optional envelope, and decode_error combines such a value
 * with the HTTP status into a backend error. A good answer goes through decode_response instead,
 * and a failed refresh has a message reader of its own. The current time is passed in as an
 * argument, so the token cases do not depend on the real clock.
 */
#include "backend/cloud_api/client.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "backend/cloud_api/refresh.hpp"
#include "backend/cloud_api/token_state.hpp"

namespace keshd::backend::cloud_api {
namespace {

// The id is a UUID without its hyphens. In the hyphenated form the version digit is at index 14
// and the variant digit at 19; with two and three hyphens gone before them, they land at 12 and
// 16.
TEST(CloudRequestId, IsThirtyTwoLowerCaseHexDigitsOfARandomV4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = request_id();
    // A wrong length ends the test here, before id[12] and id[16] are read.
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4') << id;                                          // version 4
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;  // RFC 4122 variant
    seen.insert(id);
  }
  // The set drops repeats, so 200 entries mean that no two ids were equal.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(CloudErrorEnvelope, ReadsOnlyAWholeEnvelope) {
  struct Case {
    const char* body;
    std::optional<CloudErrorEnvelope> expected;
  };
  // The message must be a text, though it may be empty. The code may be missing or null, but a
  // code of the wrong kind spoils the envelope: code 5 with message "m" gives nothing, not the
  // message alone. A repeated "error" or text after the object is refused as well, while unknown
  // members are skipped.
  const std::vector<Case> cases = {
      {R"({"error":{"code":"gone","message":"no such session"}})",
       CloudErrorEnvelope{{"gone", "no such session"}}},
      {R"({"error":{"message":"no such session"}})", CloudErrorEnvelope{{std::nullopt, "no such session"}}},
      {R"({"error":{"code":null,"message":""}})", CloudErrorEnvelope{{std::nullopt, ""}}},
      {R"( {"x":[1,{"y":2}],"error":{"message":"m","extra":{"deep":[true]}}} )",
       CloudErrorEnvelope{{std::nullopt, "m"}}},
      {"", std::nullopt},
      {"<html>502 Bad Gateway</html>", std::nullopt},
      {"no such session", std::nullopt},
      {"[]", std::nullopt},
      {R"({"message":"top level"})", std::nullopt},
      {R"({"error":{"code":"c"}})", std::nullopt},
      {R"({"error":{"code":"c","message":null}})", std::nullopt},
      {R"({"error":{"message":5}})", std::nullopt},
      {R"({"error":{"code":5,"message":"m"}})", std::nullopt},
      {R"({"error":"text"})", std::nullopt},
      {R"({"error":{"message":"a"},"error":{"message":"b"}})", std::nullopt},
      {R"({"error":{"message":"m"}} trailing)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_error_envelope(c.body), c.expected) << c.body;
  }
}

TEST(CloudDecodeError, TurnsStatusAndEnvelopeIntoTheBackendError) {
  const CloudErrorEnvelope with_code{{"conflict", "already there"}};
  const CloudErrorEnvelope without_code{{std::nullopt, "no such session"}};
  struct Case {
    std::uint16_t status;
    std::optional<CloudErrorEnvelope> envelope;
    std::string display;
  };
  // The status picks the variant: 401 is an auth error, 404 is not found, and the other statuses
  // here are provider errors. Only the last kind shows the code, as Some("conflict") or None. The
  // fallback text is for a missing envelope; an envelope with an empty message keeps it, so the
  // 400 case ends right after the colon.
  const std::vector<Case> cases = {
      {401, with_code, "auth error: already there"},
      {401, std::nullopt, "auth error: Cloud API unauthorized"},
      {404, with_code, "not found: already there"},
      {404, without_code, "not found: no such session"},
      {404, std::nullopt, "not found: not found"},
      {409, with_code, "cloud_api provider error: Some(\"conflict\"): already there"},
      {500, without_code, "cloud_api provider error: None: no such session"},
      {500, std::nullopt,
       "cloud_api provider error: None: Cloud API request failed with status 500 Internal Server Error"},
      {502, std::nullopt,
       "cloud_api provider error: None: Cloud API request failed with status 502 Bad Gateway"},
      {503, std::nullopt,
       "cloud_api provider error: None: Cloud API request failed with status 503 Service Unavailable"},
      {302, std::nullopt, "cloud_api provider error: None: Cloud API request failed with status 302 Found"},
      {599, std::nullopt,
       "cloud_api provider error: None: Cloud API request failed with status 599 <unknown status code>"},
      {400, CloudErrorEnvelope{{std::nullopt, ""}}, "cloud_api provider error: None: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_error(c.status, c.envelope).message(), c.display) << c.status;
  }
  // std::get throws if the variant is not Provider, which fails the test. The code is compared by
  // itself here, apart from the display text.
  const auto provider = std::get<error::backend_error::Provider>(decode_error(409, with_code).value());
  EXPECT_EQ(provider.provider, "cloud_api");
  EXPECT_EQ(provider.code, "conflict");
  EXPECT_TRUE(std::holds_alternative<error::backend_error::Auth>(decode_error(401, with_code).value()));
  EXPECT_TRUE(
      std::holds_alternative<error::backend_error::NotFound>(decode_error(404, std::nullopt).value()));
}

TEST(CloudDecodeResponse, AnEmptyOrMismatchedBodyIsTheJsonVariant) {
  struct Answer {
    std::string id;
    static constexpr auto describe() {
      namespace r = quorval::records;
      return r::record("Answer", r::field("id", &Answer::id));
    }
  };
  auto good = decode_response<Answer>(R"({"id":"s1","extra":1})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->id, "s1");
  // The bodies fail in different ways (nothing to read, a missing member, a number where id wants
  // a text, no JSON), but callers see one variant.
  for (const char* body : {"", "{}", "[1]", "not json"}) {
    auto bad = decode_response<Answer>(body);
    ASSERT_FALSE(bad) << body;
    EXPECT_TRUE(std::holds_alternative<error::backend_error::Json>(bad.error().value())) << body;
  }
  EXPECT_EQ(std::get<error::backend_error::Json>(decode_response<Answer>("{}").error().value()).message,
            "missing field `id` at line 1 column 2");
}

TEST(CloudRefreshFailureMessage, TakesTheFirstKeyPresentWhenItIsAText) {
  // The keys are tried in the order error_description, msg, message, and the first one present
  // decides alone. A blank, numeric or null error_description gives kRefreshFailed although a
  // usable "message" follows. A text that is used is not trimmed. The byte 0xFF is not valid UTF-8
  // and comes back as U+FFFD, the three bytes EF BF BD, instead of making the body unreadable.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error_description":"refresh token revoked","msg":"m","message":"x"})", "refresh token revoked"},
      {R"({"msg":" spaced ","message":"x"})", " spaced "},
      {R"({"message":"expired"})", "expired"},
      {R"({"error_description":"  ","message":"x"})", std::string(kRefreshFailed)},
      {R"({"error_description":5,"message":"x"})", std::string(kRefreshFailed)},
      {R"({"error_description":null,"message":"x"})", std::string(kRefreshFailed)},
      {R"({"error":"invalid_grant"})", std::string(kRefreshFailed)},
      {R"(["message"])", std::string(kRefreshFailed)},
      {"<html>500</html>", std::string(kRefreshFailed)},
      {"", std::string(kRefreshFailed)},
      {"{\"message\":\"bad \xff byte\"}", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [body, message] : cases) {
    EXPECT_EQ(refresh_failure_message(body), message) << body;
  }
}

// The margin is strict: with 61 seconds left the token is served, with exactly 60 it is not. A
// token without a known expiry is withheld too, since nothing shows that it is still good.
TEST(CloudTokenCache, ServesATokenOnlyWhileItExpiresMoreThanAMinuteAhead) {
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::optional<std::string> token;
    std::optional<std::int64_t> expires_at;
    bool served;
  };
  const std::vector<Case> cases = {
      {"t", now + 61, true}, {"t", now + 60, false},     {"t", now + 3600, true},
      {"t", now - 5, false}, {"t", std::nullopt, false}, {std::nullopt, now + 3600, false},
  };
  for (const Case& c : cases) {
    TokenState state{
        .cached_token = c.token, .expires_at = c.expires_at, .refresh_token = "r", .refresh_failure = {}};
    // On a failure the seconds left are printed, or -1 when the case has no expiry.
    EXPECT_EQ(usable_token(state, now).has_value(), c.served) << (c.expires_at ? *c.expires_at - now : -1);
  }
}

}  // namespace
}  // namespace keshd::backend::cloud_api
