// Fetching a prompt's attachment URL: which addresses are refused, how the
// URL is read, and real fetches against a loopback server, which is refused
// unless it is the configured cloud.

#include "runtime/attachments/fetch.hpp"

#include <gtest/gtest.h>

#include "fakes/run_awaitable.hpp"
#include "quorval/testing/fake_http_server.hpp"
#include "runtime/attachments/address_guard.hpp"

namespace keshd::runtime::attachments {
namespace {

using quorval::testing::CannedResponse;
using quorval::testing::FakeHttpServer;

TEST(RefusedAddressKind, NamesEveryLocalRange) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"127.0.0.1", "loopback"},
      {"127.255.3.9", "loopback"},
      {"0.0.0.0", "unspecified"},
      {"0.1.2.3", "unspecified"},
      {"10.0.0.1", "private"},
      {"172.16.0.1", "private"},
      {"172.31.255.255", "private"},
      {"192.168.10.1", "private"},
      {"100.64.0.1", "private"},
      {"100.127.255.255", "private"},
      {"169.254.169.254", "link-local"},
      {"::1", "loopback"},
      {"::", "unspecified"},
      {"::ffff:127.0.0.1", "loopback"},
      {"::ffff:10.1.1.1", "private"},
      {"::ffff:169.254.1.1", "link-local"},
      {"::127.0.0.1", "loopback"},
      {"::192.168.0.1", "private"},
      {"fe80::1", "link-local"},
      {"febf::1", "link-local"},
      {"fc00::1", "private"},
      {"fd12:3456::1", "private"},
      {"fec0::1", "private"},
      // Public.
      {"8.8.8.8", std::nullopt},
      {"172.32.0.1", std::nullopt},
      {"172.15.255.255", std::nullopt},
      {"100.128.0.1", std::nullopt},
      {"169.253.1.1", std::nullopt},
      {"192.169.0.1", std::nullopt},
      {"11.0.0.1", std::nullopt},
      {"2001:4860:4860::8888", std::nullopt},
      {"::ffff:8.8.8.8", std::nullopt},
      {"fe00::1", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& [address, kind] : cases) {
    EXPECT_EQ(refused_address_kind(address), kind) << address;
  }
}

TEST(FetchTarget, ReadsTheHostTheClientConnectsTo) {
  struct Case {
    std::string url;
    std::optional<FetchTarget> target;  // none: refused
  };
  const std::optional<std::string> cloud = "https://cloud.example/api/v1";
  const std::vector<Case> cases = {
      {"https://cloud.example/files/a.png", FetchTarget{true, "cloud.example", 443, true}},
      {"HTTPS://Cloud.Example:443/x", FetchTarget{true, "cloud.example", 443, true}},
      {"http://cloud.example/x", FetchTarget{false, "cloud.example", 80, false}},
      {"https://cloud.example:8443/x", FetchTarget{true, "cloud.example", 8443, false}},
      {"https://cloud.example.evil.test/x", FetchTarget{true, "cloud.example.evil.test", 443, false}},
      // The user information is not the host.
      {"http://cloud.example@127.0.0.1/x", FetchTarget{false, "127.0.0.1", 80, false}},
      {"https://cloud.example:443@10.0.0.1/x", FetchTarget{true, "10.0.0.1", 443, false}},
      {"http://[::1]:8080/x", FetchTarget{false, "::1", 8080, false}},
      {"http://[::ffff:127.0.0.1]/x", FetchTarget{false, "::ffff:127.0.0.1", 80, false}},
      {"ftp://cloud.example/x", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"data:image/png;base64,AAAA", std::nullopt},
      {"/tmp/a.pdf", std::nullopt},
      {"http:///x", std::nullopt},
      {"http://h:99999/x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto target = fetch_target(c.url, cloud);
    if (!c.target) {
      EXPECT_FALSE(target.has_value()) << c.url;
      continue;
    }
    ASSERT_TRUE(target.has_value()) << c.url << ": " << target.error();
    EXPECT_EQ(*target, *c.target) << c.url;
  }
  EXPECT_FALSE(fetch_target("https://cloud.example/x", std::nullopt)->is_cloud);
  EXPECT_FALSE(fetch_target("https://cloud.example/x", std::string())->is_cloud);
}

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeHttpServer::start();
    ASSERT_TRUE(started.has_value());
    server_.emplace(std::move(*started));
    server_->set_fallback({.status = 200, .headers = {}, .body = "attachment bytes"});
  }

  std::expected<std::string, FetchError> fetch(const std::string& url, FetchPolicy policy = {}) {
    return keshd::testing::run_awaitable(fetch_attachment(url, std::move(policy)));
  }
  std::string port() const { return std::to_string(server_->port()); }
  FetchPolicy cloud_policy() const { return {.cloud_base_url = server_->url() + "/api"}; }

  std::optional<FakeHttpServer> server_;
};

TEST_F(Fetch, ALoopbackServerIsRefusedAndNeverContacted) {
  const std::vector<std::string> urls = {
      server_->url() + "/a.pdf",
      "http://localhost:" + port() + "/a.pdf",
      "http://cloud@127.0.0.1:" + port() + "/a.pdf",
      "http://2130706433:" + port() + "/a.pdf",  // 127.0.0.1 as one number
      "http://[::1]:" + port() + "/a.pdf",
      "http://[::ffff:127.0.0.1]:" + port() + "/a.pdf",
  };
  for (const std::string& url : urls) {
    auto body = fetch(url, {.cloud_base_url = "https://cloud.example"});
    ASSERT_FALSE(body.has_value()) << url;
    EXPECT_EQ(body.error().kind, FetchErrorKind::Refused) << url << ": " << body.error().message;
  }
  EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(Fetch, TheConfiguredCloudMayBeLoopback) {
  auto body = fetch(server_->url() + "/files/a.pdf?sig=1", cloud_policy());
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(*body, "attachment bytes");
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].target, "/files/a.pdf?sig=1");
  EXPECT_FALSE(server_->requests()[0].header("authorization").has_value());
}

TEST_F(Fetch, UserInformationNamingTheCloudDoesNotMakeAnotherHostTheCloud) {
  // The cloud is "localhost:<port>"; the URL's host is 127.0.0.1, another origin.
  auto body = fetch("http://localhost:" + port() + "@127.0.0.1:" + port() + "/a.pdf",
                    {.cloud_base_url = "http://localhost:" + port()});
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, FetchErrorKind::Refused);
  EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(Fetch, ARedirectIsAnUnsuccessfulStatusAndIsNotFollowed) {
  server_->enqueue({.status = 302, .headers = {{"Location", server_->url() + "/secret"}}, .body = ""});
  auto body = fetch(server_->url() + "/a.pdf", cloud_policy());
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, FetchErrorKind::Status);
  EXPECT_EQ(body.error().message, "HTTP status 302");
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(Fetch, AnErrorStatusFails) {
  server_->enqueue({.status = 404, .headers = {}, .body = "gone"});
  auto body = fetch(server_->url() + "/a.pdf", cloud_policy());
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, FetchErrorKind::Status);
  EXPECT_EQ(body.error().message, "HTTP status 404");
}

TEST_F(Fetch, TheBodyIsCapped) {
  FetchPolicy policy = cloud_policy();
  policy.max_bytes = 1000;
  server_->enqueue({.status = 200, .headers = {}, .body = std::string(1000, 'a')});
  EXPECT_EQ(fetch(server_->url() + "/a.bin", policy).value_or("").size(), 1000u);

  server_->enqueue({.status = 200, .headers = {}, .body = std::string(1001, 'a')});
  auto body = fetch(server_->url() + "/a.bin", policy);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, FetchErrorKind::TooLarge);
  EXPECT_EQ(body.error().message, "attachment exceeds 1000 byte limit");
}

TEST_F(Fetch, OnlyHttpAndHttpsAreFetched) {
  for (const std::string url : {"ftp://127.0.0.1/a.pdf", "file:///etc/passwd", "a.pdf"}) {
    auto body = fetch(url, cloud_policy());
    ASSERT_FALSE(body.has_value()) << url;
    EXPECT_EQ(body.error().kind, FetchErrorKind::InvalidUrl) << url;
  }
}

TEST_F(Fetch, AStoppedCloudServerIsARequestError) {
  const std::string url = server_->url() + "/a.pdf";
  const FetchPolicy policy = cloud_policy();
  server_->stop();
  auto body = fetch(url, policy);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, FetchErrorKind::Request);
}

}  // namespace
}  // namespace keshd::runtime::attachments
