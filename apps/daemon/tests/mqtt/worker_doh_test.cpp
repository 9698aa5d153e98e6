// The DNS-over-HTTPS fallback after a certificate failure: against a host
// name it asks the resolver once and keeps the address it got; against an
// IP address it never asks.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "fake_link_clock.hpp"
#include "mqtt/supervisor/worker.hpp"
#include "quorval/testing/mosquitto_broker.hpp"
#include "quorval/testing/test_ca.hpp"
#include "worker_rig.hpp"

namespace keshd::mqtt::supervisor {
namespace {

using quorval::testing::MosquittoBroker;
using quorval::testing::TestCa;
using testing::FakeLinkClock;
using testing::WorkerRig;

std::size_t connections(const MosquittoBroker& broker) {
  const std::string log = broker.log();
  std::size_t count = 0;
  for (auto at = log.find("New connection from"); at != std::string::npos;
       at = log.find("New connection from", at + 1))
    ++count;
  return count;
}

class WorkerDoh : public ::testing::TestWithParam<std::string> {};

TEST_P(WorkerDoh, ArmsOnceForAHostNameAndNeverForAnAddress) {
  // A certificate from a CA the client does not trust: every handshake fails.
  auto ca = TestCa::create();
  ASSERT_TRUE(ca) << ca.error().message;
  MosquittoBroker::Options options;
  options.tls = &*ca;
  auto broker = MosquittoBroker::start(options);
  ASSERT_TRUE(broker) << broker.error().message;

  auto asked = std::make_shared<std::vector<std::string>>();
  WorkerRig rig(std::string("doh-") + (GetParam() == "localhost" ? "name" : "address"));
  rig.environment().clock = std::make_shared<FakeLinkClock>();  // no recovery deadline meanwhile
  rig.environment().resolve_a =
      [asked](std::string host) -> boost::asio::awaitable<std::optional<std::string>> {
    asked->push_back(std::move(host));
    co_return std::string("127.0.0.1");
  };
  rig.start("mqtts://" + GetParam() + ":" + std::to_string(*broker->tls_port()));
  ASSERT_TRUE(rig.drive_until([&] { return connections(*broker) >= 4; })) << broker->log();
  if (GetParam() == "localhost") {
    EXPECT_EQ(*asked, std::vector<std::string>{"localhost"}) << "asked once, then the address is kept";
  } else {
    EXPECT_TRUE(asked->empty());
  }
  EXPECT_FALSE(rig.connected());
}

INSTANTIATE_TEST_SUITE_P(Hosts, WorkerDoh, ::testing::Values("localhost", "127.0.0.1"));

}  // namespace
}  // namespace keshd::mqtt::supervisor
