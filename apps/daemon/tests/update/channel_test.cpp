#include "update/channel.hpp"

#include <gtest/gtest.h>

#include "quorval/testing/temp_home.hpp"

namespace keshd::update {
namespace {

TEST(ChannelBaseTest, ComesFromTheEnvironmentTrimmed) {
  quorval::testing::TempHome home;
  home.set_env("KESHD_UPDATE_BASE_URL", "  https://releases.example.com/beta///  ");
  EXPECT_EQ(channel_base(), "https://releases.example.com/beta");
  // This build names no channel of its own, so a blank value leaves none.
  for (const char* blank : {"", "   ", "///", " / "}) {
    home.set_env("KESHD_UPDATE_BASE_URL", blank);
    EXPECT_EQ(channel_base(), std::nullopt) << "'" << blank << "'";
  }
  home.set_env("KESHD_UPDATE_BASE_URL", std::nullopt);
  EXPECT_EQ(channel_base(), std::nullopt);
}

TEST(ManifestUrlTest, PutsExactlyOneSlashBeforeTheManifest) {
  EXPECT_EQ(manifest_url("https://r.example.com/beta"), "https://r.example.com/beta/keshd/latest.json");
  EXPECT_EQ(manifest_url("https://r.example.com/beta//"), "https://r.example.com/beta/keshd/latest.json");
}

TEST(OriginTest, IsSchemeAndAuthorityAsWritten) {
  EXPECT_EQ(origin("https://User@Host.example:8443/a/b?c#d"), "https://User@Host.example:8443");
  EXPECT_EQ(origin("http://[::1]:80?x"), "http://[::1]:80");
  EXPECT_EQ(origin("https://host"), "https://host");
  EXPECT_EQ(origin("no scheme here"), std::nullopt);
  EXPECT_EQ(origin("https://"), std::nullopt);
  EXPECT_EQ(origin("https:///path"), std::nullopt);
}

struct TransportCase {
  std::string url;
  bool allowed;
};

void PrintTo(const TransportCase& c, std::ostream* os) {
  *os << c.url;
}

class TransportRuleTest : public ::testing::TestWithParam<TransportCase> {};

TEST_P(TransportRuleTest, AllowsHttpsAndPlainHttpToThisMachineOnly) {
  const TransportCase& c = GetParam();
  auto checked = ensure_transport(c.url);
  EXPECT_EQ(checked.has_value(), c.allowed) << c.url;
  if (!checked) {
    EXPECT_EQ(checked.error().message(),
              "refusing to fetch " + c.url + ": keshd updates are only fetched over https");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, TransportRuleTest,
    ::testing::Values(TransportCase{"https://r.example.com/x", true},
                      TransportCase{"http://localhost/x", true},
                      TransportCase{"http://localhost:8080/x", true},
                      TransportCase{"http://127.0.0.1:9/x", true}, TransportCase{"http://[::1]:9/x", true},
                      TransportCase{"http://[::1]/x", true}, TransportCase{"http://example.com/x", false},
                      TransportCase{"HTTPS://r.example.com/x", false},
                      TransportCase{"HTTP://127.0.0.1/x", false}, TransportCase{"http://127.0.0.2/x", false},
                      TransportCase{"http://localhost.example.com/x", false},
                      TransportCase{"ftp://localhost/x", false}, TransportCase{"localhost", false}));

TEST(TransportRuleTest, RefusesAUserPartWithoutEchoingIt) {
  for (const char* url : {"http://localhost:1@127.0.0.2:8099/x", "https://user:hunter2@r.example.com/x",
                          "http://@localhost/x"}) {
    auto checked = ensure_transport(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error().message(),
              "refusing to fetch a keshd update from a URL with a user name or password");
  }
}

TEST(ParseOriginTest, GivesSchemeHostAndEffectivePort) {
  auto https = parse_origin("https://Releases.Example.com/beta");
  ASSERT_TRUE(https);
  EXPECT_EQ(https->scheme, "https");
  EXPECT_EQ(https->host, "Releases.Example.com");
  EXPECT_EQ(https->port, 443);
  auto local = parse_origin("http://[::1]:8099/x");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->host, "::1");
  EXPECT_EQ(local->port, 8099);
  EXPECT_FALSE(parse_origin("http://localhost:99999/x"));
  EXPECT_FALSE(parse_origin("not a url"));
}

}  // namespace
}  // namespace keshd::update
