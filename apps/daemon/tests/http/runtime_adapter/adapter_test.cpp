/*
 * Checks that the adapter hands back the parts it was built from, accepts a runtime supervisor
 * once, and passes runtime starts on to it. The supervisor is attached after construction; from
 * then on a start travels from the adapter through the supervisor to the prewarm channel, where
 * the test receives it.
 */
#include "http/runtime_adapter/adapter.hpp"

#include <gtest/gtest.h>

#include "runtime/supervisor/supervisor_fixture.hpp"

namespace keshd::http::runtime_adapter {
namespace {

using runtime::supervisor::PrewarmRequest;
using runtime::supervisor::RuntimeSupervisor;

class SessionsAdapter : public runtime::supervisor::test_support::SupervisorFixture {
 protected:
  // Built after the base fixture's constructor but before any SetUp, so manager_ and supervisor_
  // must already exist by then.
  std::shared_ptr<RuntimeManagerAdapter> adapter_ = RuntimeManagerAdapter::new_with_execution_context_assembler(
      manager_, 1024, supervisor_->refresh_coordinator(), nullptr);
};

TEST_F(SessionsAdapter, KeepsWhatItIsBuiltFrom) {
  EXPECT_EQ(adapter_->manager(), manager_);
  EXPECT_EQ(adapter_->event_capacity(), 1024u);
  EXPECT_EQ(adapter_->refresh_coordinator(), supervisor_->refresh_coordinator());
  EXPECT_EQ(adapter_->assembler(), nullptr);
  EXPECT_EQ(adapter_->runtime_supervisor(), nullptr);
}

TEST_F(SessionsAdapter, TheFirstSupervisorStays) {
  adapter_->set_runtime_supervisor(supervisor_);
  // Shares the layout and manager with the fixture's supervisor, so only the object's identity
  // tells the two apart.
  auto other = RuntimeSupervisor::create(layout_, manager_, [](runtime::RuntimeManager&, std::string) {
    return []() -> boost::asio::awaitable<bool> { co_return false; }();
  });
  adapter_->set_runtime_supervisor(other);
  EXPECT_EQ(adapter_->runtime_supervisor(), supervisor_);
}

TEST_F(SessionsAdapter, ARuntimeStartPostsItsWorkspaceToThePrewarmNotifier) {
  // A capacity of one lets a single unread request fill the queue, which the last part of the test
  // relies on.
  auto [sender, receiver] = core::sync::channel<PrewarmRequest>(1);
  supervisor_->set_prewarm_notifier(sender);
  // Before the supervisor is set nothing is posted.
  adapter_->runtime_started("ws-a", workspace_.string());
  // The notifier is already in place, so the queue is empty only because the adapter has no
  // supervisor yet.
  EXPECT_EQ(receiver.try_receive().error(), core::sync::TryReceiveError::Empty);

  adapter_->set_runtime_supervisor(supervisor_);
  adapter_->runtime_started("ws-a", workspace_.string());
  auto queued = receiver.try_receive();
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, PrewarmRequest("ws-a", workspace_.string()));
  // A full queue does not hold the start up: the prewarm is lost.
  adapter_->runtime_started("ws-b", "/w/b");
  adapter_->runtime_started("ws-c", "/w/c");
  // ws-b took the only slot and ws-c found it full, so one receive empties the queue.
  EXPECT_EQ(receiver.try_receive()->first, "ws-b");
  EXPECT_EQ(receiver.try_receive().error(), core::sync::TryReceiveError::Empty);
}

}  // namespace
}  // namespace keshd::http::runtime_adapter
