// A pending permission request timing out on the main loop's sweep, through
// the real sweep, permission manager, runtime manager and session messaging,
// on an injected clock.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon/server/messaging/adapters.hpp"
#include "daemon/server/permission_sweep/neighbours.hpp"
#include "daemon/server/permission_sweep/sweep.hpp"
#include "messaging_fixture.hpp"

namespace keshd::daemon::server::messaging::testing {
namespace {

constexpr std::string_view kLiveS1 = "kesh/t1/session/s1/live";

class PermissionTimeout : public Messaging {
 protected:
  // Collects the notice states in publication order from everything published so far, so the list
  // grows over the test.
  std::vector<std::string> notice_states() const {
    std::vector<std::string> states;
    for (const auto& live : live_on(std::string(kLiveS1))) {
      if (live.event_type != "message.created") continue;
      const auto body = *quorval::SessionMessageEnvelope::decode(live.body);
      const auto& metadata = body.message->metadata_json;
      const auto at = metadata.find("\"state\":\"");
      // The text searched for is 9 characters long, so at + 9 is the first character of the value.
      // For waiting the closing quote is at + 16, which leaves a length of 7.
      states.push_back(
          at == std::string::npos ? "?" : metadata.substr(at + 9, metadata.find('"', at + 9) - at - 9));
    }
    return states;
  }
  std::vector<kesh::PermissionResolved> resolutions() const {
    std::vector<kesh::PermissionResolved> out;
    for (const auto& live : live_on(std::string(kLiveS1))) {
      // These bodies are SessionMessageEnvelopes, so they must be skipped before envelope_in
      // decodes the rest as kesh::Envelope.
      if (live.event_type == "message.created") continue;
      const kesh::Envelope envelope = envelope_in(live);
      const auto* session = std::get_if<kesh::Envelope::SessionEvent>(&*envelope.payload);
      if (!session) continue;
      if (const auto* resolved = std::get_if<kesh::SessionEvent::PermissionResolved>(&*session->value.event))
        out.push_back(resolved->value);
    }
    return out;
  }

  // The sweep reads this through its clock callback, so assigning to it moves time without any
  // waiting.
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
};

TEST_F(PermissionTimeout, AnUnansweredRequestGetsItsNoticeAtAMinuteAndIsDeniedAtHalfAnHour) {
  add("s1");
  // A copy, because now_ moves while each step is measured from the registration.
  const auto registered = now_;
  permissions_.register_pending_request(permission_request("p1", "bash"), "s1", "s1", registered);
  permission_sweep::SharedManagerAnswers answers(runtimes_);
  SweepOutput output(messaging_);
  permission_sweep::PermissionSweep sweep(permissions_, answers, output, [this] { return now_; });

  // Both limits are inclusive: 59 s gives nothing and 60 s the waiting notice, 1799 s changes
  // nothing and 1800 s times out. The lists are cumulative, and the repeated list at 4000 s shows
  // that a settled request gets no further notice.
  const std::vector<std::pair<std::chrono::seconds, std::vector<std::string>>> steps = {
      {std::chrono::seconds(59), {}},
      {std::chrono::seconds(60), {"waiting"}},
      {std::chrono::seconds(1799), {"waiting"}},
      {std::chrono::seconds(1800), {"waiting", "timed_out"}},
      {std::chrono::seconds(4000), {"waiting", "timed_out"}},
  };
  for (const auto& [elapsed, states] : steps) {
    now_ = registered + elapsed;
    run(sweep.sweep_pending_permissions());
    EXPECT_EQ(notice_states(), states) << elapsed.count() << " s";
  }
  // Denied once, by the time-out, and gone from the pending list.
  const auto resolved = resolutions();
  // The count is over all five sweeps, and a mismatch stops the test before resolved[0] is read
  // from an empty list.
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].request_id, "p1");
  EXPECT_FALSE(resolved[0].granted);
  EXPECT_EQ(resolved[0].resolved_by_peer_id, "keshd:timeout");
  EXPECT_TRUE(permissions_.pending_requests_for_session("s1").empty());
  // A chat answer arriving afterwards finds it settled.
  EXPECT_FALSE(permissions_.try_resolve_permission("p1"));
}

}  // namespace
}  // namespace keshd::daemon::server::messaging::testing
