#pragma once

// One HTTP/1.1 connection of HttpClient, over plain TCP or TLS. Beast, the
// TLS stream and OpenSSL stay in http_connection.cpp.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "client_settings.hpp"
#include "http_target.hpp"
#include "quorval/transport/http_client.hpp"

namespace quorval::transport::detail {

using Clock = std::chrono::steady_clock;

struct ExchangeOutcome {
  std::expected<HttpResponse, HttpError> response;
  // The request failed before a single byte of an answer arrived; on a
  // reused connection that means the server had closed it, and an
  // idempotent request may go out once more on a fresh one.
  bool nothing_received = false;
  // The answer was read whole, the server keeps the connection open and
  // nothing unasked followed the answer: it may carry another request.
  bool reusable = false;
};

class HttpConnection {
 public:
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Looks the host up (or takes its pinned address), connects and, for
  // https, completes the handshake with the host name checked; all of it
  // before `deadline`, the connect also within the connect time-out.
  static boost::asio::awaitable<std::expected<std::unique_ptr<HttpConnection>, HttpError>> open(
      const HttpClient::Settings& settings, const HttpTarget& target, Clock::time_point deadline,
      const std::string& url);

  // Sends one request and reads its whole answer before `deadline`.
  boost::asio::awaitable<ExchangeOutcome> exchange(const HttpRequest& request, const HttpTarget& target,
                                                   Clock::time_point deadline, std::size_t max_body);

  // False when, while the connection sat idle, the server closed it or sent
  // something nobody asked for. Never waits.
  bool still_open();

  // Lifts the request's deadline, so an idle connection does not time out.
  void park();

  struct Stream;
  explicit HttpConnection(std::unique_ptr<Stream> stream);

 private:
  std::unique_ptr<Stream> stream_;
};

}  // namespace quorval::transport::detail
