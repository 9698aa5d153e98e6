#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorval/testing/fixture_error.hpp"

namespace quorval::testing {

class TestCa;

// Header fields in the order and letter case they were sent.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // exactly as sent: path, query, escapes and all
  HttpHeaders headers;
  std::string body;

  // The first value of a header, its name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct CannedResponse {
  int status = 200;
  // Sent as given; Content-Length is added from the body.
  HttpHeaders headers;
  std::string body;
  // How long to hold the answer after the request has been read (and recorded).
  std::chrono::milliseconds delay{0};
};

// A scriptable HTTP/1.1 server on 127.0.0.1 for one test, with its own thread.
// It records every request and answers each with, in this order: the next
// queued response; else the handler's answer, when one is set; else the
// fallback (404 until set). Connections are kept alive as clients ask. With a
// TestCa it speaks HTTPS with the CA's server certificate.
class FakeHttpServer {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  struct Options {
    const TestCa* tls = nullptr;  // certificate and key are read at start
  };

  static std::expected<FakeHttpServer, FixtureError> start();
  static std::expected<FakeHttpServer, FixtureError> start(const Options& options);

  FakeHttpServer(FakeHttpServer&&) noexcept;
  FakeHttpServer& operator=(FakeHttpServer&&) noexcept;
  ~FakeHttpServer();

  // "http://127.0.0.1:PORT", or "https://…" with TLS.
  std::string url() const;
  std::uint16_t port() const;

  // Safe to call from the test while requests are being served.
  void enqueue(CannedResponse response);
  void set_fallback(CannedResponse response);
  void set_handler(Handler handler);

  // Every request so far, oldest first.
  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far (a keep-alive client reuses one).
  std::size_t connections() const;
  // Waits until at least `count` requests have come; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Closes the listener and every open connection and ends the server's
  // thread: the port refuses connections from then on. What was recorded
  // stays readable. Safe to call again; the destructor calls it.
  void stop();

 private:
  struct Impl;
  explicit FakeHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorval::testing
