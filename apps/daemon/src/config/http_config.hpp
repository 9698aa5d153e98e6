#pragma once

// HttpConfig: the `http` table of daemon.toml, the settings of the daemon's
// HTTP API. Every key is optional and takes its default on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/duration.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::config {

// "127.0.0.1:0": loopback, a port chosen by the system. The API serves
// programs on this machine, which reach it through 127.0.0.1 anyway; a user
// who wants another interface sets `bind`.
std::string default_http_bind();
// The development servers' and the desktop window shell's origins.
std::vector<std::string> default_allowed_origins();
// "sessions:read", "sessions:write", "events:read", "workspace:read".
std::vector<std::string> default_scopes();

struct HttpConfig {
  std::string bind = default_http_bind();
  std::vector<std::string> allowed_origins = default_allowed_origins();
  Duration session_idle_ttl = Duration::from_seconds(30 * 60);
  Duration heartbeat_interval = Duration::from_seconds(15);
  std::uint32_t max_sessions_per_token = 32;
  std::uint64_t max_event_backlog = 1024;
  std::uint32_t rate_limit_rps = 20;
  std::uint32_t rate_limit_burst = 60;
  std::uint32_t max_sse_per_token = 8;
  std::uint64_t max_body_bytes = 1'048'576;
  std::uint64_t ai_max_body_bytes = 33'554'432;
  std::uint32_t ai_rate_limit_rps = 200;
  std::uint32_t ai_rate_limit_burst = 400;
  // Paths as written, relative ones included; unset means the file of that
  // name in the run directory (DaemonConfig::http_token_path and friends).
  std::optional<std::string> token_file;
  std::optional<std::string> port_file;
  std::optional<std::string> cloud_token_socket;
  std::vector<std::string> default_scopes = config::default_scopes();

  // Every member at its default: what an empty `http` table reads as.
  static HttpConfig default_config() { return HttpConfig{}; }

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = HttpConfig;
    return rec::record("HttpConfig", rec::field("bind", &R::bind).or_default(),
                       rec::field("allowed_origins", &R::allowed_origins).or_default(),
                       rec::field("session_idle_ttl", &R::session_idle_ttl).or_default(),
                       rec::field("heartbeat_interval", &R::heartbeat_interval).or_default(),
                       rec::field("max_sessions_per_token", &R::max_sessions_per_token).or_default(),
                       rec::field("max_event_backlog", &R::max_event_backlog).or_default(),
                       rec::field("rate_limit_rps", &R::rate_limit_rps).or_default(),
                       rec::field("rate_limit_burst", &R::rate_limit_burst).or_default(),
                       rec::field("max_sse_per_token", &R::max_sse_per_token).or_default(),
                       rec::field("max_body_bytes", &R::max_body_bytes).or_default(),
                       rec::field("ai_max_body_bytes", &R::ai_max_body_bytes).or_default(),
                       rec::field("ai_rate_limit_rps", &R::ai_rate_limit_rps).or_default(),
                       rec::field("ai_rate_limit_burst", &R::ai_rate_limit_burst).or_default(),
                       rec::field("token_file", &R::token_file).or_default().skip_if_none(),
                       rec::field("port_file", &R::port_file).or_default().skip_if_none(),
                       rec::field("cloud_token_socket", &R::cloud_token_socket).or_default().skip_if_none(),
                       rec::field("default_scopes", &R::default_scopes).or_default());
  }

  bool operator==(const HttpConfig&) const = default;
};

}  // namespace keshd::config
