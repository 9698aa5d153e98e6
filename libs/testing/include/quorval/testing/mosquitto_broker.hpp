#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quorval/testing/fixture_error.hpp"

namespace quorval::testing {

class TestCa;

struct BrokerUser {
  std::string username;
  std::string password;
};

// A real mosquitto broker for one test, on free loopback ports: a plain TCP
// listener, a WebSocket listener ("mqtt" subprotocol on /mqtt and /), and
// optionally a TLS listener and password login. Its config, password file and
// certificates live in a temp directory of its own. The broker is stopped
// (SIGTERM, then SIGKILL) by stop() or when the object goes away.
class MosquittoBroker {
 public:
  struct Options {
    // Adds a TLS listener serving this CA's server certificate; the files are
    // copied, so the TestCa need not outlive the broker.
    const TestCa* tls = nullptr;
    // When set, only this user may connect (no anonymous clients).
    std::optional<BrokerUser> user;
    std::chrono::milliseconds start_timeout{10'000};
    // Logs every packet it sends and receives, so a test can read from
    // log() which deliveries a client acknowledged.
    bool log_packets = false;
  };

  // Starts the broker and waits until every listener takes connections. The
  // error carries the broker's log when it does not come up.
  static std::expected<MosquittoBroker, FixtureError> start();
  static std::expected<MosquittoBroker, FixtureError> start(const Options& options);

  MosquittoBroker(MosquittoBroker&&) noexcept;
  MosquittoBroker& operator=(MosquittoBroker&&) noexcept;
  ~MosquittoBroker();

  // "127.0.0.1": the broker listens on IPv4 loopback only.
  std::string host() const;
  std::uint16_t tcp_port() const;
  std::optional<std::uint16_t> tls_port() const;
  std::uint16_t ws_port() const;

  // "mqtt://127.0.0.1:PORT", "mqtts://127.0.0.1:PORT", "ws://127.0.0.1:PORT/mqtt".
  std::string tcp_url() const;
  std::optional<std::string> tls_url() const;
  std::string ws_url() const;

  // The CA certificate a TLS client should trust, when there is a TLS listener.
  std::optional<std::filesystem::path> ca_path() const;

  // What the broker has logged so far.
  std::string log() const;

  // Stops the WebSocket bridge and then the broker (SIGTERM, SIGKILL when it
  // has not exited within a few seconds): every port refuses connections
  // from then on. The ports, URLs and log() stay readable. Safe to call
  // again; the destructor calls it.
  void stop();

 private:
  struct Impl;
  explicit MosquittoBroker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorval::testing
