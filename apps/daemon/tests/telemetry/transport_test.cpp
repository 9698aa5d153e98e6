#include "telemetry/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "envelope_reader.hpp"
#include "quorval/testing/fake_http_server.hpp"
#include "quorval/testing/test_ca.hpp"
#include "quorval/transport/tls.hpp"

namespace keshd::telemetry {
namespace {

using namespace std::chrono_literals;
using quorval::testing::CannedResponse;
using quorval::testing::FakeHttpServer;
using telemetry_tests::read_envelope;

Envelope envelope_with(std::string message) {
  Event event;
  event.event_id = new_event_id();
  event.message = std::move(message);
  event.release = "keshd@test";
  return Envelope{.dsn = "http://key@127.0.0.1/1", .event = std::move(event)};
}

TransportSettings settings_for(const FakeHttpServer& server) {
  return TransportSettings{.endpoint_url = server.url() + "/api/1/envelope/",
                           .auth_header = "Sentry sentry_version=7, sentry_key=key, sentry_client=test/1"};
}

TEST(DaemonTransportTest, PostsEachEnvelopeWithTheAuthHeader) {
  auto server = FakeHttpServer::start();
  ASSERT_TRUE(server) << server.error().message;
  server->set_fallback(CannedResponse{.status = 200});
  DaemonTransport transport(settings_for(*server));

  const Envelope sent = envelope_with("disk full");
  transport.send_envelope(sent);
  ASSERT_TRUE(transport.flush(10s));
  EXPECT_EQ(transport.pending(), 0u);

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/1/envelope/");
  EXPECT_EQ(requests[0].header("X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_key=key, sentry_client=test/1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-sentry-envelope");

  const auto envelope = read_envelope(requests[0].body);
  EXPECT_TRUE(envelope.ends_with_newline);
  EXPECT_EQ(envelope.header["event_id"], sent.event.event_id);
  EXPECT_EQ(envelope.header["dsn"], "http://key@127.0.0.1/1");
  EXPECT_EQ(envelope.item_header["type"], "event");
  EXPECT_EQ(envelope.event["event_id"], sent.event.event_id);
  EXPECT_EQ(envelope.event["message"], "disk full");
  EXPECT_EQ(envelope.event["release"], "keshd@test");
  EXPECT_EQ(envelope.event["level"], "error");
}

TEST(DaemonTransportTest, SendsOverHttpsToATrustedService) {
  auto ca = quorval::testing::TestCa::create();
  ASSERT_TRUE(ca) << ca.error().message;
  auto server = FakeHttpServer::start({.tls = &*ca});
  ASSERT_TRUE(server) << server.error().message;
  server->set_fallback(CannedResponse{.status = 200});

  quorval::transport::tls::RootStore roots;
  ASSERT_EQ(roots.add_pem(ca->ca_cert_pem()), 1u);
  TransportSettings settings = settings_for(*server);
  settings.tls = std::make_shared<const quorval::transport::tls::TlsConfig>(
      quorval::transport::tls::config_from_roots(std::move(roots)));
  DaemonTransport transport(std::move(settings));

  transport.send_envelope(envelope_with("over tls"));
  ASSERT_TRUE(transport.flush(10s));
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(read_envelope(server->requests()[0].body).event["message"], "over tls");
}

TEST(DaemonTransportTest, AnUntrustedServiceGetsNothingAndNothingStaysPending) {
  auto ca = quorval::testing::TestCa::create();
  ASSERT_TRUE(ca) << ca.error().message;
  auto server = FakeHttpServer::start({.tls = &*ca});
  ASSERT_TRUE(server) << server.error().message;
  auto other = quorval::testing::TestCa::create();
  ASSERT_TRUE(other) << other.error().message;

  quorval::transport::tls::RootStore roots;
  roots.add_pem(other->ca_cert_pem());
  TransportSettings settings = settings_for(*server);
  settings.tls = std::make_shared<const quorval::transport::tls::TlsConfig>(
      quorval::transport::tls::config_from_roots(std::move(roots)));
  DaemonTransport transport(std::move(settings));

  transport.send_envelope(envelope_with("not for strangers"));
  EXPECT_TRUE(transport.flush(10s));
  EXPECT_TRUE(server->requests().empty());
}

TEST(DaemonTransportTest, DropsWhatDoesNotFitWhileTheServiceIsSlow) {
  auto server = FakeHttpServer::start();
  ASSERT_TRUE(server) << server.error().message;
  // The first answer takes a while; the sender waits on it with a full queue behind.
  server->enqueue(CannedResponse{.status = 200, .delay = 1500ms});
  server->set_fallback(CannedResponse{.status = 200});
  DaemonTransport transport(settings_for(*server));

  transport.send_envelope(envelope_with("first"));
  ASSERT_TRUE(server->wait_for_requests(1, 10s));
  for (int i = 0; i < 33; ++i)
    transport.send_envelope(envelope_with("queued " + std::to_string(i)));
  // One in flight and 32 waiting; the 33rd was dropped at once.
  EXPECT_EQ(transport.pending(), 33u);

  ASSERT_TRUE(transport.shutdown(20s));
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 33u);
  EXPECT_EQ(read_envelope(requests.back().body).event["message"], "queued 31");
}

TEST(DaemonTransportTest, ShutdownGivesUpAtItsTimeOutWithoutWaitingForTheThread) {
  auto server = FakeHttpServer::start();
  ASSERT_TRUE(server) << server.error().message;
  server->set_fallback(CannedResponse{.status = 200, .delay = 30s});
  TransportSettings settings = settings_for(*server);
  settings.request_timeout = 60s;
  DaemonTransport transport(std::move(settings));
  for (int i = 0; i < 3; ++i)
    transport.send_envelope(envelope_with("slow " + std::to_string(i)));
  ASSERT_TRUE(server->wait_for_requests(1, 10s));

  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(transport.shutdown(200ms));
  // Far below the service's 30 s: the sending thread was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Shut down: nothing more is taken.
  const std::size_t before = transport.pending();
  transport.send_envelope(envelope_with("too late"));
  EXPECT_EQ(transport.pending(), before);

  // Once the service is gone the thread gets through what was queued and ends.
  server = std::unexpected(quorval::testing::FixtureError{"stopped"});
  EXPECT_TRUE(transport.flush(20s));
}

TEST(DaemonTransportTest, AnUnreachableServiceCostsTheEnvelopeOnly) {
  auto server = FakeHttpServer::start();
  ASSERT_TRUE(server) << server.error().message;
  const std::string url = server->url();
  server = std::unexpected(quorval::testing::FixtureError{"stopped"});  // nothing listens there any more
  DaemonTransport transport(TransportSettings{.endpoint_url = url + "/api/1/envelope/", .auth_header = "x"});
  transport.send_envelope(envelope_with("lost"));
  EXPECT_TRUE(transport.flush(10s));
  EXPECT_TRUE(transport.shutdown(1s));
}

}  // namespace
}  // namespace keshd::telemetry
