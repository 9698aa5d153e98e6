#pragma once

// DaemonTransport: sends finished envelopes to the error-report service from
// a thread of its own, so that reporting never makes the daemon wait on the
// network. At most 32 envelopes wait; what does not fit is dropped, and
// nothing is retried.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "telemetry/envelope.hpp"

namespace quorval::transport::tls {
class TlsConfig;
}

namespace keshd::telemetry {

struct TransportSettings {
  std::string endpoint_url;  // the project's envelope endpoint
  std::string auth_header;   // the X-Sentry-Auth value
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
  // The roots to trust; the system's when unset.
  std::shared_ptr<const quorval::transport::tls::TlsConfig> tls;
};

class DaemonTransport {
 public:
  static constexpr std::size_t kQueueCapacity = 32;

  // Starts the sending thread. When it cannot start, every envelope is dropped.
  explicit DaemonTransport(TransportSettings settings);
  // Stops taking envelopes; waits for the thread only when it is idle.
  ~DaemonTransport();
  DaemonTransport(const DaemonTransport&) = delete;
  DaemonTransport& operator=(const DaemonTransport&) = delete;

  // Queues the envelope without waiting, or drops it when the queue is full
  // or the transport is shut down.
  void send_envelope(Envelope envelope);

  // True once nothing accepted is still being sent; false at the time-out.
  bool flush(std::chrono::milliseconds timeout);

  // Flushes, then stops taking envelopes. Waits for the thread to end only
  // when the flush succeeded; returns the flush's result.
  bool shutdown(std::chrono::milliseconds timeout);

  // Envelopes accepted whose sending has not finished.
  std::size_t pending() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::mutex thread_mutex_;
  std::optional<std::thread> thread_;
};

}  // namespace keshd::telemetry
