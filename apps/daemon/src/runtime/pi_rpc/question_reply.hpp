#pragma once

// What answering a host's question dialog sends and reports.
//
// question_reply_value: the text the host gets as the dialog's "value", the
// compact JSON of {"answers": [...], "answeredBy": ..., "rejected": ...},
// where "answers" is the given answers text parsed when it is a JSON array
// and [] otherwise (not JSON, an object, ...).
//
// question_settled_event: the agent event telling the runtime the question
// is settled: raw JSON "question_replied" (or "question_rejected" when
// rejected) whose payload is the same object followed by "requestID", "id"
// (both the dialog id) and "tool": {"callID": the tool call id}.
//
// Text that is not valid UTF-8 is written with U+FFFD in its place.

#include <string>
#include <string_view>

#include "quorval/proto/kesh/envelope.pb.hpp"

namespace keshd::runtime::pi_rpc {

std::string question_reply_value(std::string_view answers, std::string_view answered_by, bool rejected);

kesh::AcpEvent question_settled_event(std::string_view request_id, std::string_view tool_call_id,
                                      std::string_view answers, std::string_view answered_by, bool rejected);

}  // namespace keshd::runtime::pi_rpc
