// A runtime command from the broker carried out end to end: session
// messaging routes it to the agent commands, which answer the runtime,
// settle the permission manager and publish the resolution on the session's
// live topic, as the running daemon wires them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "daemon/server/rpc/agent_command.hpp"
#include "messaging_fixture.hpp"

namespace keshd::daemon::server::messaging::testing {
namespace {

namespace incoming = mqtt::subscriber::incoming;
namespace disposition = mqtt::supervisor::disposition;

// Wires session messaging and the agent commands to each other in a circle: an incoming command
// goes from routed_ to commands_, and the resolution comes back through routed_ to be published.
class AgentCommandRoute : public Messaging {
 protected:
  // Each side needs the other, so both callbacks go through `this` and look up the pointer when
  // they run. That allows routed_ to be built while commands_ is still null, provided no command
  // is handled before the constructor ends.
  AgentCommandRoute() {
    MessagingDeps routed = deps();
    routed.handle_agent_command = [this](kesh::RuntimeCommandEnvelope envelope,
                                         std::string agent_id) -> boost::asio::awaitable<void> {
      co_await commands_->handle_agent_command(std::move(envelope), std::move(agent_id));
    };
    routed_ = std::make_unique<SessionMessaging>(std::move(routed));
    commands_ = std::make_unique<rpc::AgentCommands>(
        runtimes_, permissions_,
        rpc::AgentCommandNeighbours{
            .publish_session_event =
                [this](std::string runtime_id, kesh::SessionEvent event) {
                  return routed_->publish_session_event(std::move(runtime_id), std::move(event));
                },
        });
  }

  std::unique_ptr<SessionMessaging> routed_;
  std::unique_ptr<rpc::AgentCommands> commands_;
};

TEST_F(AgentCommandRoute, AGrantFromTheBrokerReachesTheRuntimeAndIsAnnouncedInTheSession) {
  // The test keeps the receiving end and so stands in for the agent backend; whatever the grant
  // sends to the runtime arrives here.
  auto [sender, received] = runtime::backend::command_channel();
  add("s1").commands = std::move(sender);
  // The request must be pending before the grant arrives, and its id r1 is what links the grant,
  // the answer to the runtime and the announcement.
  permissions_.register_pending_request(permission_request("r1", "bash"), "s1", "s1", collab::Instant{});

  kesh::RuntimeCommandEnvelope envelope;
  envelope.peer_id = "desk-1";
  envelope.command_id = "c1";
  kesh::AcpCommand command;
  command.command = kesh::AcpCommand::GrantPermission{kesh::AcpGrantPermission{.request_id = "r1"}};
  envelope.acp_command = std::move(command);
  EXPECT_EQ(run(routed_->handle_incoming(incoming::RuntimeCommand{"a1", "s1", envelope})),
            InboundOutcome(disposition::Ack{}));

  // run() has finished the whole route by now, so the answer is already queued and a receive
  // without waiting is enough.
  auto resolve = received.try_receive();
  ASSERT_TRUE(resolve);
  const auto* answer = std::get_if<runtime::backend::ResolvePermission>(&*resolve);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->request_id, "r1");
  EXPECT_TRUE(answer->allow);
  // The grant also settles the request in the permission manager, so the session no longer shows
  // it as pending.
  EXPECT_FALSE(permissions_.session_has_pending("s1"));

  const std::vector<quorval::LiveEventEnvelope> live = live_on("kesh/t1/session/s1/live");
  ASSERT_EQ(live.size(), 1u);
  const kesh::Envelope published = envelope_in(live[0]);
  const auto& event = std::get<kesh::Envelope::SessionEvent>(*published.payload).value;
  const auto& resolved = std::get<kesh::SessionEvent::PermissionResolved>(*event.event).value;
  EXPECT_EQ(resolved.request_id, "r1");
  // The peer id is taken from the command envelope, so the session learns who granted the request.
  EXPECT_EQ(resolved.resolved_by_peer_id, "desk-1");
  EXPECT_TRUE(resolved.granted);
}

}  // namespace
}  // namespace keshd::daemon::server::messaging::testing
