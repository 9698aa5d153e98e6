/*
 * Runs a separate fault check over the text first, then parses it while watching the parser's
 * events for repeated keys. A repeat does not stop the parse; it runs to its end and the first
 * repeated key becomes the error.
 */
#include "mqtt/durable_queue/strict_json.hpp"

#include <fmt/format.h>
#include <optional>
#include <set>
#include <vector>

#include "core/json_depth.hpp"

namespace keshd::mqtt::durable_queue {

using nlohmann::json;

std::expected<json, std::string> parse_strict(std::string_view text) {
  if (auto fault = json_depth::fault(text)) return std::unexpected(std::move(*fault));
  // One key set per object still open, innermost last, so {"a":{"a":1}} passes while {"a":1,"a":2}
  // is refused naming a.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  std::optional<std::string> repeated;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get_ref<const std::string&>()).second && !repeated)
          repeated = parsed.get_ref<const std::string&>();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      default:
        break;
    }
    // Returning false would make the parser discard the value.
    return true;
  };
  // The text is known to be one value: nothing is left to fail but memory.
  json parsed = json::parse(text, watch, false);
  if (parsed.is_discarded()) return std::unexpected(std::string("not one JSON value"));
  if (repeated) return std::unexpected(fmt::format("duplicate field `{}`", *repeated));
  return parsed;
}

}  // namespace keshd::mqtt::durable_queue
