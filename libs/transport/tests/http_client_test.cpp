#include "quorval/transport/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client_fixtures.hpp"
#include "openssl_server.hpp"
#include "quorval/testing/fake_http_server.hpp"
#include "quorval/testing/test_ca.hpp"
#include "quorval/transport/doh.hpp"
#include "run_sync.hpp"

namespace quorval::transport {
namespace {

using namespace std::chrono_literals;
using quorval::testing::CannedResponse;
using quorval::testing::FakeHttpServer;
using quorval::testing::TestCa;
using testing::run_sync;

using testing::client_with;
using testing::make_ca;
using testing::start_server;
using testing::trusting;

std::expected<HttpResponse, HttpError> get(const HttpClient& client, std::string url) {
  return run_sync(client.send({.method = "GET", .url = std::move(url), .headers = {}, .body = {}}));
}

std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(HttpClient, SendsTheRequestAndReadsTheAnswer) {
  FakeHttpServer server = start_server();
  server.enqueue(
      {.status = 201, .headers = {{"X-Reply", "yes"}, {"Content-Type", "text/plain"}}, .body = "made"});
  HttpClient client = client_with({});

  auto response = run_sync(client.send({.method = "POST",
                                        .url = server.url() + "/v1/items?name=a%20b&x=1#frag",
                                        .headers = {{"Authorization", "Bearer t0k"}, {"X-Trace", "1"}},
                                        .body = R"({"a":1})"}));
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->status, 201u);
  EXPECT_EQ(response->body, "made");
  EXPECT_EQ(response->header("x-reply"), "yes");
  EXPECT_EQ(response->header("CONTENT-TYPE"), "text/plain");
  EXPECT_FALSE(response->header("X-Missing"));

  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/items?name=a%20b&x=1");
  EXPECT_EQ(request.body, R"({"a":1})");
  EXPECT_EQ(request.header("Authorization"), "Bearer t0k");
  EXPECT_EQ(request.header("X-Trace"), "1");
  EXPECT_EQ(request.header("Content-Length"), "7");
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(HttpClient, AnErrorStatusIsAnAnswerNotAFailure) {
  FakeHttpServer server = start_server();
  server.enqueue({.status = 500, .headers = {}, .body = "boom"});
  auto response = get(client_with({}), server.url());
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->status, 500u);
  EXPECT_EQ(response->body, "boom");
  EXPECT_EQ(server.requests().at(0).target, "/");
}

TEST(HttpClient, NeverFollowsARedirect) {
  FakeHttpServer server = start_server();
  FakeHttpServer elsewhere = start_server();
  elsewhere.set_fallback({.status = 200, .headers = {}, .body = "elsewhere"});
  HttpClient client = client_with({.max_idle_per_host = 1});
  for (int status : {301, 302, 303, 307, 308}) {
    server.enqueue({.status = status, .headers = {{"Location", elsewhere.url() + "/steal"}}, .body = ""});
    auto response = run_sync(client.send({.method = "GET",
                                          .url = server.url() + "/v1/me",
                                          .headers = {{"authorization", "Bearer t0k"}},
                                          .body = {}}));
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, static_cast<unsigned>(status));
    EXPECT_EQ(response->header("Location"), elsewhere.url() + "/steal");
  }
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(HttpClient, EmptyPostStillSaysItsLength) {
  FakeHttpServer server = start_server();
  server.enqueue({.status = 200, .headers = {}, .body = ""});
  auto response = run_sync(
      client_with({}).send({.method = "POST", .url = server.url() + "/x", .headers = {}, .body = {}}));
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(server.requests().at(0).header("Content-Length"), "0");
}

TEST(HttpClient, RefusesUrlsItCannotServe) {
  HttpClient client = client_with({});
  for (const std::string url : {"not a url", "ftp://example.quorval.test/", "http:///path", "/relative",
                                "http://example.quorval.test:99999/"}) {
    auto response = get(client, url);
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind, HttpErrorKind::InvalidUrl) << url;
    EXPECT_EQ(response.error().url, url);
  }
}

TEST(HttpClient, RefusesRequestsThatWouldSmuggleLines) {
  FakeHttpServer server = start_server();
  server.set_fallback({.status = 200, .headers = {}, .body = ""});
  HttpClient client = client_with({});
  const std::vector<HttpRequest> requests = {
      {.method = "GET /x HTTP/1.1\r\nX:", .url = server.url(), .headers = {}, .body = {}},
      {.method = "", .url = server.url(), .headers = {}, .body = {}},
      {.method = "GET", .url = server.url(), .headers = {{"X-Token", "a\r\nX-Admin: 1"}}, .body = {}},
      {.method = "GET", .url = server.url(), .headers = {{"X-Token", std::string("a\0b", 3)}}, .body = {}},
      {.method = "GET", .url = server.url(), .headers = {{"X-Bad Name", "v"}}, .body = {}},
      {.method = "GET", .url = server.url(), .headers = {{"X-A:b", "v"}}, .body = {}},
  };
  for (const HttpRequest& request : requests) {
    auto response = run_sync(client.send(request));
    ASSERT_FALSE(response) << request.method;
    EXPECT_EQ(response.error().kind, HttpErrorKind::InvalidRequest) << response.error().display();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, HttpsOnlyClientSendsNothingOverPlainHttp) {
  FakeHttpServer server = start_server();
  auto response = get(client_with({.https_only = true}), server.url());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::SchemeRefused);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ReportsARefusedConnection) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  auto response = get(client_with({}), url);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Connect);
  EXPECT_FALSE(doh::looks_like_tls_cert_failure(response.error().display())) << response.error().display();
}

TEST(HttpClient, GivesUpAtTheDeadline) {
  FakeHttpServer server = start_server();
  server.enqueue({.status = 200, .headers = {}, .body = "late", .delay = 3s});
  const auto started = std::chrono::steady_clock::now();
  auto response = get(client_with({.timeout = 300ms}), server.url());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout) << response.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(HttpClient, ABodyOverTheLimitIsItsOwnKindOfFailure) {
  TestCa ca = make_ca();
  for (const TestCa* tls : std::vector<const TestCa*>{nullptr, &ca}) {
    FakeHttpServer server = start_server(tls);
    HttpClient client = client_with({.tls = trusting(ca), .max_body_bytes = 10});
    const std::vector<std::pair<std::size_t, std::optional<HttpErrorKind>>> cases = {
        {11, HttpErrorKind::BodyTooLarge},
        {100'000, HttpErrorKind::BodyTooLarge},
        {10, std::nullopt},
        {0, std::nullopt},
    };
    for (const auto& [size, failure] : cases) {
      server.enqueue({.status = 200, .headers = {}, .body = std::string(size, 'x')});
      auto response = get(client, server.url());
      if (failure) {
        ASSERT_FALSE(response) << server.url() << " " << size;
        EXPECT_EQ(response.error().kind, *failure) << response.error().display();
        EXPECT_EQ(response.error().display().rfind("response too large (" + server.url() + "): ", 0), 0u)
            << response.error().display();
      } else {
        ASSERT_TRUE(response) << response.error().display();
        EXPECT_EQ(response->body.size(), size);
      }
    }
  }
}

TEST(HttpClient, HttpsWithTrustedRootsByNameAndByAddress) {
  TestCa ca = make_ca();
  FakeHttpServer server = start_server(&ca);
  server.set_fallback({.status = 200, .headers = {}, .body = "secure"});
  HttpClient client = client_with({.tls = trusting(ca)});
  const std::string port = std::to_string(server.port());

  for (const std::string& url : {"https://localhost:" + port + "/", "https://127.0.0.1:" + port + "/"}) {
    auto response = get(client, url);
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->body, "secure");
  }
}

TEST(HttpClient, RefusesAServerOfAnUnrelatedAuthority) {
  TestCa ca = make_ca();
  TestCa other = make_ca();
  FakeHttpServer server = start_server(&ca);
  auto response = get(client_with({.tls = trusting(other)}), server.url());
  ASSERT_FALSE(response);
  const HttpError& error = response.error();
  EXPECT_EQ(error.kind, HttpErrorKind::Tls);
  EXPECT_NE(error.display().find("certificate verify failed"), std::string::npos) << error.display();
  EXPECT_TRUE(doh::looks_like_tls_cert_failure(error.display()));
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, SystemRootsDoNotTrustATestAuthority) {
  TestCa ca = make_ca();
  FakeHttpServer server = start_server(&ca);
  auto response = get(client_with({}), server.url());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Tls);
}

TEST(HttpClient, PinnedHostKeepsItsNameForTheCertificateCheck) {
  TestCa ca = make_ca({"cloud.quorval.test"});
  FakeHttpServer server = start_server(&ca);
  server.set_fallback({.status = 200, .headers = {}, .body = "pinned"});
  const PinnedAddress pin{.address = "127.0.0.1", .port = server.port()};

  // The name is in the certificate: the pinned address serves it.
  HttpClient good = client_with({.tls = trusting(ca), .pinned = {{"Cloud.Quorval.Test", pin}}});
  auto response = get(good, "https://cloud.quorval.test/v1/ping");
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->body, "pinned");
  EXPECT_EQ(server.requests().at(0).header("Host"), "cloud.quorval.test");
  EXPECT_EQ(server.requests().at(0).target, "/v1/ping");

  // Same address, a name the certificate does not carry: refused.
  HttpClient bad = client_with({.tls = trusting(ca), .pinned = {{"other.quorval.test", pin}}});
  auto refused = get(bad, "https://other.quorval.test/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Tls);
  EXPECT_NE(refused.error().display().find("hostname mismatch"), std::string::npos)
      << refused.error().display();
  EXPECT_TRUE(doh::looks_like_tls_cert_failure(refused.error().display()));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, RefusesAPinThatIsNoAddress) {
  auto client = HttpClient::create({.pinned = {{"cloud.quorval.test", {.address = "cloud", .port = 443}}}});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, HttpErrorKind::InvalidUrl);
}

TEST(HttpClient, ARequestOutlivesItsClient) {
  FakeHttpServer server = start_server();
  server.enqueue({.status = 200, .headers = {}, .body = "ok", .delay = 100ms});
  auto operation = client_with({}).send({.method = "GET", .url = server.url(), .headers = {}, .body = {}});
  auto response = run_sync(std::move(operation));
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->body, "ok");
}

TEST(HttpClientTlsVersions, SpeaksTls12AndTls13) {
  TestCa ca = make_ca();
  HttpClient client = client_with({.tls = trusting(ca)});
  for (const std::string version : {"-tls1_2", "-tls1_3"}) {
    auto server = testing::OpensslServer::start(ca, {version});
    ASSERT_TRUE(server);
    auto response = get(client, "https://localhost:" + std::to_string(server->port()) + "/");
    ASSERT_TRUE(response) << version << ": " << response.error().display();
    EXPECT_EQ(response->status, 200u) << version;
  }
}

TEST(HttpClientTlsVersions, NeverFallsBackToTls11) {
  TestCa ca = make_ca();
  auto server = testing::OpensslServer::start(ca, {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  ASSERT_TRUE(server);
  auto response =
      get(client_with({.tls = trusting(ca)}), "https://localhost:" + std::to_string(server->port()) + "/");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Tls);
  EXPECT_NE(response.error().display().find("protocol"), std::string::npos) << response.error().display();
}

TEST(HttpClientTlsVersions, PresentsNoClientCertificate) {
  TestCa ca = make_ca();
  // The server insists on a client certificate; we have none to give.
  auto server = testing::OpensslServer::start(ca, {"-Verify", "1", "-tls1_2"});
  ASSERT_TRUE(server);
  auto response =
      get(client_with({.tls = trusting(ca)}), "https://localhost:" + std::to_string(server->port()) + "/");
  ASSERT_FALSE(response);
  EXPECT_NE(server->output().find("peer did not return a certificate"), std::string::npos)
      << server->output();
}

}  // namespace
}  // namespace quorval::transport
