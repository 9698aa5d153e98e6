#pragma once

// TurnAggregator: folds one runtime's agent events into the messages of its
// turns. The runtime manager keeps one per runtime; whoever feeds the
// runtime's events calls ingest() for each and publishes what it returns.
//
// A turn opens with the first event that needs a turn id (thinking, output,
// a tool call or result, a counted error, the Idle -> Active status change,
// or an idle-timeout mark) and closes with the Active -> Idle status change.
// Along the way:
//   - thinking and output deltas are buffered; a tool call first flushes the
//     thinking (agent_thinking) and the reply so far (an intermediate
//     agent_reply that is not stored), then emits agent_tool_call; a tool
//     result emits agent_tool_result and may bring an attachment of the
//     agent's file-attach tool;
//   - errors mark the turn interrupted or failed (classify_acp_error); a
//     failed tool result that reads as aborted marks it aborted;
//   - at the close the buffered reply becomes the stored agent_reply. A turn
//     that was interrupted, failed, aborted or cut by an idle detach ends
//     with a notice reply instead (notices.hpp) whose metadata says how it
//     ended; its own reply text, when not blank, replaces the notice text. A
//     turn that ends normally with no reply text since its last tool call
//     gets the no-final-reply notice.
// Only a stored reply carries the turn's attachments. ingest() never fails.
//
// Plain single-owner state: the runtime manager serialises every use.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/proto/kesh/envelope.pb.hpp"
#include "runtime/attachments/attachment_record.hpp"
#include "runtime/credit_error/credit_error.hpp"
#include "runtime/turn_aggregator/emitted_message.hpp"

namespace keshd::runtime::turn_aggregator {

class TurnAggregator {
 public:
  TurnAggregator() = default;

  // Folds one event into the turn; the messages it completes, in order.
  std::vector<EmittedMessage> ingest(const kesh::AcpEvent& event);

  // Called just before an idle runtime is detached: the turn (opened if need
  // be) will close with the idle-timeout notice, or with the
  // approval-timeout notice when `approval` (a permission answer was being
  // waited for). Never clears an earlier approval mark.
  void mark_idle_timeout(bool approval);

  // Opens a turn with a fresh random id (UUID v4, lower-case hyphenated)
  // when none is open; an open turn keeps its id.
  void ensure_turn_started();

  const std::optional<std::string>& turn_id() const { return turn_id_; }
  bool has_open_turn() const { return turn_id_.has_value(); }
  // The turn saw thinking, output, a tool call or result, a counted error or
  // an idle-timeout mark.
  bool had_activity() const { return had_activity_; }
  bool idle_timeout() const { return idle_timeout_; }
  bool approval_timeout() const { return approval_timeout_; }

  // A reply meant to be stored: kind agent_reply, cloud_persist set, and a
  // non-blank content or some attachment.
  static bool cloud_persistent(const EmittedMessage& message);

  // See notices.hpp.
  static bool is_agent_facing_status_notice(std::string_view text);

 private:
  void flush_thinking_into(std::vector<EmittedMessage>& out);
  void flush_reply_into(std::vector<EmittedMessage>& out, bool final);
  EmittedMessage emit_agent_reply(std::string content, std::string metadata);
  EmittedMessage message(std::string content, std::string metadata, MessageKind kind) const;

  void on_tool_use(const kesh::AcpToolUse& call, std::vector<EmittedMessage>& out);
  void on_tool_result(const kesh::AcpToolResult& result, std::vector<EmittedMessage>& out);
  void on_error(const kesh::AcpError& error);
  void on_status_change(const kesh::AcpStatusChange& change, std::vector<EmittedMessage>& out);
  void on_turn_start();
  void on_turn_end(std::vector<EmittedMessage>& out);

  std::string thinking_;
  std::string reply_;
  std::vector<attachments::AttachmentRecord> attachments_;
  std::vector<std::string> attachment_urls_;
  std::optional<std::string> turn_id_;
  std::map<std::string, std::string, std::less<>> tool_names_;
  std::optional<credit_error::CreditError> failure_reason_;
  bool had_activity_ = false;
  bool interrupted_ = false;
  bool failed_ = false;
  bool tool_aborted_ = false;
  bool idle_timeout_ = false;
  bool approval_timeout_ = false;
};

}  // namespace keshd::runtime::turn_aggregator
