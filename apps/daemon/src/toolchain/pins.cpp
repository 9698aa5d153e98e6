/*
 * Parses the embedded lock and hands out its pins in a normalised form, parsing the text again on
 * each request.
 */
#include "toolchain/pins.hpp"

#include "assets/embedded.hpp"
#include "core/text.hpp"
#include "quorval/records/json.hpp"

namespace keshd::toolchain {
namespace {

using text::strip_leading_v;
using text::trim;

// The member pointer selects the pin, so the three getters share one parse-and-trim path;
// "v22.1.0" comes out as "22.1.0".
std::string normalized(std::string PiLock::*field) {
  auto parsed = lock();
  if (!parsed) return {};
  return std::string(strip_leading_v(trim((*parsed).*field)));
}

}  // namespace

const std::string_view kPiLockJson = assets::require("pi.lock.json");

std::optional<PiLock> parse_lock(std::string_view text) {
  auto parsed = quorval::records::from_json<PiLock>(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<PiLock> lock() {
  return parse_lock(kPiLockJson);
}

std::string required_version() {
  return normalized(&PiLock::version);
}
std::string required_node_version() {
  return normalized(&PiLock::node);
}
std::string required_mcp_sdk_version() {
  return normalized(&PiLock::mcp_sdk_version);
}

}  // namespace keshd::toolchain
