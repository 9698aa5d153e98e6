/*
 * Writes JSON values as one-line reply texts and turns a failed write into a fixed text, so that a
 * string with invalid UTF-8 does not throw out of a command.
 */
#include "daemon/server/channels/replies.hpp"

namespace keshd::daemon::server::channels {

std::string compact_or(const JsonValue& value, std::string_view fallback) {
  try {
    // Indent -1 gives the compact form; the strict handler throws on invalid UTF-8, which is what
    // leads to the fallback.
    return value.dump(-1, ' ', false, JsonValue::error_handler_t::strict);
  } catch (const JsonValue::exception&) {
    return std::string(fallback);
  }
}

std::string ok_reply(JsonValue result) {
  JsonValue reply = JsonValue::object();
  reply["ok"] = true;
  reply["result"] = std::move(result);
  return compact_or(reply, R"({"ok":false,"error":"reply could not be serialised"})");
}

std::string error_reply(std::string_view error) {
  JsonValue reply = JsonValue::object();
  reply["ok"] = false;
  // Invalid UTF-8 in an error is shown replaced rather than losing the reply.
  reply["error"] = std::string(error);
  try {
    return reply.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
  } catch (const JsonValue::exception&) {
    return R"({"ok":false,"error":""})";
  }
}

}  // namespace keshd::daemon::server::channels
