/*
 * Writes an event as three lines, each ended by a line feed, and returns any exception's text as
 * the error value.
 */
#include "telemetry/envelope.hpp"

#include <exception>
#include <nlohmann/json.hpp>

#include "quorval/types/version.hpp"

namespace keshd::telemetry {

std::expected<std::string, std::string> serialize(const Envelope& envelope) {
  using nlohmann::json;
  try {
    const std::string payload = event_json(envelope.event);
    json header{{"event_id", envelope.event.event_id},
                {"sent_at", rfc3339(std::chrono::system_clock::now())},
                {"sdk", {{"name", "keshd.telemetry"}, {"version", quorval::types::kVersion}}}};
    if (!envelope.dsn.empty()) header["dsn"] = envelope.dsn;
    // The length counts the payload's bytes, without the line feed that follows it.
    const json item_header{{"type", "event"}, {"length", payload.size()}};
    // An indent of -1 keeps each header on one line, which the format depends on. Ill-formed UTF-8
    // is replaced, where the default handler would throw.
    return header.dump(-1, ' ', false, json::error_handler_t::replace) + "\n" +
           item_header.dump(-1, ' ', false, json::error_handler_t::replace) + "\n" + payload + "\n";
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace keshd::telemetry
