// Session runtime coalescing and the graceful idle detach, over a real
// runtime table with a recording permission manager, event forwarding and
// permission cancellation.

#include "daemon/server/runtime_lifecycle/idle_detach.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "daemon/server/runtime_lifecycle/coalesce.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "runtime/attached_runtimes.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::runtime_lifecycle {
namespace {

using keshd::testing::run_awaitable;

// What the forwarding saw: the event and the turn's marks at that moment.
struct Forwarded {
  // Values are copied when the event arrives, because the detach stops the runtime afterwards and
  // its turn can no longer be asked.
  std::string runtime_id;
  std::string acp_session_id;
  // Both statuses keep their zero value when the frame is not a status change.
  kesh::AgentStatus old_status{};
  kesh::AgentStatus new_status{};
  bool idle_timeout = false;
  bool approval_timeout = false;
};

// Runs the detach against a real manager while the sets and lists below stand for the rest of the
// server. questions_ and permissions_ are what the detach asks about; forwarded_ and cancelled_
// are what it did.
class IdleDetach : public runtime::testing_support::AttachedRuntimes {
 protected:
  // The two coroutines are static functions that take self and their strings as parameters, so
  // their frames own what they need. The lambdas only call them and are not coroutines, so no
  // frame depends on a closure staying alive.
  IdleDetach() {
    neighbours_.session_has_pending_question = [this](std::string_view session) {
      return questions_.contains(std::string(session));
    };
    neighbours_.session_has_pending = [this](std::string_view session) {
      return permissions_.contains(std::string(session));
    };
    neighbours_.forward_agent_event = [this](std::string runtime_id, runtime::events::AcpEventFrame frame) {
      return forward(this, std::move(runtime_id), std::move(frame));
    };
    neighbours_.cancel_session_pending_permissions = [this](std::string agent, std::string session,
                                                            bool publish) {
      return cancel(this, std::move(agent), std::move(session), publish);
    };
  }

  // Runs in the middle of the detach, so it can show which marks the turn carried when the event
  // went out.
  static boost::asio::awaitable<void> forward(IdleDetach* self, std::string runtime_id,
                                              runtime::events::AcpEventFrame frame) {
    Forwarded seen{runtime_id, frame.acp_session_id};
    // The frame must hold an event, as the optional is read without a check. Other kinds of event
    // are still recorded, just without statuses.
    if (const auto* change = std::get_if<kesh::AcpEvent::StatusChange>(&*frame.event.event)) {
      seen.old_status = change->value.old_status;
      seen.new_status = change->value.new_status;
    }
    // A runtime the manager does not know has no aggregator; both marks then stay false.
    if (const auto* turn = self->manager().aggregator(runtime_id)) {
      seen.idle_timeout = turn->idle_timeout();
      seen.approval_timeout = turn->approval_timeout();
    }
    self->forwarded_.push_back(seen);
    co_return;
  }

  static boost::asio::awaitable<void> cancel(IdleDetach* self, std::string agent, std::string session,
                                             bool publish) {
    // Gives entries such as "s1;s1;publish": agent, session, and whether the cancellation is to be
    // announced.
    self->cancelled_.push_back(agent + ";" + session + ";" + (publish ? "publish" : "silent"));
    co_return;
  }

  // Another step of the server stops the runtime meanwhile.
  static boost::asio::awaitable<void> stop_elsewhere(IdleDetach* self) {
    // Takes the same lock as the detach, so the detach must not hold it while it awaits this
    // neighbour, or both would wait forever. The swept list is emptied here as well, so an id
    // found there later can only come from the detach.
    auto guard = co_await self->lock_.lock();
    (void)co_await self->manager().stop_runtime("s1");
    (void)self->manager().take_swept_runtime_ids();
  }

  // A runtime whose turn is open and has seen output.
  runtime::RuntimeHandle& add_with_open_turn(const std::string& id) {
    // The change from idle to active goes in first and the output second, so the text falls inside
    // the turn. The handle needs its backend session id because the synthetic end is checked for
    // it.
    runtime::RuntimeHandle& handle = add_unattached(id);
    handle.acp_session_id = "acp-" + id;
    kesh::AcpEvent start;
    start.event = kesh::AcpEvent::StatusChange{
        kesh::AcpStatusChange{.old_status = kesh::AgentStatus::AGENT_STATUS_IDLE,
                              .new_status = kesh::AgentStatus::AGENT_STATUS_ACTIVE}};
    kesh::AcpEvent output;
    output.event = kesh::AcpEvent::Output{kesh::AcpOutput{.text = "working", .is_complete = false}};
    manager().aggregator(id)->ingest(start);
    manager().aggregator(id)->ingest(output);
    return handle;
  }

  void detach(const std::string& id, bool emit_events) {
    run_awaitable(graceful_detach_idle_timeout(lock_, manager(), neighbours_, id, emit_events));
  }

  core::sync::AsyncLock lock_;
  IdleDetachNeighbours neighbours_;
  // Sessions with an unanswered question and, below, with an open permission request. Both are
  // keyed by session id.
  std::set<std::string> questions_;
  std::set<std::string> permissions_;
  std::vector<Forwarded> forwarded_;
  std::vector<std::string> cancelled_;
};

// An unknown session and an empty id both give an empty list, not an error.
TEST_F(IdleDetach, CoalescingNamesTheSessionsOneRuntime) {
  add_unattached("s1");
  EXPECT_EQ(run_awaitable(coalesce_session_runtimes(lock_, manager(), "s1")),
            (std::vector<std::string>{"s1"}));
  EXPECT_TRUE(run_awaitable(coalesce_session_runtimes(lock_, manager(), "s2")).empty());
  EXPECT_TRUE(run_awaitable(coalesce_session_runtimes(lock_, manager(), "")).empty());
  // A chat runtime that names the session serves it through its own key,
  // never as one of the session's runtimes.
  add_unattached("gateway-7").session_id = "s1";
  add_unattached("s3");
  EXPECT_EQ(run_awaitable(coalesce_session_runtimes(lock_, manager(), "s1")),
            (std::vector<std::string>{"s1"}));
}

// A synthetic end is sent only when events may be emitted and there is something to end, meaning
// an open turn or a pending permission. With the link down the same runtime is stopped without it,
// and its permissions are cancelled silently. Every row ends with the runtime stopped and listed
// as swept.
TEST_F(IdleDetach, TheOutcomeFollowsTurnPendingStateAndTheLink) {
  struct Case {
    const char* name;
    bool open_turn;
    bool permission_pending;
    bool emit_events;
    // expected
    bool synthetic_end;
    const char* cancel;
  };
  const std::vector<Case> cases = {
      {"quiet runtime, link up", false, false, true, false, "s1;s1;publish"},
      {"quiet runtime, link down", false, false, false, false, "s1;s1;silent"},
      {"open turn, link up", true, false, true, true, "s1;s1;publish"},
      {"open turn, link down", true, false, false, false, "s1;s1;silent"},
      {"pending permission, link up", false, true, true, true, "s1;s1;publish"},
      {"pending permission, link down", false, true, false, false, "s1;s1;silent"},
      {"open turn and pending permission", true, true, true, true, "s1;s1;publish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's own lists are cleared by hand beside this, since the rows share one test
    // object. questions_ is left out because this test never fills it.
    fresh();
    forwarded_.clear();
    cancelled_.clear();
    permissions_.clear();
    if (c.open_turn)
      add_with_open_turn("s1");
    else
      add_unattached("s1").acp_session_id = "acp-s1";
    if (c.permission_pending) permissions_.insert("s1");
    (void)manager().take_swept_runtime_ids();

    // The swept list was emptied just above, so what is found there afterwards comes from this
    // detach.
    detach("s1", c.emit_events);

    if (c.synthetic_end) {
      // ASSERT, because the checks below read element 0.
      ASSERT_EQ(forwarded_.size(), 1u);
      EXPECT_EQ(forwarded_[0].runtime_id, "s1");
      EXPECT_EQ(forwarded_[0].acp_session_id, "acp-s1");
      EXPECT_EQ(forwarded_[0].old_status, kesh::AgentStatus::AGENT_STATUS_ACTIVE);
      EXPECT_EQ(forwarded_[0].new_status, kesh::AgentStatus::AGENT_STATUS_IDLE);
      EXPECT_TRUE(forwarded_[0].idle_timeout) << "the turn was not marked before the synthetic end";
      // The approval mark tells a turn that waited for a permission from one that was merely
      // quiet, so it follows permission_pending and not open_turn.
      EXPECT_EQ(forwarded_[0].approval_timeout, c.permission_pending);
    } else {
      EXPECT_TRUE(forwarded_.empty());
    }
    EXPECT_EQ(cancelled_, (std::vector<std::string>{c.cancel}));
    EXPECT_EQ(manager().get_handle("s1"), nullptr) << "not stopped";
    EXPECT_EQ(manager().take_swept_runtime_ids(), (std::vector<std::string>{"s1"}))
        << "not listed as detached";
  }
}

// An open turn, a pending permission and emitted events would normally bring a synthetic end and a
// stop. The question outranks them all: nothing is forwarded, cancelled or marked.
TEST_F(IdleDetach, APendingQuestionKeepsTheAttachment) {
  testing::LogCapture log;
  add_with_open_turn("s1");
  questions_.insert("s1");
  permissions_.insert("s1");
  detach("s1", true);
  EXPECT_NE(manager().get_handle("s1"), nullptr);
  EXPECT_TRUE(forwarded_.empty());
  EXPECT_TRUE(cancelled_.empty());
  // The mark must stay off, because the turn goes on and would otherwise carry a timeout that
  // never took place.
  EXPECT_FALSE(manager().aggregator("s1")->idle_timeout());
  EXPECT_TRUE(manager().take_swept_runtime_ids().empty());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "debug idle sweeper: question pending; keeping attachment agent_id=s1 session_id=s1"}));
}

// Without its event receiver the runtime is in use by a running turn, so the detach backs out
// before any side effect. "s9" was never added and takes the same quiet way out, with or without
// events.
TEST_F(IdleDetach, ARuntimeThatCannotDetachGracefullyOrIsUnknownIsLeftAlone) {
  add_with_open_turn("s1").event_rx.reset();  // its turn is checked out
  permissions_.insert("s1");
  // Detaching "s1" twice is a fair check only because the first attempt leaves it unchanged.
  for (const char* id : {"s1", "s9"}) {
    for (bool emit : {true, false}) {
      detach(id, emit);
      EXPECT_TRUE(forwarded_.empty()) << id;
      EXPECT_TRUE(cancelled_.empty()) << id;
    }
  }
  EXPECT_NE(manager().get_handle("s1"), nullptr);
  EXPECT_TRUE(manager().take_swept_runtime_ids().empty());
}

// The runtime goes away between the cancellation and the stop. The detach has to notice that it
// stopped nothing itself and leave the id off the swept list.
TEST_F(IdleDetach, ARuntimeThatVanishesBeforeTheStopIsNotListed) {
  add_unattached("s1");
  // Replaces the recording neighbour, since the cancellation is a point where the detach awaits
  // other work just before its stop.
  neighbours_.cancel_session_pending_permissions = [this](std::string, std::string, bool) {
    return stop_elsewhere(this);
  };
  detach("s1", true);
  EXPECT_EQ(manager().get_handle("s1"), nullptr);
  EXPECT_TRUE(manager().take_swept_runtime_ids().empty());
}

}  // namespace
}  // namespace keshd::daemon::server::runtime_lifecycle

#pragma GCC diagnostic pop
