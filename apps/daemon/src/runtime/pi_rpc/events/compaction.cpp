/*
 * Builds a flat compaction payload from an event whose members may be missing or oddly typed: the
 * reason falls back to a default, and token figures pass through token_count, which turns a JSON
 * number into an unsigned 64-bit count or nothing.
 */
#include "runtime/pi_rpc/events/compaction.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/pi_rpc/translate/json_text.hpp"

namespace keshd::runtime::pi_rpc::events {

using Json = nlohmann::ordered_json;

std::optional<std::uint64_t> token_count(const Json& value) {
  // Returned before the conversion to double, which would round counts above 2^53:
  // 9007199254740993 would become 9007199254740992.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  if (!std::isfinite(number) || number < 0) return std::nullopt;
  // 2^64 exactly: the first double that no 64-bit count holds.
  constexpr double kBeyond = 18446744073709551616.0;
  // Must come before the cast, because converting a double beyond the target's range is undefined
  // behaviour. A value such as 12.9 passes and is cut to 12.
  if (number >= kBeyond) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(number);
}

Json compaction_wire_payload(const Json& event, bool completed) {
  const Json* reason_member = translate::find_member(event, "reason");
  const std::string reason = reason_member && reason_member->is_string() ? reason_member->get<std::string>()
                                                                         : std::string("threshold");
  Json payload = Json::object();
  payload["reason"] = reason;
  // An event without a reason counts as "threshold": auto true, overflow false. "overflow" sets
  // both flags.
  payload["auto"] = reason != "manual";
  payload["overflow"] = reason == "overflow";
  payload["completed"] = completed;
  const Json* result = translate::find_member(event, "result");
  if (result && result->is_object()) {
    if (const Json* before = translate::find_member(*result, "tokensBefore")) {
      if (auto count = token_count(*before)) payload["tokensBefore"] = *count;
    }
    if (const Json* after = translate::find_member(*result, "estimatedTokensAfter")) {
      if (auto count = token_count(*after)) payload["tokensAfter"] = *count;
    }
  }
  return payload;
}

}  // namespace keshd::runtime::pi_rpc::events
