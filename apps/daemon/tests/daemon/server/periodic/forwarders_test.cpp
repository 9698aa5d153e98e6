/*
 * Runs the five forwarders, each of which takes requests from its own input queue and puts them as
 * commands into the one queue of the main loop. A request's reply sender travels inside the
 * command, so the loop answers the requester directly and not through the forwarder. A forwarder
 * ends when its input or the loop queue closes, and waits while the loop queue is full. The tests
 * play both the senders and the loop.
 */
#include "daemon/server/periodic/forwarders.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <variant>

#include "fakes/spawned.hpp"

namespace keshd::daemon::server::periodic {
namespace {

namespace asio = boost::asio;
namespace command = control_socket::command;
using control_socket::SockCommand;
using keshd::testing::drive;
using keshd::testing::receive_next;
using keshd::testing::spawn;

class Forwarders : public ::testing::Test {
 protected:
  asio::io_context io_;
  ForwarderQueues queues_;
  // The first member is the sending end given to the forwarders, the second the receiving end that
  // the tests read as the loop would.
  std::pair<control_socket::CommandSender, control_socket::CommandReceiver> loop_ =
      control_socket::command_queue();
};

TEST_F(Forwarders, EachQueueBecomesItsCommandInOrderAndReplyStaysConnected) {
  // The ends are moved into locals so that the test can close a single input later by destroying
  // its sender.
  auto [prewarm_in, prewarm_out] = std::move(queues_.prewarm);
  auto [reg_in, reg_out] = std::move(queues_.registrations);
  auto [rpc_in, rpc_out] = std::move(queues_.local_rpc);
  auto [ingest_in, ingest_out] = std::move(queues_.live_ingest);
  auto [reload_in, reload_out] = std::move(queues_.channel_reloads);
  auto prewarm_task = spawn(io_, forward_prewarm_requests(std::move(prewarm_out), loop_.first));
  auto reg_task = spawn(io_, forward_workspace_registrations(std::move(reg_out), loop_.first));
  auto rpc_task = spawn(io_, forward_local_rpc(std::move(rpc_out), loop_.first));
  auto ingest_task = spawn(io_, forward_live_ingest(std::move(ingest_out), loop_.first));
  auto reload_task = spawn(io_, forward_channel_reloads(std::move(reload_out), loop_.first));

  ASSERT_TRUE(prewarm_in.try_send({"ws-1", "/w/1"}));
  ASSERT_TRUE(prewarm_in.try_send({"ws-2", "/w/2"}));
  // Both requests are queued before the first is read, so ws-1 followed by ws-2 shows that the
  // order is kept.
  auto first = receive_next(io_, loop_.second);
  auto second = receive_next(io_, loop_.second);
  ASSERT_TRUE(std::holds_alternative<command::PrewarmWorkspace>(first));
  EXPECT_EQ(std::get<command::PrewarmWorkspace>(first).workspace_id, "ws-1");
  EXPECT_EQ(std::get<command::PrewarmWorkspace>(first).workspace_path, "/w/1");
  EXPECT_EQ(std::get<command::PrewarmWorkspace>(second).workspace_id, "ws-2");

  auto [add_reply, add_answer] = core::sync::oneshot<std::string>();
  ASSERT_TRUE(reg_in.try_send(RegisterWorkspaceRequest{.path = "/w/3", .reply = std::move(add_reply)}));
  auto add = receive_next(io_, loop_.second);
  ASSERT_TRUE(std::holds_alternative<command::AddWorkspace>(add));
  EXPECT_EQ(std::get<command::AddWorkspace>(add).path, "/w/3");
  // Sending through the command's reply settles add_answer at once, with no further run of the
  // io_context. This shows that the sender was moved along and not replaced.
  std::get<command::AddWorkspace>(add).reply.send("{\"ok\":true}");
  EXPECT_EQ(add_answer.try_receive(),
            std::optional(std::expected<std::string, core::sync::OneshotError>("{\"ok\":true}")));

  auto [rpc_reply, rpc_answer] = core::sync::oneshot<std::expected<Bytes, std::string>>();
  ASSERT_TRUE(rpc_in.try_send(LocalRpcRequest{.request = {1, 2}, .reply = std::move(rpc_reply)}));
  auto rpc = receive_next(io_, loop_.second);
  ASSERT_TRUE(std::holds_alternative<command::LocalRpc>(rpc));
  EXPECT_EQ(std::get<command::LocalRpc>(rpc).request, (Bytes{1, 2}));

  auto [ingest_reply, ingest_answer] = core::sync::oneshot<std::expected<void, std::string>>();
  ASSERT_TRUE(ingest_in.try_send(
      LocalLiveIngestRequest{.session_id = "s1", .payload = {7}, .reply = std::move(ingest_reply)}));
  auto ingest = receive_next(io_, loop_.second);
  ASSERT_TRUE(std::holds_alternative<command::LiveIngest>(ingest));
  EXPECT_EQ(std::get<command::LiveIngest>(ingest).session_id, "s1");
  EXPECT_EQ(std::get<command::LiveIngest>(ingest).payload, (Bytes{7}));

  // A reload carries no data, so the kind of command is all there is to check.
  ASSERT_TRUE(reload_in.try_send(ChannelReloadRequest{}));
  EXPECT_TRUE(std::holds_alternative<command::ChannelReload>(receive_next(io_, loop_.second)));

  // Closing an input queue ends its forwarder.
  { auto gone = std::move(reload_in); }
  // Only the reload input is closed so far. Its forwarder ends while the prewarm one keeps
  // running, so they do not depend on each other although they share the loop queue.
  drive(io_, reload_task);
  EXPECT_FALSE(prewarm_task->done());
  { auto gone = std::move(prewarm_in); }
  { auto gone = std::move(reg_in); }
  { auto gone = std::move(rpc_in); }
  { auto gone = std::move(ingest_in); }
  // The other inputs are closed now, so each remaining forwarder can run to its end.
  drive(io_, prewarm_task);
  drive(io_, reg_task);
  drive(io_, rpc_task);
  drive(io_, ingest_task);
}

TEST_F(Forwarders, FullPrewarmQueueDropsTheSendersRequest) {
  // Bound by reference, so both ends stay open in queues_, and no forwarder is started to drain
  // them. The refusal below can then only come from a full queue, not from a closed one.
  auto& [prewarm_in, prewarm_out] = queues_.prewarm;
  for (std::size_t i = 0; i < kPrewarmQueueCapacity; ++i)
    ASSERT_TRUE(prewarm_in.try_send({"ws-" + std::to_string(i), "/w"}));
  EXPECT_FALSE(prewarm_in.try_send({"ws-late", "/w"}));
}

TEST_F(Forwarders, ClosedLoopQueueEndsTheForwarderAndDropsTheReply) {
  auto [reg_in, reg_out] = std::move(queues_.registrations);
  { auto gone = std::move(loop_.second); }
  // The loop's receiver is already gone at this point, while the request queue stays open, so only
  // the closed loop queue can end this task.
  auto task = spawn(io_, forward_workspace_registrations(std::move(reg_out), loop_.first));
  auto [reply, answer] = core::sync::oneshot<std::string>();
  ASSERT_TRUE(reg_in.try_send(RegisterWorkspaceRequest{.path = "/w", .reply = std::move(reply)}));
  drive(io_, task);
  // The outer optional tells whether the reply is settled at all, the inner value how. As the
  // reply sender is destroyed with the undelivered command, the requester gets Closed and does not
  // wait forever.
  auto settled = answer.try_receive();
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, std::unexpected(core::sync::OneshotError::Closed));
}

TEST_F(Forwarders, ForwarderWaitsWhileTheLoopQueueIsFull) {
  auto [reload_in, reload_out] = std::move(queues_.channel_reloads);
  // Filled with Shutdown commands, which are easy to tell from the ChannelReload that has to wait
  // behind them.
  for (std::size_t i = 0; i < control_socket::kCommandQueueCapacity; ++i)
    ASSERT_TRUE(loop_.first.try_send(SockCommand(command::Shutdown{})));
  auto task = spawn(io_, forward_channel_reloads(std::move(reload_out), loop_.first));
  ASSERT_TRUE(reload_in.try_send(ChannelReloadRequest{}));
  // The condition is never true, so this just runs the loop for 50 milliseconds and gives the
  // forwarder time to take the request and get stuck on the full queue.
  keshd::testing::drive_until(
      io_, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(task->done());
  // Reading the commands makes room again. The reload comes out after the last Shutdown, so
  // waiting neither lost it nor let it jump ahead.
  for (std::size_t i = 0; i < control_socket::kCommandQueueCapacity; ++i)
    EXPECT_TRUE(std::holds_alternative<command::Shutdown>(receive_next(io_, loop_.second)));
  EXPECT_TRUE(std::holds_alternative<command::ChannelReload>(receive_next(io_, loop_.second)));
  { auto gone = std::move(reload_in); }
  drive(io_, task);
}

}  // namespace
}  // namespace keshd::daemon::server::periodic
