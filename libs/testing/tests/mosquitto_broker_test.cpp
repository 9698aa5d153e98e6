/*
 * Starts real mosquitto brokers and sends messages through them with command line clients, over
 * plain TCP and TLS and with a password. A message check makes a Subscriber, waits for ready(),
 * publishes and then reads the lines from finish(); the wait matters because a broker hands an
 * ordinary message only to clients already subscribed. Each test makes its TempHome first, so the
 * broker is gone before the directory its files live in.
 */
#include "quorval/testing/mosquitto_broker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mosquitto_clients.hpp"
#include "port_probe.hpp"
#include "quorval/testing/temp_home.hpp"
#include "quorval/testing/test_ca.hpp"

namespace quorval::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

TEST(MosquittoBroker, TcpListenerCarriesMessages) {
  TempHome home;
  auto broker = MosquittoBroker::start();
  ASSERT_TRUE(broker.has_value()) << broker.error().message;

  const std::string port = std::to_string(broker->tcp_port());
  EXPECT_EQ(broker->host(), "127.0.0.1");
  EXPECT_EQ(broker->tcp_url(), "mqtt://127.0.0.1:" + port);
  EXPECT_EQ(broker->ws_url(), "ws://127.0.0.1:" + std::to_string(broker->ws_port()) + "/mqtt");
  // Without a CA in the options there is no TLS listener, and the port, URL and CA path are all
  // empty together.
  EXPECT_EQ(broker->tls_port(), std::nullopt);
  EXPECT_EQ(broker->tls_url(), std::nullopt);
  EXPECT_EQ(broker->ca_path(), std::nullopt);

  ClientTarget tcp{.port = broker->tcp_port()};
  Subscriber subscriber(tcp, "quorval/plain");
  ASSERT_TRUE(subscriber.ready()) << broker->log();
  auto published = publish(tcp, "quorval/plain", "over tcp");
  ASSERT_EQ(published.exit_code, 0) << published.err;
  EXPECT_THAT(subscriber.finish(), Contains("over tcp"));
}

TEST(MosquittoBroker, TlsListenerServesTheTestCaCertificate) {
  TempHome home;
  // Declared outside the block so that the broker outlives the TestCa; the optional stays empty
  // until the started broker is moved in.
  std::optional<MosquittoBroker> broker;
  std::string ca_pem;
  {
    // The broker keeps its own copies: the TestCa may go first.
    auto ca = TestCa::create();
    ASSERT_TRUE(ca.has_value()) << ca.error().message;
    ca_pem = ca->ca_cert_pem();
    auto started = MosquittoBroker::start({.tls = &*ca});
    ASSERT_TRUE(started.has_value()) << started.error().message;
    broker.emplace(std::move(*started));
  }
  ASSERT_TRUE(broker->tls_port().has_value());
  ASSERT_TRUE(broker->ca_path().has_value());
  EXPECT_EQ(broker->tls_url(), "mqtts://127.0.0.1:" + std::to_string(*broker->tls_port()));
  // The CA object is gone by now, so this file can only be the broker's own copy, and it must
  // match the PEM text saved earlier.
  std::ifstream ca_file(*broker->ca_path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ca_file), {}), ca_pem);

  // The clients check the host name too: 127.0.0.1 by IP address, localhost by DNS name.
  ClientTarget by_ip{.port = *broker->tls_port(), .extra = {"--cafile", broker->ca_path()->string()}};
  // Same port and CA as by_ip, only the host differs, so one certificate has to cover both the
  // address and the name.
  ClientTarget by_name{.host = "localhost", .port = by_ip.port, .extra = by_ip.extra};
  Subscriber subscriber(by_ip, "quorval/tls");
  ASSERT_TRUE(subscriber.ready()) << broker->log();
  auto published = publish(by_name, "quorval/tls", "over tls");
  ASSERT_EQ(published.exit_code, 0) << published.err;
  EXPECT_THAT(subscriber.finish(), Contains("over tls"));
}

TEST(MosquittoBroker, TlsClientTrustingAnotherCaIsRefused) {
  TempHome home;
  auto ca = TestCa::create();
  auto unrelated = TestCa::create();
  ASSERT_TRUE(ca.has_value() && unrelated.has_value());
  auto broker = MosquittoBroker::start({.tls = &*ca});
  ASSERT_TRUE(broker.has_value()) << broker.error().message;

  // The broker is set up as in the TLS test above; only the CA file given to the client differs,
  // so a failure comes from the certificate check.
  ClientTarget wrong_trust{.port = *broker->tls_port(),
                           .extra = {"--cafile", unrelated->ca_cert_path().string()}};
  auto published = publish(wrong_trust, "quorval/tls", "should not arrive");
  EXPECT_NE(published.exit_code, 0);
  // The client gives up on the certificate. (Whether it also sends the
  // broker an "unknown ca" alert before closing depends on timing.)
  EXPECT_THAT(published.err, HasSubstr("TLS error"));
}

TEST(MosquittoBroker, PasswordLoginAdmitsOnlyTheUser) {
  TempHome home;
  auto broker = MosquittoBroker::start({.user = BrokerUser{"alice", "correct horse"}});
  ASSERT_TRUE(broker.has_value()) << broker.error().message;

  // One row per login attempt. An empty login list sends no user name at all, and the unknown user
  // has alice's password, so a right password alone must not be enough.
  struct Case {
    const char* name;
    std::vector<std::string> login;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"right password", {"-u", "alice", "-P", "correct horse"}, true},
      {"wrong password", {"-u", "alice", "-P", "battery staple"}, false},
      {"unknown user", {"-u", "bob", "-P", "correct horse"}, false},
      {"anonymous", {}, false},
  };
  for (const auto& c : cases) {
    auto published = publish({.port = broker->tcp_port(), .extra = c.login}, "quorval/auth", "hi");
    if (c.admitted) {
      EXPECT_EQ(published.exit_code, 0) << c.name << ": " << published.err;
    } else {
      EXPECT_NE(published.exit_code, 0) << c.name;
      // The text matters as well as the exit code: it shows the broker turned the login down,
      // where a client that could not connect would fail for another reason.
      EXPECT_THAT(published.err, HasSubstr("not authorised")) << c.name;
    }
  }

  // The loop only published. This shows the admitted user can subscribe and receive as well, and
  // since the subscription starts after the loop, only the new message is looked for.
  ClientTarget alice{.port = broker->tcp_port(), .extra = {"-u", "alice", "-P", "correct horse"}};
  Subscriber subscriber(alice, "quorval/auth");
  ASSERT_TRUE(subscriber.ready()) << broker->log();
  ASSERT_EQ(publish(alice, "quorval/auth", "for alice").exit_code, 0);
  EXPECT_THAT(subscriber.finish(), Contains("for alice"));
}

TEST(MosquittoBroker, StartUpTimeOutReportsTheLog) {
  TempHome home;
  // With no time allowed, start() gives up before the listeners open and must return an error
  // holding the limit and the broker's log, not a half-started broker.
  auto broker = MosquittoBroker::start({.start_timeout = std::chrono::milliseconds(0)});
  ASSERT_FALSE(broker.has_value());
  EXPECT_THAT(broker.error().message,
              HasSubstr("mosquitto did not open its listeners within 0 ms; its log:"));
}

TEST(MosquittoBroker, EachBrokerHasItsOwnPorts) {
  TempHome home;
  // Both brokers run at the same time, so different ports show that neither took over the other's.
  auto first = MosquittoBroker::start();
  auto second = MosquittoBroker::start();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_NE(first->tcp_port(), second->tcp_port());
  EXPECT_NE(first->ws_port(), second->ws_port());

  // A message on one broker stays there.
  Subscriber on_second({.port = second->tcp_port()}, "quorval/shared");
  ASSERT_TRUE(on_second.ready());
  ASSERT_EQ(publish({.port = first->tcp_port()}, "quorval/shared", "first only").exit_code, 0);
  // This message also proves the subscriber works: without it, the absence of "first only" could
  // just mean that nothing arrived. It is sent last, so a stray "first only" would have had its
  // chance to come first.
  ASSERT_EQ(publish({.port = second->tcp_port()}, "quorval/shared", "second only").exit_code, 0);
  auto lines = on_second.finish();
  EXPECT_THAT(lines, Contains("second only"));
  EXPECT_THAT(lines, ::testing::Not(Contains("first only")));
}

// Processes whose command line mentions `needle`.
int processes_mentioning(const std::string& needle) {
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // /proc also lists entries that are not processes, and a process may end during the walk. In
    // both cases the file cannot be opened, the text stays empty and nothing is counted.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline(std::istreambuf_iterator<char>(in), {});
    // Arguments in cmdline are separated by NUL bytes, so the needle must lie within a single
    // argument. The "self" links in /proc are walked too, so this process would count more than
    // once if its own command line held the needle.
    if (cmdline.find(needle) != std::string::npos) ++found;
  }
  return found;
}

TEST(MosquittoBroker, StopClosesEveryListenerAndKeepsTheLog) {
  TempHome home;
  auto ca = TestCa::create();
  ASSERT_TRUE(ca.has_value()) << ca.error().message;
  auto broker = MosquittoBroker::start({.tls = &*ca});
  ASSERT_TRUE(broker.has_value()) << broker.error().message;
  // The ports are copied before stop() so that the same three can be tried again afterwards; the
  // WebSocket port is last, at index 2.
  const std::vector<std::uint16_t> ports = {broker->tcp_port(), *broker->tls_port(), broker->ws_port()};
  for (std::uint16_t port : ports)
    EXPECT_TRUE(probe::accepts(port)) << port;

  broker->stop();
  for (std::uint16_t port : ports)
    EXPECT_FALSE(probe::accepts(port)) << port;
  // It was asked to end, not killed, and its last words are still there.
  EXPECT_THAT(broker->log(), HasSubstr("terminating"));
  // The URL still gives the old port after the broker has ended.
  EXPECT_EQ(broker->ws_url(), "ws://127.0.0.1:" + std::to_string(ports[2]) + "/mqtt");
  // A second stop() must do no harm.
  broker->stop();
}

TEST(MosquittoBroker, StopsTheBrokerOnDestruction) {
  TempHome home;
  // The broker's config lives under this test's own temp directory, so its
  // command line names it and no other test's broker does.
  const std::string temp_dir = (home.home().parent_path() / "tmp").string();
  {
    auto broker = MosquittoBroker::start();
    ASSERT_TRUE(broker.has_value()) << broker.error().message;
    // Finding exactly one here shows that the needle matches a running broker; without this check
    // the 0 below would prove nothing.
    EXPECT_EQ(processes_mentioning(temp_dir + "/quorval-mosquitto-"), 1);
  }
  // Counted straight after the block, with no waiting or retry, so the broker process must have
  // ended by the time the destructor returns.
  EXPECT_EQ(processes_mentioning(temp_dir + "/quorval-mosquitto-"), 0);
}

}  // namespace
}  // namespace quorval::testing
