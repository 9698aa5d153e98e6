/*
 * Gives the messaging tests a SessionMessaging wired to collaborators whose state a test can
 * change or inspect. deps supplies the wiring, with callbacks that look at the fixture's members
 * when called, so a test can empty team_ or reset sessions_ after construction. Derived fixtures
 * take deps, replace or add callbacks and build their own instance. A test then runs a coroutine
 * with run and reads the result from the recorded publications, decoding live events with live_on
 * and envelope_in.
 */
#pragma once

// SessionMessaging over real neighbours where they are cheap: a runtime
// manager (scripted agent backend, no cloud) in a temporary home, the
// permission manager, an event history on disk and a session manager, with
// a publisher that records every publication with its flags.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/server/messaging/session_messaging.hpp"
#include "fakes/fake_agent_backend.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/proto/quorval/broadcast.pb.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/handle.hpp"
#include "runtime/launch_config.hpp"

namespace keshd::daemon::server::messaging::testing {

using quorval::transport::publisher::PublisherError;
using quorval::transport::publisher::QoS;

struct Publication {
  std::string topic;
  std::vector<std::uint8_t> payload;
  bool retain = false;
  bool durable = false;
};

class RecordingPublisher final : public MessagePublisher {
 public:
  std::vector<Publication> published;
  std::optional<PublisherError> refusal;

  boost::asio::awaitable<PublisherResult> publish(std::string topic, std::vector<std::uint8_t> payload,
                                                  bool retain, bool durable) override {
    // Recorded before the refusal is looked at, so published counts attempts, including the ones
    // that failed.
    published.push_back({std::move(topic), std::move(payload), retain, durable});
    if (refusal) co_return std::unexpected(*refusal);
    co_return PublisherResult{};
  }
  boost::asio::awaitable<PublisherResult> subscribe(std::string, QoS) override {
    co_return PublisherResult{};
  }
  boost::asio::awaitable<PublisherResult> subscribe_optional(std::string, QoS) override {
    co_return PublisherResult{};
  }
  boost::asio::awaitable<PublisherResult> unsubscribe(std::string) override { co_return PublisherResult{}; }
};

class Messaging : public ::testing::Test {
 protected:
  // Members are built in declaration order, whatever the order here. agent_backend_ is declared
  // before runtimes_, so its nullptr initialiser has run before make_manager writes the pointer,
  // and messaging_ comes last so that deps can refer to everything else.
  Messaging()
      : layout_(home_.keshd_home()),
        runtimes_(make_manager(layout_, agent_backend_)),
        history_(home_.keshd_home() / "history"),
        publisher_(std::make_shared<RecordingPublisher>()),
        sessions_(std::make_unique<collab::SessionManager>(publisher_, "t1", "a1", "a1", home_.keshd_home())),
        messaging_(deps()) {}

  static std::unique_ptr<runtime::RuntimeManager> make_manager(const Layout& layout,
                                                               keshd::testing::FakeAgentBackend*& backend) {
    auto fake = std::make_unique<keshd::testing::FakeAgentBackend>();
    // The manager takes ownership; the raw pointer is a view for scripting answers and reading
    // calls, and is good only while the manager keeps the fake alive.
    backend = fake.get();
    return std::make_unique<runtime::RuntimeManager>(layout, runtime::default_launch_configs(), nullptr,
                                                     std::move(fake));
  }

  MessagingDeps deps() {
    return MessagingDeps{
        .publisher = publisher_,
        .topics = [this] { return *quorval::types::mqtt::Topics::create(team_, "a1"); },
        .actor_id = "a1",
        .display_name = [] { return std::string("Builder"); },
        .runtimes = runtimes_,
        .permissions = permissions_,
        .session_manager = [this] { return sessions_.get(); },
        .history = history_,
        .dispatch_rpc_request =
            [this](quorval::RpcRequest request) -> boost::asio::awaitable<quorval::RpcResponse> {
          dispatched_.push_back(request);
          quorval::RpcResponse response;
          response.request_id = request.request_id;
          response.requester_actor_id = request.requester_actor_id;
          response.success = true;
          co_return response;
        },
    };
  }

  // The locked manager; the test body is not a coroutine, so nothing waits.
  runtime::RuntimeManager& manager() {
    auto locked = runtimes_.try_lock();
    EXPECT_TRUE(locked.has_value());
    return **locked;
  }

  // Session and runtime share one id here, so an envelope whose runtime_id is s1 ends up on
  // session s1's topic. For s1 the worktree is /w/s1, the workspace ws-s1 and the ACP session
  // pi:s1. The returned reference points at the registered handle, so a test can set its status in
  // place.
  runtime::RuntimeHandle& add(const std::string& id) {
    runtime::RuntimeHandle handle(id, kesh::AgentType::AGENT_TYPE_PI, "/w/" + id, "ws-" + id);
    handle.session_id = id;
    handle.acp_session_id = "pi:" + id;
    EXPECT_TRUE(manager().register_runtime(std::move(handle)));
    return *manager().get_handle(id);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return keshd::testing::run_awaitable(std::move(task));
  }

  // The live events published on `topic`, decoded.
  std::vector<quorval::LiveEventEnvelope> live_on(const std::string& topic) const {
    std::vector<quorval::LiveEventEnvelope> out;
    // Expects each payload on the topic to decode; the order is that of publication.
    for (const Publication& p : publisher_->published)
      if (p.topic == topic) out.push_back(*quorval::LiveEventEnvelope::decode(p.payload));
    return out;
  }

  // For bodies that hold a kesh::Envelope. A message.created event carries a
  // SessionMessageEnvelope instead, so filter on event_type first.
  static kesh::Envelope envelope_in(const quorval::LiveEventEnvelope& live) {
    return *kesh::Envelope::decode(live.body);
  }

  quorval::testing::TempHome home_;
  Layout layout_;
  keshd::testing::FakeAgentBackend* agent_backend_ = nullptr;
  runtime::SharedRuntimeManager runtimes_;
  collab::PermissionManager permissions_;
  history::store::EventHistory history_;
  // Shared by the session manager and the deps, so what either publishes lands in one ordered
  // list.
  std::shared_ptr<RecordingPublisher> publisher_;
  std::unique_ptr<collab::SessionManager> sessions_;
  std::string team_ = "t1";
  std::vector<quorval::RpcRequest> dispatched_;
  SessionMessaging messaging_;
};

inline kesh::AcpPermissionRequest permission_request(std::string id, std::string tool) {
  kesh::AcpPermissionRequest request;
  request.request_id = std::move(id);
  request.tool_name = std::move(tool);
  return request;
}

}  // namespace keshd::daemon::server::messaging::testing
