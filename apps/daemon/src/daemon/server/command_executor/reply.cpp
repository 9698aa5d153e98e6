#include "daemon/server/command_executor/reply.hpp"

#include <utility>

namespace keshd::daemon::server::command_executor {

using quorval::records::JsonValue;

std::string ok_reply(JsonValue result) {
  JsonValue reply = JsonValue::object();
  reply["ok"] = true;
  reply["result"] = std::move(result);
  return reply.dump();
}

std::string error_reply(const std::string& message) {
  JsonValue reply = JsonValue::object();
  reply["ok"] = false;
  reply["error"] = message;
  return reply.dump();
}

}  // namespace keshd::daemon::server::command_executor
