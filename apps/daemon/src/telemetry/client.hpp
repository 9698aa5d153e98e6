#pragma once

// The error-report client of `keshd start`: it turns events and breadcrumbs
// into envelopes through the privacy and volume hooks and hands them to
// DaemonTransport.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "telemetry/dsn.hpp"
#include "telemetry/event.hpp"
#include "telemetry/hooks.hpp"

namespace quorval::transport::tls {
class TlsConfig;
}

namespace keshd::telemetry {

class DaemonTransport;

struct ClientSettings {
  std::optional<Dsn> dsn;  // without one, nothing is sent
  std::string release;     // "keshd@<version>"
  std::string environment = "production";
  std::optional<std::string> home;  // masked as "~"
  std::size_t max_breadcrumbs = 30;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds shutdown_timeout{std::chrono::seconds(2)};
  std::shared_ptr<const quorval::transport::tls::TlsConfig> tls;  // the system's roots when unset
};

class Client {
 public:
  explicit Client(ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void set_tag(std::string key, std::string value);

  // Keeps the breadcrumb, masked, for the next events; the oldest goes
  // beyond the limit.
  void add_breadcrumb(Breadcrumb breadcrumb);

  // Completes the event (release, tags, breadcrumbs, system context), runs
  // the before-send hook and queues what passes. Never waits on the network.
  void capture_event(Event event);

  bool flush(std::chrono::milliseconds timeout);
  // Shuts the transport down within the settings' shutdown time-out; what is
  // still unsent after that is lost. Later events are dropped.
  bool close();

  // Envelopes queued or in flight.
  std::size_t pending() const;

 private:
  ClientSettings settings_;
  Limiter limiter_;
  std::unique_ptr<DaemonTransport> transport_;  // none without a DSN
  mutable std::mutex scope_mutex_;
  std::map<std::string, std::string> tags_;
  std::deque<Breadcrumb> breadcrumbs_;
  std::map<std::string, std::map<std::string, std::string>> contexts_;
  std::optional<std::string> server_name_;
};

}  // namespace keshd::telemetry
