/*
 * Turns a stream of agent events into turn messages by buffering text until a later event settles
 * what it was. Output followed by a tool call becomes an intermediate reply, while output still
 * buffered when the status goes from active to idle becomes the stored answer. Flags set by
 * errors, aborted tools and the idle mark are weighed at that close, where they choose between the
 * plain reply and a notice reply. The close then clears the turn's state, its id last, because
 * each message copies the id as it is made.
 */
#include "runtime/turn_aggregator/aggregator.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/text.hpp"
#include "runtime/attachments/session_attach.hpp"
#include "runtime/pi_rpc/translate/json_text.hpp"
#include "runtime/turn_aggregator/error_class.hpp"
#include "runtime/turn_aggregator/notices.hpp"
#include "runtime/turn_aggregator/tool_metadata.hpp"

namespace keshd::runtime::turn_aggregator {

std::vector<EmittedMessage> TurnAggregator::ingest(const kesh::AcpEvent& event) {
  std::vector<EmittedMessage> out;
  if (!event.event) return out;
  std::visit(
      [&](const auto& arm) {
        using Arm = std::decay_t<decltype(arm)>;
        if constexpr (std::is_same_v<Arm, kesh::AcpEvent::Thinking>) {
          ensure_turn_started();
          had_activity_ = true;
          thinking_ += arm.value.text;
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::Output>) {
          ensure_turn_started();
          had_activity_ = true;
          reply_ += arm.value.text;
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::ToolUse>) {
          on_tool_use(arm.value, out);
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::ToolResult>) {
          on_tool_result(arm.value, out);
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::Error>) {
          on_error(arm.value);
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::StatusChange>) {
          on_status_change(arm.value, out);
        }
        // Permission requests, command lists, plans and raw JSON do not
        // bear on the turn's messages.
      },
      *event.event);
  return out;
}

void TurnAggregator::mark_idle_timeout(bool approval) {
  ensure_turn_started();
  // Needed because the close gives the idle notice only to a turn with activity, and a turn opened
  // here has had none.
  had_activity_ = true;
  idle_timeout_ = true;
  if (approval) approval_timeout_ = true;
}

void TurnAggregator::ensure_turn_started() {
  if (turn_id_) return;
  thread_local boost::uuids::random_generator generate;
  turn_id_ = boost::uuids::to_string(generate());
}

bool TurnAggregator::cloud_persistent(const EmittedMessage& message) {
  return message.kind == MessageKind::AgentReply && message.cloud_persist &&
         (!text::is_blank(message.content) || !message.attachments.empty());
}

bool TurnAggregator::is_agent_facing_status_notice(std::string_view text) {
  return turn_aggregator::is_agent_facing_status_notice(text);
}

EmittedMessage TurnAggregator::message(std::string content, std::string metadata, MessageKind kind) const {
  EmittedMessage made;
  made.content = std::move(content);
  made.metadata = std::move(metadata);
  made.turn_id = turn_id_.value_or(std::string());
  made.kind = kind;
  return made;
}

void TurnAggregator::flush_thinking_into(std::vector<EmittedMessage>& out) {
  // Only truly empty thinking is skipped; unlike the reply, whitespace alone is still sent.
  if (thinking_.empty()) return;
  out.push_back(message(std::exchange(thinking_, {}), {}, MessageKind::AgentThinking));
}

void TurnAggregator::flush_reply_into(std::vector<EmittedMessage>& out, bool final) {
  if (reply_.empty()) return;
  // The buffer is emptied before the blank check, so whitespace written ahead of a tool call is
  // dropped and does not lead the next reply.
  std::string text = std::exchange(reply_, {});
  if (text::is_blank(text)) return;
  if (final)
    out.push_back(emit_agent_reply(std::move(text), {}));
  else
    out.push_back(message(std::move(text), {}, MessageKind::AgentReply));
}

EmittedMessage TurnAggregator::emit_agent_reply(std::string content, std::string metadata) {
  EmittedMessage reply = message(std::move(content), std::move(metadata), MessageKind::AgentReply);
  reply.attachments = std::exchange(attachments_, {});
  reply.attachment_urls = std::exchange(attachment_urls_, {});
  reply.cloud_persist = true;
  return reply;
}

void TurnAggregator::on_tool_use(const kesh::AcpToolUse& call, std::vector<EmittedMessage>& out) {
  ensure_turn_started();
  had_activity_ = true;
  // Thinking goes out before reply text, whatever order their deltas arrived in, and both precede
  // the call.
  flush_thinking_into(out);
  flush_reply_into(out, /*final=*/false);
  std::string metadata = tool_call_metadata(call);
  // Results carry the tool id, so the name is kept for on_tool_result; a reused id takes the
  // latest name.
  tool_names_.insert_or_assign(call.tool_id, call.tool_name);
  out.push_back(message(call.tool_name, std::move(metadata), MessageKind::AgentToolCall));
}

void TurnAggregator::on_tool_result(const kesh::AcpToolResult& result, std::vector<EmittedMessage>& out) {
  ensure_turn_started();
  had_activity_ = true;
  if (!result.success && pi_rpc::translate::is_abort_like_tool_result(result.summary)) tool_aborted_ = true;
  // A result of an unknown call has no tool name, so it cannot be an attachment.
  auto name = tool_names_.find(result.tool_id);
  const std::string_view tool_name = name == tool_names_.end() ? std::string_view() : name->second;
  if (auto record = attachments::parse_session_attach_tool_result(tool_name, result)) {
    // The URL is copied before the record is moved away. A record with no URL adds nothing here,
    // so the two lists can differ in length and must not be paired by index.
    if (!record->url.empty()) attachment_urls_.push_back(record->url);
    attachments_.push_back(std::move(*record));
  }
  out.push_back(message(result.summary, tool_result_metadata(result), MessageKind::AgentToolResult));
}

void TurnAggregator::on_error(const kesh::AcpError& error) {
  switch (classify_acp_error(error)) {
    case AcpErrorClass::Ignored:
      return;
    case AcpErrorClass::Interrupted:
      ensure_turn_started();
      had_activity_ = true;
      interrupted_ = true;
      return;
    case AcpErrorClass::Failed: {
      ensure_turn_started();
      had_activity_ = true;
      failed_ = true;
      // The details are tried first and the message only when they give no reason. An error
      // without a reason leaves an earlier one in place.
      std::optional<credit_error::CreditError> reason = credit_error::detect(error.details);
      if (!reason) reason = credit_error::detect(error.message);
      if (reason) failure_reason_ = reason;
      return;
    }
  }
}

void TurnAggregator::on_status_change(const kesh::AcpStatusChange& change, std::vector<EmittedMessage>& out) {
  using kesh::AgentStatus;
  if (change.old_status == AgentStatus::AGENT_STATUS_IDLE &&
      change.new_status == AgentStatus::AGENT_STATUS_ACTIVE)
    on_turn_start();
  else if (change.old_status == AgentStatus::AGENT_STATUS_ACTIVE &&
           change.new_status == AgentStatus::AGENT_STATUS_IDLE)
    on_turn_end(out);
}

void TurnAggregator::on_turn_start() {
  // The idle-detach marks and the text buffers carry over.
  failure_reason_.reset();
  // The idle mark survives this reset but activity does not, so a mark made before the start
  // brings a notice only if the turn then sees activity.
  had_activity_ = false;
  interrupted_ = false;
  failed_ = false;
  tool_aborted_ = false;
  tool_names_.clear();
  attachments_.clear();
  attachment_urls_.clear();
  ensure_turn_started();
}

void TurnAggregator::on_turn_end(std::vector<EmittedMessage>& out) {
  flush_thinking_into(out);
  bool notice = false;
  // Tested first so that an abort outranks errors; the idle marks are left alone and still outrank
  // it when the notice is chosen below.
  if (tool_aborted_) {
    // An aborted tool means the user stopped the turn, whatever failed after.
    interrupted_ = true;
    failed_ = false;
    failure_reason_.reset();
    notice = had_activity_;
  } else if (interrupted_ || failed_) {
    notice = had_activity_;
  } else {
    notice = idle_timeout_ && had_activity_;
  }

  if (notice) {
    std::string_view text;
    std::string metadata;
    // The order is the precedence: a turn both failed and marked idle is reported as an idle
    // time-out, and one both interrupted and failed as interrupted.
    if (approval_timeout_) {
      text = kApprovalTimeoutNotice;
      metadata = kApprovalTimeoutMetadata;
    } else if (idle_timeout_) {
      text = kIdleTimeoutNotice;
      metadata = kIdleTimeoutMetadata;
    } else if (interrupted_) {
      text = kInterruptedNotice;
      metadata = kInterruptedMetadata;
    } else {
      text = kFailedNotice;
      metadata = failed_reply_metadata(failure_reason_);
    }
    std::string written = std::exchange(reply_, {});
    // With "Half done" buffered, an interrupted turn stores that text under the interrupted
    // metadata; with only a newline buffered it stores the notice text.
    std::string content = text::is_blank(written) ? std::string(text) : std::move(written);
    out.push_back(emit_agent_reply(std::move(content), std::move(metadata)));
  } else {
    // Only the text since the last tool call counts as the final answer.
    const bool nothing_written = text::is_blank(reply_);
    const bool turn_open = turn_id_.has_value();
    flush_reply_into(out, /*final=*/true);
    // Output "Checking", a tool call, its result and then idle leave the buffer empty, so the
    // notice is sent; a close with no turn open sends nothing. The blank test had to run before
    // the flush, which empties the buffer.
    if (nothing_written && turn_open)
      out.push_back(emit_agent_reply(std::string(kNoFinalReplyNotice), std::string(kNoFinalReplyMetadata)));
  }

  failure_reason_.reset();
  had_activity_ = false;
  interrupted_ = false;
  failed_ = false;
  tool_aborted_ = false;
  idle_timeout_ = false;
  approval_timeout_ = false;
  tool_names_.clear();
  attachments_.clear();
  attachment_urls_.clear();
  turn_id_.reset();
}

}  // namespace keshd::runtime::turn_aggregator
