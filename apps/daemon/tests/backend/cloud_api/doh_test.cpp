// The resend over DNS-over-HTTPS after a certificate failure: the local DNS
// sends the cloud's name to an impostor, a resolver knows the real address.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cloud_fixture.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"

namespace keshd::backend::cloud_api {
namespace {

using keshd::testing::run_awaitable;
using namespace testing;

// Checks when a cloud client asks a DNS-over-HTTPS resolver for another address, and what it then
// resends. The fixture runs three loopback servers: the cloud and the resolver use one CA, while
// the impostor uses another CA for the same host name. A pin plays the part of local DNS by
// choosing where the client's first connection goes. After a certificate failure the path is
// lookup, then resend to the port in the URL, once for the token refresh and again for the API
// request. The remaining tests cover an empty lookup, a refused connection and a URL without the
// cloud's name.
constexpr const char* kCloudHost = "cloud.quorval.test";

// Port 0 lets the system pick a free port. The acceptor closes on return, so connecting to that
// port is refused unless something else binds it in between.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Status 0 means the lookup succeeded, and type 1 is the DNS number of an A record. The address
// goes into the JSON unescaped.
CannedResponse a_record(const std::string& address) {
  return {.status = 200,
          .headers = {{"Content-Type", "application/dns-json"}},
          .body = R"({"Status":0,"Answer":[{"name":"cloud.quorval.test.","type":1,"data":")" + address +
                  R"("}]})"};
}

class CloudDohFallback : public ::testing::Test {
 protected:
  quorval::testing::TempHome home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Both CAs must stay above the servers: members are built in declaration order, and the servers
  // take pointers to them.
  TestCa cloud_ca = make_ca({kCloudHost});
  // Issued for the same host name as cloud_ca, so the handshake with the impostor fails on the
  // issuer and not on a name mismatch.
  TestCa impostor_ca = make_ca({kCloudHost});
  FakeHttpServer cloud = start_server(&cloud_ca);
  FakeHttpServer impostor = start_server(&impostor_ca);
  FakeHttpServer resolver = start_server(&cloud_ca);
  std::filesystem::path backend_toml = home.keshd_home() / "teams" / "team-1" / "state" / "backend.toml";

  void SetUp() override {
    cloud.set_handler([](const RecordedRequest& request) {
      if (request.target == kRefreshPath)
        return json(200, R"({"accessToken":"AT-SECRET-1","expiresAt":)" +
                             std::to_string(ManualClock::kStartEpoch + 3600) + "}");
      return json(200, R"({"ok":true})");
    });
  }

  // The client's local DNS sends the cloud's name to `pinned_port`.
  CloudApiBackend backend_for(std::uint16_t url_port, std::uint16_t pinned_port) {
    const ProviderConfig config{.url = "https://" + std::string(kCloudHost) + ":" + std::to_string(url_port),
                                .refresh_token = kRefreshToken,
                                .team_id = "team-1",
                                .actor_id = "actor-1"};
    return CloudApiBackend::with_persist_path(
        config, backend_toml,
        {.tls = trusting(cloud_ca),
         .pinned = {{kCloudHost, {.address = "127.0.0.1", .port = pinned_port}}},
         .doh = {.resolver = resolver.url(), .tls = trusting(cloud_ca)},
         .clock = clock});
  }
};

TEST_F(CloudDohFallback, ResendsTheRefreshAndTheRequestToTheResolvedAddress) {
  keshd::testing::LogCapture log;
  resolver.set_fallback(a_record("127.0.0.1"));
  CloudApiBackend backend = backend_for(cloud.port(), impostor.port());

  auto answer = run_awaitable(backend.post<Echo>("/v1/messages", Note{.text = "x"}, "key-1"));
  ASSERT_TRUE(answer) << answer.error().message();

  // The impostor never got a request: the handshake failed first.
  EXPECT_TRUE(impostor.requests().empty());
  const auto reached = cloud.requests();
  // The post needs a token first, so the refresh and the message each fail at the impostor and
  // each arrive here by a resend.
  ASSERT_EQ(reached.size(), 2u);
  EXPECT_EQ(reached[0].target, kRefreshPath);
  // Host keeps the name and port of the URL although the connection went to a bare address.
  EXPECT_EQ(reached[0].header("Host"), std::string(kCloudHost) + ":" + std::to_string(cloud.port()));
  EXPECT_EQ(reached[1].target, "/v1/messages");
  EXPECT_EQ(reached[1].header("authorization"), "Bearer AT-SECRET-1");
  EXPECT_EQ(reached[1].header("idempotency-key"), "key-1");
  EXPECT_EQ(reached[1].header("x-request-id")->size(), 32u);

  // Two lookups for two requests: the address found for the refresh is not reused for the message.
  ASSERT_EQ(resolver.requests().size(), 2u);
  EXPECT_EQ(resolver.requests()[0].target, "/resolve?name=cloud.quorval.test&type=A");
  EXPECT_EQ(log.count("warning cloud_api DoH HTTP fallback hint=\"本地 DNS 可能被劫持（cloud.quorval.test "
                      "证书校验失败）。"
                      "已改用备用解析 127.0.0.1 重试。原始错误: secure connection failed"),
            2)
      << log.text();
}

TEST_F(CloudDohFallback, WithoutAnAddressTheFirstFailureStands) {
  keshd::testing::LogCapture log;
  // Status 3 is DNS for a name that does not exist, and there is no Answer list to take an address
  // from.
  resolver.set_fallback({.status = 200, .headers = {}, .body = R"({"Status":3})"});
  CloudApiBackend backend = backend_for(cloud.port(), impostor.port());
  auto answer = run_awaitable(backend.get<Echo>("/v1/me"));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(
      answer.error().message().starts_with("cloud_api provider error: None: secure connection failed ("))
      << answer.error().message();
  // Just one lookup, because the failed refresh ends the call before /v1/me is tried.
  EXPECT_EQ(resolver.requests().size(), 1u);
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(log.count("DoH"), 0);
}

TEST_F(CloudDohFallback, ARefusedConnectionAsksNoResolver) {
  keshd::testing::LogCapture log;
  resolver.set_fallback(a_record("127.0.0.1"));
  const std::uint16_t port = closed_port();
  CloudApiBackend backend = backend_for(port, port);
  auto answer = run_awaitable(backend.get<Echo>("/v1/me"));
  ASSERT_FALSE(answer);
  // Without the word "secure" this is the plain connect error, which does not lead to a lookup
  // even though the resolver has an address ready.
  EXPECT_TRUE(answer.error().message().starts_with("cloud_api provider error: None: connection failed ("))
      << answer.error().message();
  EXPECT_TRUE(resolver.requests().empty());
  EXPECT_EQ(log.count("DoH"), 0);
}

TEST_F(CloudDohFallback, AnAddressHostIsNeverResolved) {
  resolver.set_fallback(a_record("127.0.0.1"));
  // The URL is the impostor's own and nothing is pinned. Its certificate still comes from the CA
  // the client was not given, so the refresh fails, yet no lookup follows.
  const ProviderConfig config{
      .url = impostor.url(), .refresh_token = kRefreshToken, .team_id = "t", .actor_id = "a"};
  CloudApiBackend backend =
      CloudApiBackend::with_persist_path(config, backend_toml,
                                         {.tls = trusting(cloud_ca),
                                          .doh = {.resolver = resolver.url(), .tls = trusting(cloud_ca)},
                                          .clock = clock});
  EXPECT_FALSE(run_awaitable(backend.access_token()));
  EXPECT_TRUE(resolver.requests().empty());
}

}  // namespace
}  // namespace keshd::backend::cloud_api
