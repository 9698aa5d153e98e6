// The worker when its durable store fails, through the file library's
// failure seam, against a real broker. A store short of resources (no free
// descriptor, a full disk) is waited out: the request is acknowledged to the
// broker only once it is stored, then handed on and settled, and the worker
// never ends for it. A broken disk or damaged files still end the worker
// with a "durable_store:" reason, which fences the link.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fake_link_clock.hpp"
#include "fakes/log_capture.hpp"
#include "mqtt/durable_queue/store.hpp"
#include "mqtt/supervisor/worker.hpp"
#include "quorval/fileio/fault.hpp"
#include "quorval/proto/quorval/rpc.pb.hpp"
#include "quorval/testing/fault_proxy.hpp"
#include "quorval/testing/mosquitto_broker.hpp"
#include "quorval/testing/subprocess.hpp"
#include "worker_rig.hpp"

namespace keshd::mqtt::supervisor {
namespace {

using namespace std::chrono_literals;
using quorval::mqtt::QoS;
using testing::FakeLinkClock;
using testing::count_of;
using testing::WorkerRig;
namespace fault = quorval::fileio::fault;

std::string request_topic() {
  return fmt::format("kesh/{}/{}/rpc/req", WorkerRig::kTeam, WorkerRig::kActor);
}

// An RPC request: its request id is the message id the inbox dedups on.
std::string request(const std::string& id) {
  quorval::RpcRequest made;
  made.request_id = id;
  std::vector<std::uint8_t> bytes;
  (void)made.encode(bytes);
  return std::string(bytes.begin(), bytes.end());
}

class WorkerStoreFault : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.emplace(testing::packet_logging_broker());
    // A parameterised test's name holds a '/', which a folder name cannot.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ranges::replace(name, '/', '-');
    rig_.emplace(std::move(name));
    rig_->environment().clock = clock_;
  }
  void TearDown() override {
    fault::disarm_all();
    rig_.reset();
  }

  void start_subscribed() {
    rig_->start(broker_->tcp_url(), {{request_topic(), {false, QoS::AtLeastOnce}}});
    rig_->next_event_of<worker_event::TransportConnected>();
    rig_->next_event_of<worker_event::SubscriptionsRestored>();
  }

  // Publishes a request at QoS 1; the broker has it once this returns. (The
  // run reads the child's output through plain reads, so no armed open or
  // write of the file library is spent here.)
  void send(const std::string& id) {
    quorval::testing::RunOptions options;
    options.stdin_text = request(id);
    options.timeout = 20s;
    auto sent =
        quorval::testing::run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_->tcp_port()),
                               "-q", "1", "-t", request_topic(), "-s"},
                              options);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
  }

  // Acknowledgements the worker sent the broker. Reading the broker's log
  // opens files: never while a fault is armed and has not fired.
  std::size_t worker_pubacks() const { return count_of(broker_->log(), "Received PUBACK from keshd-"); }

  void drive_until_fired(const fault::ScopedFault& armed) {
    ASSERT_TRUE(rig_->drive_until([&] { return armed.fired(); })) << "the store never met the fault";
    rig_->settle();
  }

  void expect_running() {
    while (auto event = rig_->events().try_receive())
      if (auto* exited = std::get_if<worker_event::Exited>(&*event))
        ADD_FAILURE() << "exited: " << exited->reason;
  }

  worker_event::Exited next_exit() {
    for (;;) {
      WorkerEvent event = rig_->next_event();
      if (auto* exited = std::get_if<worker_event::Exited>(&event)) return *exited;
    }
  }

  std::optional<quorval::testing::MosquittoBroker> broker_;
  std::optional<WorkerRig> rig_;
  std::shared_ptr<FakeLinkClock> clock_ = std::make_shared<FakeLinkClock>();
};

struct Shortage {
  const char* name;
  fault::Call call;
  int error;
};

void PrintTo(const Shortage& shortage, std::ostream* out) {
  *out << shortage.name;
}

class WorkerStoreShortage : public WorkerStoreFault, public ::testing::WithParamInterface<Shortage> {};

// The request is neither stored nor acknowledged while the store is short;
// one that arrives meanwhile waits behind it. After the back-off both are
// stored, acknowledged to the broker and handed on in arrival order, and
// their verdicts empty the inbox. The worker runs on throughout.
TEST_P(WorkerStoreShortage, TheRequestIsStoredAndAnsweredOnceTheShortagePasses) {
  keshd::testing::LogCapture log;
  start_subscribed();
  {
    fault::ScopedFault armed(GetParam().call, GetParam().error);
    send("req-1");
    drive_until_fired(armed);
  }
  send("req-2");
  rig_->turn_for(300ms);  // the worker reads the second request
  EXPECT_EQ(rig_->inbound().try_receive().error(), core::sync::TryReceiveError::Empty);
  EXPECT_EQ(worker_pubacks(), 0u) << "acknowledged to the broker before it was stored";
  expect_running();
  EXPECT_EQ(log.count("failed to append MQTT inbound to durable inbox"), 1);
  EXPECT_EQ(log.count("retry_ms=100"), 1);

  clock_->advance(100ms);
  const MqttInbound first = rig_->next_inbound();
  const MqttInbound second = rig_->next_inbound();
  EXPECT_EQ(first.payload, request("req-1"));
  EXPECT_EQ(second.payload, request("req-2"));
  EXPECT_LT(first.id, second.id);
  ASSERT_TRUE(rig_->drive_until([&] { return worker_pubacks() == 2; })) << worker_pubacks();

  rig_->verdict(first.id, disposition::Ack{});
  rig_->verdict(second.id, disposition::Ack{});
  rig_->nudge();
  expect_running();
  EXPECT_EQ(log.count("durable_store:"), 0) << log.text();
  rig_->stop();
  EXPECT_EQ(next_exit().reason, "MQTT worker stop requested");
  auto store = rig_->reopen_store();
  EXPECT_EQ(store.inbox().size(), 0u);
  EXPECT_TRUE(store.dedup().keys().empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, WorkerStoreShortage,
                         ::testing::Values(Shortage{"NoDescriptorOnOpen", fault::Call::Open, EMFILE},
                                           Shortage{"NoSystemDescriptorOnOpen", fault::Call::Open, ENFILE},
                                           Shortage{"DiskFullOnWrite", fault::Call::Write, ENOSPC},
                                           Shortage{"DiskFullOnSync", fault::Call::Fsync, ENOSPC}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerStoreFault, AVerdictTheStoreIsShortForIsWrittenAfterTheBackOff) {
  keshd::testing::LogCapture log;
  start_subscribed();
  send("req-1");
  const MqttInbound item = rig_->next_inbound();
  {
    fault::ScopedFault armed(fault::Call::Open, EMFILE);
    rig_->verdict(item.id, disposition::Ack{});
    drive_until_fired(armed);
  }
  expect_running();
  EXPECT_EQ(log.count("failed to ACK durable MQTT inbox item"), 1);
  EXPECT_EQ(log.count(fmt::format("id={} retry_ms=100", item.id)), 1) << log.text();

  clock_->advance(100ms);
  rig_->nudge();
  expect_running();
  rig_->stop();
  EXPECT_EQ(rig_->reopen_store().inbox().size(), 0u);
}

// The connection a waiting request came on ends before the store can take
// it. It is stored and handed on all the same, but never acknowledged: its
// packet id means nothing on the next connection, where it might name
// another delivery.
TEST_F(WorkerStoreFault, ARequestWaitingWhenItsConnectionEndsIsStoredButNotAcknowledged) {
  auto proxy = quorval::testing::FaultProxy::start(broker_->tcp_port());
  ASSERT_TRUE(proxy) << proxy.error().message;
  rig_->start("mqtt://127.0.0.1:" + std::to_string(proxy->port()),
              {{request_topic(), {false, QoS::AtLeastOnce}}});
  rig_->next_event_of<worker_event::SubscriptionsRestored>();
  {
    fault::ScopedFault armed(fault::Call::Open, EMFILE);
    send("req-1");
    drive_until_fired(armed);
  }
  proxy->reset_connections();
  rig_->next_event_of<worker_event::TransportLost>();
  EXPECT_EQ(rig_->next_event_of<worker_event::TransportConnected>().generation, 2u);
  rig_->next_event_of<worker_event::SubscriptionsRestored>();

  clock_->advance(100ms);
  const MqttInbound item = rig_->next_inbound();
  EXPECT_EQ(item.payload, request("req-1"));
  rig_->verdict(item.id, disposition::Ack{});
  rig_->nudge();
  rig_->turn_for(300ms);  // an acknowledgement would be written by now
  EXPECT_EQ(worker_pubacks(), 0u);
  expect_running();
  rig_->stop();
  EXPECT_EQ(rig_->reopen_store().inbox().size(), 0u);
}

// The inbox write went through and only the dedup key failed: the request is
// stored, so it is acknowledged and handed on at once; the key is rebuilt
// from the inbox when the store next opens.
TEST_F(WorkerStoreFault, ARequestWhoseDedupKeyFailsIsStoredAndHandedOnAtOnce) {
  start_subscribed();
  // The logs exist from now on: each append opens its log once.
  send("req-0");
  rig_->verdict(rig_->next_inbound().id, disposition::Ack{});
  rig_->nudge();
  {
    fault::ScopedFault armed(fault::Call::Open, ENOSPC, 2);
    send("req-1");
    drive_until_fired(armed);
  }
  EXPECT_EQ(rig_->next_inbound().payload, request("req-1"));
  ASSERT_TRUE(rig_->drive_until([&] { return worker_pubacks() == 2; }));
  expect_running();
  rig_->stop();
  auto store = rig_->reopen_store();
  EXPECT_EQ(store.inbox().size(), 1u);
  EXPECT_EQ(store.dedup().keys(), (std::set<std::string>{request_topic() + ":req-1"}));
}

// A failure that is no shortage still fences: the admission's at the next
// tick, unacknowledged, and the verdict's at once.
TEST_F(WorkerStoreFault, ABrokenDiskStillEndsTheWorkerWithADurableStoreReason) {
  start_subscribed();
  {
    fault::ScopedFault armed(fault::Call::Write, EIO);
    send("req-1");
    drive_until_fired(armed);
  }
  EXPECT_EQ(worker_pubacks(), 0u);
  clock_->advance(1s);
  EXPECT_EQ(next_exit().reason, "durable_store:inbound_persistence_failed: Input/output error");
  EXPECT_EQ(worker_pubacks(), 0u);
  EXPECT_EQ(rig_->reopen_store().inbox().size(), 0u);
}

TEST_F(WorkerStoreFault, AVerdictOnABrokenDiskEndsTheWorkerAtOnce) {
  start_subscribed();
  send("req-1");
  const MqttInbound item = rig_->next_inbound();
  fault::ScopedFault armed(fault::Call::Fsync, EIO);
  rig_->verdict(item.id, disposition::Ack{});
  EXPECT_EQ(next_exit().reason, "durable_store:inbox_ack_failed");
  EXPECT_TRUE(armed.fired());
}

// Damaged files fence from the start; a store short of descriptors ends the
// worker with a reason the supervisor answers with a new worker instead.
TEST_F(WorkerStoreFault, AStoreThatCannotOpenEndsTheWorkerByTheKindOfFailure) {
  {
    auto store = durable_queue::DurableMqttStore::open_at(rig_->dir() / "mqtt");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->enqueue_inbound({request_topic(), {}, false}, std::nullopt));
  }
  {
    fault::ScopedFault armed(fault::Call::Open, EMFILE);
    rig_->start(broker_->tcp_url());
    EXPECT_EQ(next_exit().reason, "MQTT durable store is short of resources: Too many open files");
    EXPECT_TRUE(armed.fired());
  }
  rig_->stop();
  {
    std::ofstream damaged(rig_->dir() / "mqtt" / "inbox.log", std::ios::app);
    damaged << "{\"Put\":{\"id\":5,\"it\n\n";
  }
  rig_->start(broker_->tcp_url());
  EXPECT_EQ(next_exit().reason, "durable_store:open_failed");
}

}  // namespace
}  // namespace keshd::mqtt::supervisor
