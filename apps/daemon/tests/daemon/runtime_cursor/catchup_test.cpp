// Catch-up of a runtime against its session's history, the reconcile of its
// cursor and the persisted cursor, over a real runtime table, a scripted
// cloud and a recording message router.

#include "daemon/runtime_cursor/catchup.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "runtime/attached_runtimes.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::runtime_cursor {
namespace {

using backend::records::StoredMessage;
using Messages = std::vector<StoredMessage>;
using MessagesResult = std::expected<Messages, backend::BackendError>;

// The agent id the service is built with. Tests use the same id as the sender of the agent's own
// messages and as the mentioned actor, so the three have to agree for a message to count as a
// reply or a mention.
constexpr std::string_view kAgent = "agent-1";

StoredMessage msg(const std::string& id, const std::string& sender, bool mentions_agent = false) {
  StoredMessage message;
  message.message_id = id;
  message.session_id = "s1";
  message.sender_actor_id = sender;
  // The id is written out in the JSON, so it has to change together with kAgent. The second id,
  // u9, lets a test see that a delivery carries the whole mention list and not just the agent.
  message.metadata_json =
      mentions_agent ? R"({"mention_actor_ids":["agent-1","u9"]})" : R"({"mention_actor_ids":[]})";
  return message;
}

// Answers the history fetch (no cursor) and the fetch after a cursor apart.
class HistoryCloud : public testing::FakeBackend {
 public:
  // Each answer has three states: unset gives a "not set up" error, an empty list is a successful
  // fetch without messages, and an unexpected value is a failed fetch. An unset answer therefore
  // behaves as a failure, not as an empty history.
  std::optional<MessagesResult> full_history;
  std::optional<MessagesResult> after_cursor;
  std::vector<std::string> fetches;  // "<session>;<cursor or <none>>"

  backend::Pending<Messages> messages_after_cursor(std::string_view session_id,
                                                   std::optional<std::string_view> cursor) override {
    // Recorded before the answer is chosen, so a fetch that fails is listed too and the order of
    // the two kinds of fetch can be checked.
    fetches.push_back(std::string(session_id) + ";" + (cursor ? std::string(*cursor) : "<none>"));
    const std::optional<MessagesResult>& answer = cursor ? after_cursor : full_history;
    return answer_with(answer.value_or(std::unexpected(not_set_up("messages_after_cursor"))));
  }

 private:
  // The answer is taken by value so that it lives in the coroutine's own frame. The caller is an
  // ordinary function whose temporary is gone once it returns, and a reference to it could dangle.
  static backend::Pending<Messages> answer_with(MessagesResult answer) { co_return answer; }
};

// What one routing call was given, with the message reduced to its id. The defaulted comparison
// covers all four fields, so comparing lists of deliveries checks order, targets, session and
// mentions at once.
struct Delivery {
  std::vector<std::string> targets;
  std::string session_id;
  std::string message_id;
  std::vector<std::string> mentions;

  bool operator==(const Delivery&) const = default;
};

// GoogleTest prints a Delivery through this operator when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Delivery& d) {
  out << d.message_id << " ->";
  for (const auto& t : d.targets)
    out << " " << t;
  out << " in " << d.session_id << " mentions [";
  for (const auto& m : d.mentions)
    out << m << ",";
  return out << "]";
}

// Holds everything that outlasts one catch-up: the scripted cloud, the lock, the runtime table and
// the recorded deliveries. A service is built from them for each run, so a second catch-up in a
// test starts from the cursor left in the runtime handle.
class Catchup : public runtime::testing_support::AttachedRuntimes {
 protected:
  Catchup() {
    // The base fixture's cloud and history_ become one object: tests script fetches through
    // history_ and read the recorded cursor writes through cloud_. The member initializer of
    // history_ has already run when this body starts.
    cloud_ = history_;
    cloud_->actor = "not-the-agent";  // the service is given its agent id
    cloud_->succeed("update_session_cursor");
  }

  RuntimeCursorService service() {
    SessionRouting routing;
    // Only the two ids are carried over, which is enough because deliveries are compared by
    // message id.
    routing.catchup_message_to_proto = [](const StoredMessage& message) {
      quorval::Message wire;
      wire.message_id = message.message_id;
      wire.session_id = message.session_id;
      return wire;
    };
    // The lambda is not a coroutine itself. It hands `this` and the arguments to a static
    // coroutine as parameters, which are kept in that coroutine's frame, so nothing depends on the
    // closure staying alive across a suspension.
    routing.route_session_message_to_runtimes = [this](std::vector<std::string> targets,
                                                       std::string session_id, quorval::Message message,
                                                       std::vector<std::string> mentions) {
      return record_delivery(this, std::move(targets), std::move(session_id), std::move(message),
                             std::move(mentions));
    };
    return RuntimeCursorService(lock_, manager(), cloud_, std::string(kAgent), std::move(routing));
  }

  static boost::asio::awaitable<void> record_delivery(Catchup* self, std::vector<std::string> targets,
                                                      std::string session_id, quorval::Message message,
                                                      std::vector<std::string> mentions) {
    // Recorded before the stop below, so the delivery that triggers the stop is still counted.
    self->deliveries_.push_back(
        {std::move(targets), std::move(session_id), message.message_id, std::move(mentions)});
    // The size is at least 1 here, so the default stop_after_ of 0 never matches and the runtime
    // keeps running. With 1, the runtime is stopped inside the first delivery.
    if (self->deliveries_.size() == self->stop_after_) {
      // This is the lock the service was built with, so the stop depends on the service not
      // holding it while it routes a message.
      auto guard = co_await self->lock_.lock();
      (void)co_await self->manager().stop_runtime("s1");
    }
  }

  // Runs one catch-up of s1 to its end. In the cases below true means that the selected messages
  // were all delivered; nothing to deliver, a failed fetch and a runtime lost on the way all give
  // false.
  bool catchup() {
    auto svc = service();
    return keshd::testing::run_awaitable(svc.catchup_runtime("s1"));
  }

  // Empty both when the runtime is gone and when it has no cursor, so a test that must tell these
  // apart has to look at the handle.
  std::optional<std::string> cursor() {
    const runtime::RuntimeHandle* handle = manager().get_handle("s1");
    return handle ? handle->last_processed_message_id : std::nullopt;
  }

  std::vector<std::string> delivered_ids() const {
    std::vector<std::string> out;
    for (const auto& d : deliveries_)
      out.push_back(d.message_id);
    return out;
  }

  std::shared_ptr<HistoryCloud> history_ = std::make_shared<HistoryCloud>();
  core::sync::AsyncLock lock_;
  std::vector<Delivery> deliveries_;
  std::size_t stop_after_ = 0;
};

// The first call finds no runtime, the second finds one whose session id is empty. Both have to
// end before the cloud is asked for anything.
TEST_F(Catchup, AnUnknownRuntimeOrOneWithoutSessionDoesNothing) {
  EXPECT_FALSE(catchup());
  add_unattached("s1").session_id.clear();
  EXPECT_FALSE(catchup());
  EXPECT_TRUE(history_->fetches.empty());
}

// An empty but successful history is not taken as the final answer: the messages after the
// runtime's own cursor, m7, are fetched as well.
TEST_F(Catchup, EmptyHistoryFallsBackToTheCursorFetch) {
  add_unattached("s1").last_processed_message_id = "m7";
  history_->full_history = Messages{};
  history_->after_cursor = Messages{};
  EXPECT_FALSE(catchup());
  EXPECT_EQ(history_->fetches, (std::vector<std::string>{"s1;<none>", "s1;m7"}));
  EXPECT_TRUE(deliveries_.empty());
}

TEST_F(Catchup, AFailedHistoryFetchUsesTheCursorFetchAndItsFailureEndsCatchup) {
  testing::LogCapture log;
  add_unattached("s1").last_processed_message_id = "m1";
  history_->full_history = std::unexpected(backend::BackendError::validation("history down"));
  history_->after_cursor = Messages{msg("m2", "u1")};
  EXPECT_TRUE(catchup());
  EXPECT_EQ(delivered_ids(), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(log.count("warning reconcile_runtime_cursor: messages fetch failed"), 1) << log.text();

  // The full history is still scripted to fail, so this second run fails on both fetches and has
  // nothing to select from.
  history_->after_cursor = std::unexpected(backend::BackendError::validation("after down"));
  deliveries_.clear();
  EXPECT_FALSE(catchup());
  EXPECT_TRUE(deliveries_.empty());
  EXPECT_EQ(log.count("warning catchup messages_after_cursor failed"), 1) << log.text();
  // The router here only records, so delivering m2 in the first run did not move the cursor
  // either.
  EXPECT_EQ(cursor(), "m1") << "the cursor stays where it was";
}

// "msg-b" matches "Msg-B" at index 1, which leaves only "Msg-C" to deliver. Delivered ids keep the
// listed spelling, while the cursor is lowered both in the runtime and in the cloud write.
TEST_F(Catchup, ACursorInAnotherCaseIsFoundAndPersistedAsTheListedIdLowered) {
  add_unattached("s1").last_processed_message_id = "msg-b";
  history_->full_history = Messages{msg("Msg-A", "u1"), msg("Msg-B", "u1"), msg("Msg-C", "u1")};
  EXPECT_TRUE(catchup());
  EXPECT_EQ(delivered_ids(), (std::vector<std::string>{"Msg-C"}));
  EXPECT_EQ(cursor(), "msg-b");
  EXPECT_EQ(cloud_->calls(), (std::vector<std::string>{"update_session_cursor:s1;agent-1;msg-b"}));
}

TEST_F(Catchup, MessagesAllFromTheAgentAreNotActionable) {
  testing::LogCapture log;
  add_unattached("s1");
  history_->full_history = Messages{msg("m1", "agent-1"), msg("m2", "agent-1")};
  EXPECT_FALSE(catchup());
  EXPECT_TRUE(deliveries_.empty());
  EXPECT_EQ(log.count("debug catchup_runtime: no actionable inbound messages after reconcile runtime_id=s1 "
                      "session_id=s1"),
            1)
      << log.text();
}

TEST_F(Catchup, AnInboundMessageWithoutMentionIsDeliveredWithNoMentionIds) {
  add_unattached("s1");
  history_->full_history = Messages{msg("m1", "u1")};
  EXPECT_TRUE(catchup());
  EXPECT_EQ(deliveries_, (std::vector<Delivery>{{{"s1"}, "s1", "m1", {}}}));
  EXPECT_TRUE(cloud_->calls().empty()) << "no cursor to persist";
}

// The reply m3 makes m2 the cursor, so five messages follow it: m3 to m7. Counted from 0 within
// those five, m6 is index 3, the last_mention_idx in the log. The agent's own m3 is routed too,
// and m4 goes out with an empty mention list although it mentions the agent.
TEST_F(Catchup, OnlyTheLastUnansweredMentionCarriesItsMentionIds) {
  testing::LogCapture log;
  add_unattached("s1");
  // m2 answered by m3; m4 and m6 unanswered mentions; m6 is the last.
  history_->full_history =
      Messages{msg("m1", "u1"), msg("m2", "u1", true), msg("m3", "agent-1"), msg("m4", "u1", true),
               msg("m5", "u2"), msg("m6", "u2", true), msg("m7", "u1")};
  EXPECT_TRUE(catchup());
  EXPECT_EQ(cursor(), "m2") << "the answered mention becomes the cursor";
  const std::vector<Delivery> expected = {{{"s1"}, "s1", "m3", {}},
                                          {{"s1"}, "s1", "m4", {}},
                                          {{"s1"}, "s1", "m5", {}},
                                          {{"s1"}, "s1", "m6", {"agent-1", "u9"}},
                                          {{"s1"}, "s1", "m7", {}}};
  EXPECT_EQ(deliveries_, expected);
  EXPECT_EQ(log.count("info catching up runtime runtime_id=s1 count=5 last_mention_idx=3"), 1) << log.text();
  EXPECT_EQ(log.count("info reconcile_runtime_cursor: advanced from message history runtime_id=s1 cursor=m2"),
            1);
}

// The answered mention m1 would be a cursor at index 0, but M5 is found at index 4 and wins, so
// the cursor never moves back. The unanswered mention m4 lies before it and is not delivered
// again.
TEST_F(Catchup, ACursorBeyondTheAnsweredMentionIsKept) {
  add_unattached("s1").last_processed_message_id = "M5";
  history_->full_history = Messages{msg("m1", "u1", true), msg("m2", "agent-1"), msg("m3", "u1"),
                                    msg("m4", "u1", true), msg("m5", "u1"),      msg("m6", "u1", true)};
  EXPECT_TRUE(catchup());
  EXPECT_EQ(cursor(), "m5");
  EXPECT_EQ(deliveries_, (std::vector<Delivery>{{{"s1"}, "s1", "m6", {"agent-1", "u9"}}}));
}

TEST_F(Catchup, ACursorAtTheLastMessageSelectsNothing) {
  add_unattached("s1").last_processed_message_id = "m2";
  history_->full_history = Messages{msg("m1", "u1"), msg("m2", "u1")};
  EXPECT_FALSE(catchup());
  EXPECT_TRUE(deliveries_.empty());
  EXPECT_EQ(cloud_->calls(), (std::vector<std::string>{"update_session_cursor:s1;agent-1;m2"}))
      << "a present effective cursor is persisted even when unchanged";
}

// The stored id is not in the list and no mention was answered, so there is no position to start
// from and both messages are delivered.
TEST_F(Catchup, ACursorOutsideTheHistorySelectsAllOfIt) {
  add_unattached("s1").last_processed_message_id = "other-session-message";
  history_->full_history = Messages{msg("m1", "u1"), msg("m2", "u1")};
  EXPECT_TRUE(catchup());
  EXPECT_EQ(delivered_ids(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(history_->fetches == std::vector<std::string>{"s1;<none>"}) << "no second fetch";
}

// The stop happens inside the delivery of m1. The runtime is looked for again before the next
// message, so m2 and m3 are not routed and the result is false although one delivery was made.
TEST_F(Catchup, ARuntimeStoppedBetweenDeliveriesEndsCatchup) {
  testing::LogCapture log;
  add_unattached("s1");
  history_->full_history = Messages{msg("m1", "u1"), msg("m2", "u1"), msg("m3", "u1")};
  stop_after_ = 1;
  EXPECT_FALSE(catchup());
  EXPECT_EQ(delivered_ids(), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(log.count("warning catchup found no runtime after resume runtime_id=s1 session_id=s1"), 1)
      << log.text();
}

TEST_F(Catchup, PersistLowersTheCursorAndLogsAFailedCloudWrite) {
  testing::LogCapture log;
  add_unattached("s1");
  auto svc = service();
  // An empty id is ignored altogether: it neither clears nor sets the cursor, and the cloud is not
  // called.
  keshd::testing::run_awaitable(svc.persist_runtime_cursor("s1", ""));
  EXPECT_EQ(cursor(), std::nullopt);
  EXPECT_TRUE(cloud_->calls().empty());

  // Replaces the success scripted in the fixture's constructor.
  cloud_->fail("update_session_cursor", backend::BackendError::validation("nope"));
  keshd::testing::run_awaitable(svc.persist_runtime_cursor("s1", "Msg-ABC"));
  EXPECT_EQ(cursor(), "msg-abc") << "the runtime's cursor moves even when the cloud write fails";
  EXPECT_EQ(cloud_->calls(), (std::vector<std::string>{"update_session_cursor:s1;agent-1;msg-abc"}));
  EXPECT_EQ(log.count("warning update_session_cursor failed"), 1) << log.text();

  // A runtime without a session keeps its cursor locally only.
  cloud_->clear_calls();
  add_unattached("s2").session_id.clear();
  keshd::testing::run_awaitable(svc.persist_runtime_cursor("s2", "X"));
  EXPECT_EQ(manager().get_handle("s2")->last_processed_message_id, "x");
  EXPECT_TRUE(cloud_->calls().empty());
}

}  // namespace
}  // namespace keshd::daemon::runtime_cursor

#pragma GCC diagnostic pop
