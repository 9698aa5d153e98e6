/*
 * Builds the JSON envelopes of command replies; both builders end in the same dump.
 */
#include "daemon/server/command_executor/reply.hpp"

#include <utility>

namespace keshd::daemon::server::command_executor {

using quorval::records::JsonValue;

std::string reply_text(const JsonValue& reply) {
  // An indent of -1 puts everything on one line, and line feeds inside strings are escaped, so the
  // line feed that ends a reply stays unambiguous.
  return reply.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

std::string ok_reply(JsonValue result) {
  JsonValue reply = JsonValue::object();
  reply["ok"] = true;
  reply["result"] = std::move(result);
  return reply_text(reply);
}

std::string error_reply(const std::string& message) {
  JsonValue reply = JsonValue::object();
  reply["ok"] = false;
  reply["error"] = message;
  return reply_text(reply);
}

}  // namespace keshd::daemon::server::command_executor
