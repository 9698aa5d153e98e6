#pragma once

#include <string_view>

namespace keshd::mqtt::supervisor {

// Sorts a transport or client error text into one of the link's seven error
// codes ("dns_failure", "tls_failure", "broker_auth_rejected",
// "network_timeout", "broker_unavailable", "connection_closed",
// "transport_failure"). The result is a static string.
std::string_view mqtt_error_code(std::string_view text);

}  // namespace keshd::mqtt::supervisor
