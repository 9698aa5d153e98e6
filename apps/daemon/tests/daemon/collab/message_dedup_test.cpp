// The duplicate filter: first claim wins, 512 keys remembered, copies share
// their keys; message ids compared as given or in lower case.

#include "daemon/collab/message_dedup.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/collab/session_manager.hpp"
#include "daemon/server/mqtt_restore/recording_publisher.hpp"

namespace keshd::daemon::collab {
namespace {

TEST(MessageDedup, AKeyIsNewOnceUntil512OthersFollowIt) {
  MessageDedup dedup;
  EXPECT_TRUE(dedup.claim_message("s1", "m0"));
  EXPECT_FALSE(dedup.claim_message("s1", "m0"));
  for (int i = 1; i < 512; ++i)
    ASSERT_TRUE(dedup.claim_message("s1", "m" + std::to_string(i)));
  // 512 remembered: the first one still among them.
  EXPECT_FALSE(dedup.claim_message("s1", "m0"));
  EXPECT_TRUE(dedup.claim_message("s1", "m512"));
  EXPECT_TRUE(dedup.claim_message("s1", "m0"));
  // Re-claiming m0 pushed out m1, the oldest left; m1 in turn pushes out
  // m2, which in turn pushes out m3; m4 stays.
  EXPECT_TRUE(dedup.claim_message("s1", "m1"));
  EXPECT_TRUE(dedup.claim_message("s1", "m2"));
  EXPECT_FALSE(dedup.claim_message("s1", "m4"));
}

TEST(MessageDedup, CopiesShareTheirKeysAndKeysAreBySession) {
  MessageDedup dedup;
  const MessageDedup copy = dedup;
  EXPECT_TRUE(copy.claim_key("message:s1:m1"));
  EXPECT_FALSE(dedup.claim_message("s1", "m1"));
  EXPECT_TRUE(dedup.claim_message("s2", "m1"));
  EXPECT_EQ(MessageDedup::message_key("s1", "m1"), "message:s1:m1");
  EXPECT_TRUE(dedup.claim_key(""));
  EXPECT_TRUE(dedup.claim_key(""));
}

TEST(MessageDedup, TheManagerLowerCasesWhereClaimMessageDoesNot) {
  SessionManager sessions{std::make_shared<server::mqtt_restore::testing::RecordingPublisher>(), "t1", "a1",
                          "a1", "/nonexistent"};
  struct Step {
    enum { Claim, ShouldProcess } call;
    std::string session_id;
    std::string message_id;
    bool expect;
  };
  const std::vector<Step> steps = {
      // An empty id: always new for claim_message, claimed once by the manager.
      {Step::Claim, "s1", "", true},
      {Step::Claim, "s1", "", true},
      {Step::ShouldProcess, "s1", "", true},
      {Step::ShouldProcess, "s1", "", false},
      // Case does not matter to the manager.
      {Step::ShouldProcess, "s1", "AbC", true},
      {Step::ShouldProcess, "s1", "abc", false},
      {Step::ShouldProcess, "s1", "ABC", false},
      // claim_message keeps the case: an upper-case claim does not block the manager...
      {Step::Claim, "s1", "UP", true},
      {Step::ShouldProcess, "s1", "UP", true},
      // ...and the manager's lower-case key blocks only the lower-case claim.
      {Step::ShouldProcess, "s1", "Down", true},
      {Step::Claim, "s1", "Down", true},
      {Step::Claim, "s1", "down", false},
  };
  const MessageDedup dedup = sessions.dedup();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const bool got = step.call == Step::Claim
                         ? dedup.claim_message(step.session_id, step.message_id)
                         : sessions.should_process_message(step.session_id, step.message_id);
    EXPECT_EQ(got, step.expect);
  }
}

}  // namespace
}  // namespace keshd::daemon::collab
