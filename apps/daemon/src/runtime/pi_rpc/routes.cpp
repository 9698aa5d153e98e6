/*
 * Both helpers take their value by copy, extend it when the conditions hold and return it.
 */
#include "runtime/pi_rpc/routes.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/text.hpp"
#include "runtime/pi_rpc/process/pi_process.hpp"

namespace keshd::runtime::pi_rpc {

Json with_session(Json params, bool legacy, std::string_view acp_session_id) {
  // The object test is needed because indexing an array or a number by a string key throws, and a
  // null would silently become an object.
  if (legacy || !params.is_object()) return params;
  params["sessionId"] = std::string(acp_session_id);
  return params;
}

std::string with_stderr_tail(const process::PiProcess& process, std::string message) {
  const std::string tail = process.stderr_tail();
  if (text::is_blank(tail)) return message;
  message += "\n--- pi stderr (last lines) ---\n";
  message += tail;
  return message;
}

}  // namespace keshd::runtime::pi_rpc
