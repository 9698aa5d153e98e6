#pragma once

// The payload of a compaction event ("compaction_start" / "compaction_end"),
// keys in this order:
//   "reason"        the event's reason when it is a string, else "threshold"
//   "auto"          false only for the reason "manual"
//   "overflow"      true only for the reason "overflow"
//   "completed"     true for "compaction_end"
//   "tokensBefore"  result.tokensBefore           } left out when not a usable
//   "tokensAfter"   result.estimatedTokensAfter   } count (see token_count)

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace keshd::runtime::pi_rpc::events {

nlohmann::ordered_json compaction_wire_payload(const nlohmann::ordered_json& event, bool completed);

// An unsigned integer as it is; a negative integer or a float as a float,
// usable when finite and not negative, truncated, 2^64 and beyond becoming
// the largest count; anything else none.
std::optional<std::uint64_t> token_count(const nlohmann::ordered_json& value);

}  // namespace keshd::runtime::pi_rpc::events
