#pragma once

// What the daemon hands its HTTP API when it starts it (spawn.hpp).
//
// HttpSettings: the `http` table of daemon.toml (or its defaults), the
// daemon home whose run directory holds the port and token files unless the
// table names other files, and the limits of a connection. The grace and the
// deadlines have their production values here; tests shorten them.
//
// HttpServices: the daemon's services that the routes reach. No route is
// served yet, so it holds nothing; the routes bring their services with them.

#include <chrono>
#include <cstdint>

#include "config/http_config.hpp"
#include "core/layout.hpp"

namespace keshd::http::server {

struct HttpSettings {
  Layout layout;
  config::HttpConfig http = config::HttpConfig::default_config();
  // How long a stop waits for open connections before it drops them.
  std::chrono::milliseconds shutdown_grace{2000};
  // From the first byte of a request to its last.
  std::chrono::milliseconds read_deadline{std::chrono::seconds(30)};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Headers larger than this close the connection.
  std::uint32_t header_limit = 64 * 1024;
};

struct HttpServices {};

}  // namespace keshd::http::server
