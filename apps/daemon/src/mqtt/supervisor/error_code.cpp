#include "mqtt/supervisor/error_code.hpp"
#include "core/text.hpp"

#include <array>
#include <initializer_list>
#include <string>

namespace keshd::mqtt::supervisor {
namespace {

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view mqtt_error_code(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  // The resolver's own texts ("Name or service not known", "Temporary failure
  // in name resolution") name no "dns", yet they are lookup failures.
  if (contains_any(lower, {"dns", "resolve", "name or service not known", "name resolution"})) {
    return "dns_failure";
  }
  if (contains_any(lower, {"tls", "certificate"})) return "tls_failure";
  // A refused CONNACK reaches us as "Connection refused, return code:
  // NotAuthorized" (or BadUserNamePassword), with the words run together.
  if (contains_any(lower, {"not authorized", "bad username", "authentication", "notauthorized",
                           "badusernamepassword"})) {
    return "broker_auth_rejected";
  }
  if (contains_any(lower, {"timeout", "timed out"})) return "network_timeout";
  if (contains_any(lower, {"502", "503", "serviceunavailable"})) return "broker_unavailable";
  if (contains_any(lower, {"closed", "eof"})) return "connection_closed";
  return "transport_failure";
}

}  // namespace keshd::mqtt::supervisor
