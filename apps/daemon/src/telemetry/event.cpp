/*
 * Turns an event into the JSON text that an envelope carries, and supplies the ids and timestamps
 * used in it. Optional fields and empty collections are left out of the JSON rather than written
 * as null or as empty values. The functions share no state.
 */
#include "telemetry/event.hpp"

#include <openssl/rand.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

namespace keshd::telemetry {
namespace {

using nlohmann::json;

// An unset value adds no key, but a set, empty string is still written.
void put(json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

json frames_json(const std::vector<StackFrame>& frames) {
  json list = json::array();
  for (const StackFrame& frame : frames) {
    json item{{"function", frame.function}};
    put(item, "instruction_addr", frame.instruction_addr);
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
    case Level::fatal:
      return "fatal";
  }
  // Reached only by a value outside the enumerators, which is reported as an error.
  return "error";
}

std::string new_event_id() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 on success; otherwise every byte is drawn from random_device, so an id is
  // still produced.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (unsigned char& byte : bytes)
      byte = static_cast<unsigned char>(device());
  }
  // A version-4 UUID, written without dashes.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // Sets the two top bits to the UUID variant 10 and keeps the other six: 0xFF becomes 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char byte : bytes) {
    // High half first, so each byte gives two digits and the id has 32 characters.
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 0xF]);
  }
  return id;
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Split into whole seconds and a rest because std::tm holds no fraction: 1500 ms after the epoch
  // becomes "1970-01-01T00:00:01" and ".500Z".
  const auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char fraction[8];
  // Padded to three digits, since 7 ms must read ".007" and not ".7".
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis % 1000));
  return std::string(text) + fraction;
}

std::string event_json(const Event& event) {
  json payload{
      {"event_id", event.event_id}, {"timestamp", rfc3339(event.timestamp)},
      {"platform", "native"},       {"level", level_name(event.level)},
      {"release", event.release},   {"environment", event.environment},
  };
  put(payload, "logger", event.logger);
  put(payload, "message", event.message);
  // The text goes into an object under "message", apart from the plain top-level message above.
  if (event.logentry) payload["logentry"] = {{"message", *event.logentry}};
  put(payload, "server_name", event.server_name);
  if (event.user) {
    json user = json::object();
    put(user, "id", event.user->id);
    put(user, "username", event.user->username);
    put(user, "ip_address", event.user->ip_address);
    payload["user"] = std::move(user);
  }
  if (!event.tags.empty()) payload["tags"] = event.tags;
  if (!event.contexts.empty()) payload["contexts"] = event.contexts;
  if (!event.exceptions.empty()) {
    json values = json::array();
    for (const ExceptionRecord& exception : event.exceptions) {
      json item{{"type", exception.type}};
      put(item, "value", exception.value);
      // An exception without frames gets no stacktrace key at all. Exceptions and frames keep the
      // order in which the event holds them.
      if (!exception.frames.empty()) item["stacktrace"] = {{"frames", frames_json(exception.frames)}};
      values.push_back(std::move(item));
    }
    payload["exception"] = {{"values", std::move(values)}};
  }
  if (!event.breadcrumbs.empty()) {
    json values = json::array();
    for (const Breadcrumb& crumb : event.breadcrumbs) {
      json item{
          {"timestamp", rfc3339(crumb.timestamp)}, {"type", "default"}, {"level", level_name(crumb.level)}};
      put(item, "category", crumb.category);
      put(item, "message", crumb.message);
      values.push_back(std::move(item));
    }
    payload["breadcrumbs"] = {{"values", std::move(values)}};
  }
  // Messages may hold bytes that are not UTF-8. The replace handler writes U+FFFD for them, so one
  // bad byte does not cost the whole event.
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace keshd::telemetry
