#pragma once

// TurnTrace: the agent events of one turn as JSON lines in memory, to be
// compressed and uploaded once the turn's reply is stored (upload.hpp).
//
// Every line is a compact JSON object ended by "\n" with the keys turn_seq
// (1, 2, 3... over the written lines), type, ts_ms (epoch milliseconds when
// recorded), then sequence (when not 0), child_session and model (when not
// empty), then the type's own keys:
//   thinking, reply       text [, text_original_size when text was cut]
//   tool_call             tool_id, tool_name, tool_kind, status, raw_input?, raw_output?
//   tool_result           tool_id, success, summary?, raw_output?
//   error                 message?, details?
//   permission_request    request_id, tool_name, description?
//   status_change         old_status, new_status ("unknown", "starting", "active",
//                         "idle", "error", "stopped"; any other number "unknown")
//   trace_truncated       dropped_events (the closing line, only when lines were dropped)
// Keys marked ? are payload values (json_line.hpp): raw_input and raw_output
// go in as JSON when they are JSON, the others always as strings.
//
// Consecutive thinking or reply chunks of one child session and model are
// joined into one line with the time and sequence of the first chunk; at
// most kValueLimit bytes of text are kept, the rest only counted. Once the
// buffer holds kBufferCap bytes, tool_call, tool_result, permission_request
// and text lines are counted as dropped instead of written; error and
// status_change lines and the closing line are written regardless. A line
// that cannot be written (a text that is not UTF-8) is undone, counted and
// logged as "turn trace line serialization failed". Plan updates, command
// lists and raw JSON events are not traced.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/proto/kesh/envelope.pb.hpp"
#include "runtime/turn_trace/json_line.hpp"

namespace keshd::runtime::turn_trace {

inline constexpr std::size_t kBufferCap = 8'388'608;

// Milliseconds since the Unix epoch, UTC.
using EpochMillis = std::function<std::int64_t()>;
std::int64_t system_epoch_millis();

// Whether record() would trace this event at all.
bool is_traced(const kesh::AcpEvent& event);

class TurnTrace {
 public:
  explicit TurnTrace(std::string turn_id, EpochMillis clock = system_epoch_millis);

  // Adds one event; `sequence` 0 and an empty `child_session` mean none.
  void record(std::uint64_t sequence, std::string_view child_session, const kesh::AcpEvent& event);

  // The complete text: pending text written, then the closing line when
  // lines were dropped. Consumes the trace.
  std::string finish() &&;

  const std::string& turn_id() const { return turn_id_; }
  std::uint64_t lines_written() const { return lines_written_; }
  std::uint64_t dropped_events() const { return dropped_events_; }
  bool has_pending_text() const { return pending_.has_value(); }
  // No line, no pending text and nothing dropped: nothing worth sending.
  bool is_empty() const { return lines_written_ == 0 && !pending_ && dropped_events_ == 0; }

 private:
  enum class TextKind { Thinking, Reply };

  // A run of consecutive text chunks of one kind, child session and model.
  struct PendingText {
    TextKind kind;
    std::string text;  // at most kValueLimit bytes
    std::string child_session;
    std::string model;
    std::uint64_t original_size = 0;  // every chunk's bytes, kept or not
    std::int64_t ts_ms = 0;           // of the first chunk
    std::uint64_t sequence = 0;       // of the first chunk
  };

  struct LineHead {
    std::string_view type;
    std::int64_t ts_ms = 0;
    std::uint64_t sequence = 0;
    std::string_view child_session;
    std::string_view model;
  };

  void record_text(TextKind kind, std::int64_t now, std::uint64_t sequence, std::string_view child_session,
                   std::string_view model, std::string_view chunk);
  void record_structured(std::int64_t now, std::uint64_t sequence, std::string_view child_session,
                         const kesh::AcpEvent& event);
  void flush_pending();
  bool buffer_full() const { return buffer_.size() >= kBufferCap; }
  void write_line(const LineHead& head, const std::function<void(JsonLine&)>& own_keys);

  std::string turn_id_;
  EpochMillis clock_;
  std::string buffer_;
  std::optional<PendingText> pending_;
  std::uint64_t lines_written_ = 0;
  std::uint64_t dropped_events_ = 0;
};

}  // namespace keshd::runtime::turn_trace
