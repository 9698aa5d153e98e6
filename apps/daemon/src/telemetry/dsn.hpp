#pragma once

// The data source name of an error-report service that speaks the Sentry
// protocol: https://<public key>@<host>[:port]/[path/]<project id>, and
// what a sender derives from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keshd::telemetry {

struct Dsn {
  std::string text;    // as configured
  std::string scheme;  // "https" or "http"
  std::string public_key;
  std::string host;                   // bracketed when an IPv6 literal
  std::optional<std::uint16_t> port;  // only when written
  std::string path;                   // before the project id, without trailing "/"
  std::string project_id;             // decimal digits
};

// Nothing for a text that is not such a URL.
std::optional<Dsn> parse_dsn(std::string_view text);

// Where envelopes go: <scheme>://<host>[:port]<path>/api/<project id>/envelope/
std::string envelope_url(const Dsn& dsn);

// The X-Sentry-Auth value: protocol version, public key and client name.
std::string auth_header(const Dsn& dsn, std::string_view client);

}  // namespace keshd::telemetry
