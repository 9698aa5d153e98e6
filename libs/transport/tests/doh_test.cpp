#include <gtest/gtest.h>

#include "quorval/testing/fake_http_server.hpp"
#include "quorval/testing/test_ca.hpp"
#include "quorval/transport/doh.hpp"
#include "run_sync.hpp"

namespace quorval::transport::doh {
namespace {

using namespace std::chrono_literals;
using quorval::testing::CannedResponse;
using quorval::testing::FakeHttpServer;
using quorval::testing::TestCa;
using testing::run_sync;

constexpr const char* kCloudHost = "cloud.quorval.test";

TestCa make_ca() {
  auto ca = TestCa::create({.extra_dns_names = {kCloudHost}});
  if (!ca) throw std::runtime_error(ca.error().message);
  return std::move(*ca);
}

FakeHttpServer start_server(const TestCa& ca) {
  auto server = FakeHttpServer::start({.tls = &ca});
  if (!server) throw std::runtime_error(server.error().message);
  return std::move(*server);
}

tls::TlsConfig trusting(const TestCa& ca) {
  tls::RootStore roots;
  roots.add_pem(ca.ca_cert_pem());
  return tls::config_from_roots(std::move(roots));
}

CannedResponse dns_json(std::string body) {
  return {.status = 200, .headers = {{"Content-Type", "application/dns-json"}}, .body = std::move(body)};
}

std::string a_record(const std::string& address) {
  return R"({"Status":0,"Answer":[{"name":"cloud.quorval.test.","type":1,"TTL":60,"data":")" + address +
         R"("}]})";
}

// The cloud's real server, an impostor holding a certificate of another
// authority for the same name, and a resolver; the client trusts only the
// cloud's authority, which also signed the resolver's certificate.
class DohFallback : public ::testing::Test {
 protected:
  TestCa cloud_ca = make_ca();
  TestCa impostor_ca = make_ca();
  FakeHttpServer cloud = start_server(cloud_ca);
  FakeHttpServer impostor = start_server(impostor_ca);
  FakeHttpServer resolver = start_server(cloud_ca);
  DohSettings settings{.resolver = resolver.url(), .tls = trusting(cloud_ca)};

  std::string cloud_url(std::uint16_t port) const {
    return "https://" + std::string(kCloudHost) + ":" + std::to_string(port) + "/v1/teams";
  }

  // A request whose local DNS sent the cloud's name to the impostor.
  HttpError failed_request(const std::string& url) {
    auto client = HttpClient::create(
        {.tls = settings.tls, .pinned = {{kCloudHost, {.address = "127.0.0.1", .port = impostor.port()}}}});
    EXPECT_TRUE(client);
    auto response = run_sync(client->send({.method = "GET", .url = url, .headers = {}, .body = {}}));
    EXPECT_FALSE(response);
    return response ? HttpError{} : response.error();
  }
};

TEST_F(DohFallback, RetriesAtTheResolvedAddressAndReachesTheRealServer) {
  cloud.set_fallback({.status = 200, .headers = {}, .body = "team list"});
  resolver.enqueue(
      dns_json(R"({"Status":0,"Answer":[{"name":"cloud.quorval.test.","type":5,"data":"edge.quorval.test."},)"
               R"({"name":"edge.quorval.test.","type":1,"data":"127.0.0.1"}]})"));
  const std::string url = cloud_url(cloud.port());

  const HttpError error = failed_request(url);
  ASSERT_EQ(error.kind, HttpErrorKind::Tls) << error.display();
  EXPECT_TRUE(impostor.requests().empty()) << "nothing is sent to a server we do not trust";

  auto retry = run_sync(try_http_client_after_cert_failure(url, error, settings));
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->notice, fallback_notice(kCloudHost, "127.0.0.1", error.display()));
  EXPECT_NE(retry->notice.find("certificate verify failed"), std::string::npos) << retry->notice;

  ASSERT_EQ(resolver.requests().size(), 1u);
  const auto query = resolver.requests()[0];
  EXPECT_EQ(query.method, "GET");
  EXPECT_EQ(query.target, "/resolve?name=cloud.quorval.test&type=A");
  EXPECT_EQ(query.header("Accept"), "application/dns-json");

  auto response = run_sync(retry->client.send({.method = "GET", .url = url, .headers = {}, .body = {}}));
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->body, "team list");
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].header("Host"), std::string(kCloudHost) + ":" + std::to_string(cloud.port()));
}

TEST_F(DohFallback, TheRetryStillChecksTheCertificateAgainstTheName) {
  // The resolver agrees with the poisoned DNS: the retry meets the impostor
  // again and is refused for the same reason.
  resolver.enqueue(dns_json(a_record("127.0.0.1")));
  const std::string url = cloud_url(impostor.port());
  const HttpError error = failed_request(url);

  auto retry = run_sync(try_http_client_after_cert_failure(url, error, settings));
  ASSERT_TRUE(retry);
  auto response = run_sync(retry->client.send({.method = "GET", .url = url, .headers = {}, .body = {}}));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Tls);
  EXPECT_TRUE(impostor.requests().empty());
}

TEST_F(DohFallback, OtherFailuresCauseNoQuery) {
  resolver.set_fallback(dns_json(a_record("127.0.0.1")));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {cloud_url(443), "connection refused"},
      {cloud_url(443), "tls handshake eof"},
      {"https://127.0.0.1/v1", "certificate verify failed"},    // nothing to look up
      {"cloud.quorval.test:443", "certificate verify failed"},  // no scheme
  };
  for (const auto& [url, text] : cases) {
    EXPECT_FALSE(run_sync(try_http_client_after_cert_failure(url, text, settings))) << url << " / " << text;
  }
  EXPECT_TRUE(resolver.requests().empty());
}

TEST_F(DohFallback, NoAddressNoRetry) {
  resolver.enqueue(dns_json(R"({"Status":3})"));
  EXPECT_FALSE(
      run_sync(try_http_client_after_cert_failure(cloud_url(443), "certificate verify failed", settings)));
  EXPECT_EQ(resolver.requests().size(), 1u);
}

TEST_F(DohFallback, ResolveAReadsTheFirstUsableAddress) {
  const std::vector<std::pair<CannedResponse, std::optional<std::string>>> cases = {
      {dns_json(a_record("10.0.0.7")), "10.0.0.7"},
      {dns_json(R"({"Answer":[{"type":5,"data":"alias."},{"type":1,"data":"10.0.0.7"}]})"), "10.0.0.7"},
      {dns_json(R"({"Answer":[{"data":"10.0.0.1"},{"type":1},{"type":1,"data":"not-an-ip"},)"
                R"({"type":1,"data":"10.0.0.8"}]})"),
       "10.0.0.8"},
      {dns_json(R"({"Status":2,"Answer":[{"type":1,"data":"10.0.0.9"}]})"), "10.0.0.9"},
      {dns_json(R"({"Answer":[{"type":28,"data":"::1"}]})"), std::nullopt},
      {dns_json(R"({"Status":3})"), std::nullopt},
      {dns_json(R"({"Status":0,"Answer":[]})"), std::nullopt},
      {dns_json("<html>not json</html>"), std::nullopt},
      {dns_json(R"({"Status":"0","Answer":[{"type":1,"data":"10.0.0.7"}]})"), std::nullopt},
      {dns_json(a_record("10.0.0.7") + " trailing"), std::nullopt},
      {{.status = 404, .headers = {}, .body = a_record("10.0.0.7")}, std::nullopt},
      {{.status = 500, .headers = {}, .body = a_record("10.0.0.7")}, std::nullopt},
      {{.status = 204, .headers = {}, .body = {}}, std::nullopt},
      // The edges of the success range: 299 is read, 300 is not.
      {{.status = 299, .headers = {}, .body = a_record("10.0.0.7")}, "10.0.0.7"},
      {{.status = 300, .headers = {}, .body = a_record("10.0.0.7")}, std::nullopt},
  };
  for (const auto& [answer, expected] : cases) {
    resolver.enqueue(answer);
    EXPECT_EQ(run_sync(resolve_a(kCloudHost, settings)), expected) << answer.status << " " << answer.body;
  }
  EXPECT_EQ(resolver.requests().size(), cases.size());
}

TEST_F(DohFallback, ResolveATrimsAndEncodesTheName) {
  resolver.set_fallback(dns_json(a_record("10.0.0.7")));
  settings.resolver += "/";
  EXPECT_EQ(run_sync(resolve_a(" \tcloud.quorval.test\u3000", settings)), "10.0.0.7");
  EXPECT_EQ(run_sync(resolve_a("we ird&name=x", settings)), "10.0.0.7");
  ASSERT_EQ(resolver.requests().size(), 2u);
  EXPECT_EQ(resolver.requests()[0].target, "/resolve?name=cloud.quorval.test&type=A");
  EXPECT_EQ(resolver.requests()[1].target, "/resolve?name=we+ird%26name%3Dx&type=A");
}

TEST_F(DohFallback, ResolveAAsksNothingForAddressesOrBlanks) {
  resolver.set_fallback(dns_json(a_record("10.0.0.7")));
  for (const std::string host : {"10.0.0.5", "::1", "", "   "}) {
    EXPECT_FALSE(run_sync(resolve_a(host, settings))) << host;
  }
  EXPECT_TRUE(resolver.requests().empty());
}

TEST_F(DohFallback, ResolveAUsesHttpsOnlyAndTrustedResolvers) {
  auto plain = FakeHttpServer::start();
  ASSERT_TRUE(plain);
  plain->set_fallback(dns_json(a_record("10.0.0.7")));
  EXPECT_FALSE(run_sync(resolve_a(kCloudHost, {.resolver = plain->url(), .tls = settings.tls})));
  EXPECT_TRUE(plain->requests().empty());

  resolver.set_fallback(dns_json(a_record("10.0.0.7")));
  EXPECT_FALSE(run_sync(resolve_a(kCloudHost, {.resolver = resolver.url(), .tls = trusting(impostor_ca)})));
  EXPECT_TRUE(resolver.requests().empty());
}

TEST_F(DohFallback, AQueryGivesUpAtTheResolverTimeout) {
  EXPECT_EQ(DohSettings{}.timeout, 5s);
  // The answer comes well within the default time-out but after this one,
  // so only a query that honours the setting fails.
  settings.timeout = 100ms;
  resolver.set_fallback({.status = 200, .headers = {}, .body = a_record("10.0.0.7"), .delay = 2s});

  auto answer = run_sync(query_a(kCloudHost, settings));
  ASSERT_FALSE(answer) << answer->value_or("no address");
  EXPECT_EQ(answer.error().kind, HttpErrorKind::Timeout) << answer.error().display();
  EXPECT_FALSE(run_sync(resolve_a(kCloudHost, settings)));
}

TEST_F(DohFallback, AQueryTellsAFailedRequestFromAnAnswerWithoutAddress) {
  resolver.enqueue(dns_json(R"({"Status":3})"));
  auto no_address = run_sync(query_a(kCloudHost, settings));
  ASSERT_TRUE(no_address) << no_address.error().display();
  EXPECT_EQ(*no_address, std::nullopt);

  auto untrusted = run_sync(query_a(kCloudHost, {.resolver = resolver.url(), .tls = trusting(impostor_ca)}));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, HttpErrorKind::Tls);
}

TEST_F(DohFallback, MqttOverrideIsStoredOnce) {
  resolver.set_fallback(dns_json(a_record("10.0.0.7")));
  MqttConnectionSettings mqtt{.broker_addr = "mqtts://user:secret@cloud.quorval.test:8883/mqtt",
                              .address_override = std::nullopt};
  const std::string error = "invalid peer certificate: UnknownIssuer";

  auto notice = run_sync(try_apply_mqtt_doh_fallback(mqtt, error, settings));
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, fallback_notice(kCloudHost, "10.0.0.7", error));
  EXPECT_EQ(mqtt.address_override, "10.0.0.7");
  EXPECT_EQ(mqtt.broker_addr, "mqtts://user:secret@cloud.quorval.test:8883/mqtt");

  EXPECT_FALSE(run_sync(try_apply_mqtt_doh_fallback(mqtt, error, settings)));
  EXPECT_EQ(mqtt.address_override, "10.0.0.7");
  EXPECT_EQ(resolver.requests().size(), 1u);

  mqtt.address_override.reset();
  EXPECT_TRUE(run_sync(try_apply_mqtt_doh_fallback(mqtt, error, settings)));
  EXPECT_EQ(resolver.requests().size(), 2u);
}

TEST_F(DohFallback, MqttOverrideNeedsACertificateFailureAndAName) {
  resolver.set_fallback(dns_json(a_record("10.0.0.7")));
  MqttConnectionSettings refused{.broker_addr = "mqtts://cloud.quorval.test:8883", .address_override = {}};
  EXPECT_FALSE(run_sync(try_apply_mqtt_doh_fallback(refused, "connection refused", settings)));
  MqttConnectionSettings by_address{.broker_addr = "mqtts://10.0.0.5:8883", .address_override = {}};
  EXPECT_FALSE(run_sync(try_apply_mqtt_doh_fallback(by_address, "certificate has expired", settings)));
  EXPECT_FALSE(refused.address_override);
  EXPECT_FALSE(by_address.address_override);
  EXPECT_TRUE(resolver.requests().empty());

  resolver.set_fallback(dns_json(R"({"Status":3})"));
  MqttConnectionSettings unknown{.broker_addr = "mqtts://cloud.quorval.test:8883", .address_override = {}};
  EXPECT_FALSE(run_sync(try_apply_mqtt_doh_fallback(unknown, "certificate has expired", settings)));
  EXPECT_FALSE(unknown.address_override);
}

}  // namespace
}  // namespace quorval::transport::doh
