#pragma once

// How a line of a durable log is parsed: exactly one JSON value, nested at
// most json_depth::kMaxDepth deep (a record is written out again and
// compared, which recurses once per level), no object naming a key twice (a
// repeated key would hide one of its values). Any fault is the decoder's
// description, for the malformed-record and torn-record handling. Text that
// is not UTF-8 never parses.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace keshd::mqtt::durable_queue {

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

}  // namespace keshd::mqtt::durable_queue
