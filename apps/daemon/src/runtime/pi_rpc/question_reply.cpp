/*
 * Produces the two outputs of an answered question: the text for the host and the event for the
 * runtime. Both start from reply_body, so they carry the same answers, answerer and rejection
 * flag.
 */
#include "runtime/pi_rpc/question_reply.hpp"

#include <nlohmann/json.hpp>

#include "runtime/pi_rpc/client.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

Json reply_body(std::string_view answers, std::string_view answered_by, bool rejected) {
  // With exceptions off, unreadable text yields a discarded value. That is not an array either, so
  // the single is_array test below covers both bad JSON and the wrong type.
  Json parsed = Json::parse(answers, nullptr, /*allow_exceptions=*/false);
  Json body = Json::object();
  body["answers"] = parsed.is_array() ? std::move(parsed) : Json::array();
  body["answeredBy"] = std::string(answered_by);
  body["rejected"] = rejected;
  return body;
}

std::string compact(const Json& value) {
  // An indent of -1 keeps everything on one line. The replace handler is needed because the
  // default one throws on invalid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string question_reply_value(std::string_view answers, std::string_view answered_by, bool rejected) {
  return compact(reply_body(answers, answered_by, rejected));
}

kesh::AcpEvent question_settled_event(std::string_view request_id, std::string_view tool_call_id,
                                      std::string_view answers, std::string_view answered_by, bool rejected) {
  Json payload = reply_body(answers, answered_by, rejected);
  payload["requestID"] = std::string(request_id);
  payload["id"] = std::string(request_id);
  payload["tool"] = Json::object({{"callID", std::string(tool_call_id)}});
  const std::string text = compact(payload);

  kesh::AcpRawJson raw;
  raw.method = rejected ? "question_rejected" : "question_replied";
  raw.json_payload.assign(text.begin(), text.end());
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::Raw{std::move(raw)};
  return event;
}

}  // namespace keshd::runtime::pi_rpc
