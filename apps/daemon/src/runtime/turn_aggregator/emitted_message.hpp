#pragma once

// What the turn aggregator hands on: one message of a turn, ready to be
// published to the collaboration session and, for a persistent reply, stored
// as the turn's answer.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/attachments/attachment_record.hpp"

namespace keshd::runtime::turn_aggregator {

// The collaboration message kinds, with their wire numbers. The aggregator
// makes only the four agent kinds.
enum class MessageKind : std::int32_t {
  Unknown = 0,
  Text = 1,
  System = 2,
  WorkEvent = 3,
  AgentThinking = 4,
  AgentToolCall = 5,
  AgentToolResult = 6,
  AgentReply = 7,
};

struct EmittedMessage {
  // A reply's or notice's text; a tool call's tool name; a tool result's summary.
  std::string content;
  // Compact JSON object text (keys in a fixed order), or empty.
  std::string metadata;
  // The aggregator's turn id when the message was made; empty when none.
  std::string turn_id;
  // Only a persistent reply carries attachments.
  std::vector<attachments::AttachmentRecord> attachments;
  std::vector<std::string> attachment_urls;
  MessageKind kind = MessageKind::Unknown;
  // Meant to be stored as the turn's answer.
  bool cloud_persist = false;

  bool operator==(const EmittedMessage&) const = default;
};

}  // namespace keshd::runtime::turn_aggregator
