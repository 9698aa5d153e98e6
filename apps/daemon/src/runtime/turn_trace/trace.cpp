/*
 * Turns agent events into numbered JSON lines in one growing buffer. Thinking and reply chunks
 * first gather in pending_ and become a line when the run ends; other traced events flush that run
 * and are then written directly, which keeps the lines in the order of the events. Both paths end
 * in write_line, which either adds a whole line or restores the buffer and counts a drop. finish()
 * has to be the last call, since it flushes what is pending, reports the drops and gives the
 * buffer away.
 */
#include "runtime/turn_trace/trace.hpp"

#include <chrono>
#include <type_traits>
#include <variant>

#include "core/log.hpp"

namespace keshd::runtime::turn_trace {
namespace {

constexpr std::string_view kLogTarget = "keshd::runtime::turn_trace";

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// As much of `chunk` as fits in `room` bytes without splitting a character.
std::string_view fitting_prefix(std::string_view chunk, std::size_t room) {
  if (chunk.size() <= room) return chunk;
  std::size_t end = room;
  // Steps back to the start of a character that would be split; when even the first character does
  // not fit, the prefix is empty.
  while (end > 0 && is_continuation_byte(chunk[end]))
    --end;
  return chunk.substr(0, end);
}

std::string_view status_name(kesh::AgentStatus status) {
  // Switching on the number lets a value outside the named ones fall to "unknown".
  switch (static_cast<std::int32_t>(status)) {
    case 1:
      return "starting";
    case 2:
      return "active";
    case 3:
      return "idle";
    case 4:
      return "error";
    case 5:
      return "stopped";
    default:
      return "unknown";
  }
}

}  // namespace

std::int64_t system_epoch_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_traced(const kesh::AcpEvent& event) {
  if (!event.event) return false;
  return !std::holds_alternative<kesh::AcpEvent::AvailableCommands>(*event.event) &&
         !std::holds_alternative<kesh::AcpEvent::PlanUpdate>(*event.event) &&
         !std::holds_alternative<kesh::AcpEvent::Raw>(*event.event);
}

TurnTrace::TurnTrace(std::string turn_id, EpochMillis clock)
    : turn_id_(std::move(turn_id)), clock_(std::move(clock)) {}

void TurnTrace::record(std::uint64_t sequence, std::string_view child_session, const kesh::AcpEvent& event) {
  // An untraced event returns before anything is flushed, so a text run continues across it. The
  // uses of *event.event below also rely on this check, as it rejects an event without payload.
  if (!is_traced(event)) return;
  const std::int64_t now = clock_();
  if (const auto* thinking = std::get_if<kesh::AcpEvent::Thinking>(&*event.event)) {
    record_text(TextKind::Thinking, now, sequence, child_session, event.model, thinking->value.text);
    return;
  }
  if (const auto* output = std::get_if<kesh::AcpEvent::Output>(&*event.event)) {
    record_text(TextKind::Reply, now, sequence, child_session, event.model, output->value.text);
    // The completing chunk ends the run, so a later reply gets a line of its own even with the
    // same child session and model.
    if (output->value.is_complete) flush_pending();
    return;
  }
  record_structured(now, sequence, child_session, event);
}

void TurnTrace::record_text(TextKind kind, std::int64_t now, std::uint64_t sequence,
                            std::string_view child_session, std::string_view model, std::string_view chunk) {
  // Kind, child session and model must all match, because a line carries just one of each; a
  // change in one of them closes the run and opens another.
  const bool continues = pending_ && pending_->kind == kind && pending_->child_session == child_session &&
                         pending_->model == model;
  if (!continues) {
    flush_pending();
    pending_ = PendingText{.kind = kind,
                           .child_session = std::string(child_session),
                           .model = std::string(model),
                           .ts_ms = now,
                           .sequence = sequence};
  }
  // Counts the whole chunk before any cut. ASCII chunks of 200000 and 100000 bytes keep 262144
  // bytes of text but count 300000, and that difference makes flush_pending add
  // text_original_size.
  pending_->original_size += chunk.size();
  if (pending_->text.size() < kValueLimit)
    pending_->text += fitting_prefix(chunk, kValueLimit - pending_->text.size());
}

void TurnTrace::record_structured(std::int64_t now, std::uint64_t sequence, std::string_view child_session,
                                  const kesh::AcpEvent& event) {
  // The earlier text must be written first, or its line would follow an event that came after it.
  // This may also fill the buffer, so the cap is tested only afterwards.
  flush_pending();
  const auto with_head = [&](std::string_view type) {
    return LineHead{.type = type,
                    .ts_ms = now,
                    .sequence = sequence,
                    .child_session = child_session,
                    .model = event.model};
  };
  // Each arm has its own value type, so the branch is chosen at compile time. An arm without a
  // branch writes no line and is not counted as dropped.
  std::visit(
      [&](const auto& arm) {
        using Arm = std::decay_t<decltype(arm)>;
        const auto& value = arm.value;
        if constexpr (std::is_same_v<Arm, kesh::AcpEvent::ToolUse>) {
          // The cap is compared with the bytes already held, not with the line to come, so the
          // last accepted line may carry the buffer past kBufferCap.
          if (buffer_full()) {
            ++dropped_events_;
            return;
          }
          write_line(with_head("tool_call"), [&](JsonLine& line) {
            line.string("tool_id", value.tool_id);
            line.string("tool_name", value.tool_name);
            line.string("tool_kind", value.tool_kind);
            line.string("status", value.status);
            line.payload("raw_input", value.raw_input_json, true);
            line.payload("raw_output", value.raw_output_json, true);
          });
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::ToolResult>) {
          if (buffer_full()) {
            ++dropped_events_;
            return;
          }
          write_line(with_head("tool_result"), [&](JsonLine& line) {
            line.string("tool_id", value.tool_id);
            line.boolean("success", value.success);
            line.payload("summary", value.summary, false);
            line.payload("raw_output", value.raw_output_json, true);
          });
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::PermissionRequest>) {
          if (buffer_full()) {
            ++dropped_events_;
            return;
          }
          write_line(with_head("permission_request"), [&](JsonLine& line) {
            line.string("request_id", value.request_id);
            line.string("tool_name", value.tool_name);
            line.payload("description", value.description, false);
          });
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::Error>) {
          // Written past the cap: an error is what a reader of the trace looks for.
          write_line(with_head("error"), [&](JsonLine& line) {
            line.payload("message", value.message, false);
            line.payload("details", value.details, false);
          });
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::StatusChange>) {
          write_line(with_head("status_change"), [&](JsonLine& line) {
            line.string("old_status", status_name(value.old_status));
            line.string("new_status", status_name(value.new_status));
          });
        }
      },
      *event.event);
}

void TurnTrace::flush_pending() {
  if (!pending_) return;
  // The run is moved into a local and pending_ emptied at once, so the run is gone whether its
  // line is written or dropped. The views in the head below point into this local, which outlives
  // the write.
  PendingText text = std::move(*pending_);
  pending_.reset();
  if (buffer_full()) {
    // A whole run counts as one dropped event, however many chunks it joined.
    ++dropped_events_;
    return;
  }
  const LineHead head{.type = text.kind == TextKind::Thinking ? "thinking" : "reply",
                      .ts_ms = text.ts_ms,
                      .sequence = text.sequence,
                      .child_session = text.child_session,
                      .model = text.model};
  write_line(head, [&](JsonLine& line) {
    line.string("text", text.text);
    if (text.original_size > text.text.size()) line.unsigned_number("text_original_size", text.original_size);
  });
}

void TurnTrace::write_line(const LineHead& head, const std::function<void(JsonLine&)>& own_keys) {
  const std::size_t line_start = buffer_.size();
  // The number is only provisional until the line closes well. After three written lines, a failed
  // line tries 4 and the next good one is 4 again, so turn_seq has no gaps.
  const std::uint64_t turn_seq = lines_written_ + 1;
  JsonLine line(buffer_);
  line.unsigned_number("turn_seq", turn_seq);
  line.string("type", head.type);
  line.signed_number("ts_ms", head.ts_ms);
  if (head.sequence != 0) line.unsigned_number("sequence", head.sequence);
  if (!head.child_session.empty()) line.string("child_session", head.child_session);
  if (!head.model.empty()) line.string("model", head.model);
  own_keys(line);
  if (auto closed = line.close(); !closed) {
    // Keys were appended straight to the shared buffer, so cutting it back to line_start removes
    // the failed line and leaves the earlier ones untouched.
    buffer_.resize(line_start);  // no partial line stays
    ++dropped_events_;
    log::warn(kLogTarget, "turn trace line serialization failed",
              {{"e", closed.error()}, {"kind", std::string(head.type)}});
    return;
  }
  lines_written_ = turn_seq;
}

std::string TurnTrace::finish() && {
  // Flushing comes before the test of dropped_events_, because the flush itself may add a drop
  // that the closing line has to include.
  flush_pending();
  if (dropped_events_ != 0) {
    // Sequence, child session and model stay at their defaults, so write_line leaves those keys
    // out.
    const LineHead head{.type = "trace_truncated", .ts_ms = clock_()};
    write_line(head, [&](JsonLine& line) { line.unsigned_number("dropped_events", dropped_events_); });
  }
  return std::move(buffer_);
}

}  // namespace keshd::runtime::turn_trace
