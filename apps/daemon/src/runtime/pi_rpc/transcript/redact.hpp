#pragma once

// Redaction of an exported transcript entry: token-like strings are replaced
// and large base64 members dropped, so a bundle can be shared.
//
// - In every string, a run of [A-Za-z0-9._-] that starts with "eyJ" (how a
//   JSON Web Token starts), holds exactly two dots and is at least 9
//   characters long becomes "[redacted]"; then "sk-" followed by 8 or more
//   ASCII letters and digits becomes "[redacted-key]".
// - An object member named data, bytes, base64 or binary (any ASCII case)
//   whose value is a string of at least 256 characters of base64 once white
//   space is removed is dropped. Keys are never changed.
// - Arrays keep their order, objects their member order; null, booleans and
//   numbers are copied.

#include <nlohmann/json.hpp>

namespace keshd::runtime::pi_rpc::transcript {

nlohmann::ordered_json redact_value(const nlohmann::ordered_json& value);

}  // namespace keshd::runtime::pi_rpc::transcript
