#pragma once

// The result envelope of control command replies, as compact JSON:
// {"ok":true,"result":value} or {"ok":false,"error":message}.

#include <string>

#include "quorval/records/json_value.hpp"

namespace keshd::daemon::server::command_executor {

std::string ok_reply(quorval::records::JsonValue result);
std::string error_reply(const std::string& message);

}  // namespace keshd::daemon::server::command_executor
