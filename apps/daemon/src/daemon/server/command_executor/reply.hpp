#pragma once

// The result envelope of control command replies, as compact JSON:
// {"ok":true,"result":value} or {"ok":false,"error":message}.

#include <string>

#include "quorval/records/json_value.hpp"

namespace keshd::daemon::server::command_executor {

// A reply as one compact JSON line. Bytes that are not UTF-8 (a path or a
// cloud text may carry them) are replaced, so no text can make the loop's
// step fail while it answers.
std::string reply_text(const quorval::records::JsonValue& reply);

std::string ok_reply(quorval::records::JsonValue result);
std::string error_reply(const std::string& message);

}  // namespace keshd::daemon::server::command_executor
