#pragma once

// The Sentry envelope that carries one event: a JSON header line, the
// event item's header line, then the event's JSON.

#include <expected>
#include <string>

#include "telemetry/event.hpp"

namespace keshd::telemetry {

struct Envelope {
  std::string dsn;  // the DSN text the envelope is meant for
  Event event;
};

// The envelope's wire form. Built on the sending thread, so the thread that
// reported the event does not pay for it.
std::expected<std::string, std::string> serialize(const Envelope& envelope);

}  // namespace keshd::telemetry
