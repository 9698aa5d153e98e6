/*
 * Pins how MQTT error texts are sorted into a small set of fixed codes. A table pairs each text
 * with its expected code and runs row by row; a second test checks that case folding stops at
 * ASCII. A text that matches no rule, the empty one included, comes out as transport_failure.
 */
#include "mqtt/supervisor/error_code.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace keshd::mqtt::supervisor {
namespace {

struct Case {
  std::string_view text;
  std::string_view code;
};

// Each text holds no needle of an earlier rule unless the row is about order.
constexpr Case kCases[] = {
    {"failed to lookup address: dns error", "dns_failure"},
    {"could not RESOLVE host", "dns_failure"},
    {"I/O: Name or service not known", "dns_failure"},
    {"I/O: Temporary failure in name resolution", "dns_failure"},
    {"TLS: handshake failure", "tls_failure"},
    {"invalid peer Certificate: UnknownIssuer", "tls_failure"},
    {"TLS: operation timed out", "tls_failure"},  // the earlier rule wins
    {"Not Authorized", "broker_auth_rejected"},
    {"nOT aUTHORIZED", "broker_auth_rejected"},
    {"Bad Username or password", "broker_auth_rejected"},
    {"Authentication failed", "broker_auth_rejected"},
    {"Connection refused, return code: `NotAuthorized`", "broker_auth_rejected"},
    {"Connection refused, return code: `BadUserNamePassword`", "broker_auth_rejected"},
    {"Network timeout", "network_timeout"},
    {"connect timed out", "network_timeout"},
    {"HTTP 502 Bad Gateway", "broker_unavailable"},
    {"503 and then the stream closed", "broker_unavailable"},
    {"Connection refused, return code: `ServiceUnavailable`", "broker_unavailable"},
    {"connection closed by peer", "connection_closed"},
    {"unexpected EOF", "connection_closed"},
    {"Connection refused, return code: `RefusedProtocolVersion`", "transport_failure"},
    {"I/O: Connection reset by peer", "transport_failure"},
    {"", "transport_failure"},
};

TEST(MqttErrorCode, SortsErrorTextsByTheFirstMatchingRule) {
  for (const Case& c : kCases) {
    // A mismatch does not stop the loop, so one run reports each failing row, and the streamed
    // text tells which row it was.
    EXPECT_EQ(mqtt_error_code(c.text), c.code) << "text: " << c.text;
  }
}

TEST(MqttErrorCode, LowersOnlyAsciiLetters) {
  // A capital E with an accent is no "e": "ÉOF" holds no "eof".
  EXPECT_EQ(mqtt_error_code("\xc3\x89OF"), "transport_failure");
  // The bytes C3 89 are the accented letter in UTF-8. Here a plain ASCII E follows them, so the
  // lowered text does hold "eof", and the leading non-ASCII bytes do not hinder the match.
  EXPECT_EQ(mqtt_error_code("\xc3\x89 EOF"), "connection_closed");
}

}  // namespace
}  // namespace keshd::mqtt::supervisor
