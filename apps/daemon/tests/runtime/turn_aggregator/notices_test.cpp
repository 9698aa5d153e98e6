/*
 * Checks the fixed texts and the two classifiers that decide how the end of a turn is reported.
 * The functions are called directly on plain values, without a turn being run, so the rows do not
 * depend on each other.
 */
#include "runtime/turn_aggregator/notices.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorval/proto/kesh/agent_event.pb.hpp"
#include "runtime/turn_aggregator/aggregator.hpp"
#include "runtime/turn_aggregator/error_class.hpp"

namespace keshd::runtime::turn_aggregator {
namespace {

TEST(TurnNotices, MetadataTexts) {
  EXPECT_EQ(failed_reply_metadata(std::nullopt), R"({"turn_status":"failed"})");
  EXPECT_EQ(failed_reply_metadata(credit_error::CreditError::InsufficientCredits),
            R"({"turn_status":"failed","failure_reason":"insufficient_credits"})");
  EXPECT_EQ(failed_reply_metadata(credit_error::CreditError::QuotaExceeded),
            R"({"turn_status":"failed","failure_reason":"quota_exceeded"})");
  // The length of {"turn_status":"interrupted"}: two braces, a colon and two quoted words of 13
  // characters each. An added space would change it.
  EXPECT_EQ(kInterruptedMetadata.size(), 29u);
}

// A notice is recognised by how the text starts. Leading white space is skipped and more text may
// follow, but letter case counts, and a notice placed after other words does not match.
TEST(TurnNotices, AgentFacingStatusNoticeTable) {
  struct Case {
    std::string text;
    bool agent_facing;
  };
  const Case cases[] = {
      {std::string(kInterruptedNotice), true},
      {std::string(kApprovalTimeoutNotice), true},
      {"  " + std::string(kIdleTimeoutNotice), true},
      {"\n" + std::string(kNoFinalReplyNotice), true},
      {"[Skill created in unsupported directory] moved it", true},
      {std::string(kFailedNotice), false},
      {"Done. [Turn interrupted by user]", false},
      {"[turn interrupted by user]", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TurnAggregator::is_agent_facing_status_notice(c.text), c.agent_facing) << c.text;
}

// Abort markers are looked for in both fields without regard to case, and they outrank the
// extension rule: "pi extension error" with MessageAborted is Interrupted. Ignored needs that
// exact message, so a capital P or a trailing space gives Failed, as do two empty fields.
TEST(AcpErrorClassification, Table) {
  struct Case {
    const char* message;
    const char* details;
    AcpErrorClass expected;
  };
  const Case cases[] = {
      {"MessageAbortedError", "", AcpErrorClass::Interrupted},
      {"model provider error", "MESSAGEABORTED by client", AcpErrorClass::Interrupted},
      {"TurnInterrupted", "", AcpErrorClass::Interrupted},
      {"model provider error", "request turninterrupted", AcpErrorClass::Interrupted},
      {"model provider error", "  Aborted ", AcpErrorClass::Interrupted},
      {"model provider error", "The operation was aborted", AcpErrorClass::Interrupted},
      {"AbortError", "", AcpErrorClass::Interrupted},
      {"pi extension error", "MessageAborted", AcpErrorClass::Interrupted},
      {"pi extension error", "hook threw", AcpErrorClass::Ignored},
      {"pi extension error", "", AcpErrorClass::Ignored},
      {"Pi extension error", "hook threw", AcpErrorClass::Failed},
      {"pi extension error ", "hook threw", AcpErrorClass::Failed},
      {"model provider error", "rate limited", AcpErrorClass::Failed},
      {"", "", AcpErrorClass::Failed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_acp_error(kesh::AcpError{c.message, c.details}), c.expected)
        << c.message << " / " << c.details;
}

}  // namespace
}  // namespace keshd::runtime::turn_aggregator
