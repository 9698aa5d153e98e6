#pragma once

// The background upload of a finished turn's trace. spawn_trace_upload
// returns at once; a detached task closes the trace and gzips it on a
// worker thread, then for every target at the same time asks the cloud
// where to put it (prepare), puts it there and reports the outcome
// (complete). Nothing waits for it and nothing is retried: each failure is
// one warning under keshd::runtime::turn_trace with the error's debug form
// as `e`:
//   "turn trace compression task failed" / "turn trace compression failed"
//       (e, turn_id): no target is contacted;
//   "turn trace prepare failed" (e, session_id, turn_id): complete is still
//       called, with Failed;
//   "turn trace upload failed" (e, session_id, turn_id): complete with Failed;
//   "turn trace complete failed" (e, session_id, turn_id, status).
// A prepare refused with the cloud's code "conflict" (the trace is there
// already) leaves that target alone, without a word.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <vector>

#include "runtime/turn_trace/trace.hpp"

namespace keshd::backend {
class Backend;
}  // namespace keshd::backend

namespace keshd::runtime::turn_trace {

// One place the turn's reply was stored: its session and the message there.
struct TraceTarget {
  std::string session_id;
  std::string message_id;
};

// Starts the upload on `executor`; nothing is started when there is no
// target or the trace holds nothing (no line, no pending text, no drop).
void spawn_trace_upload(const boost::asio::any_io_executor& executor,
                        std::shared_ptr<keshd::backend::Backend> backend, TurnTrace trace,
                        std::vector<TraceTarget> targets);

}  // namespace keshd::runtime::turn_trace
