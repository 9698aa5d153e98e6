#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/transport/tls.hpp"

namespace quorval::transport {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
};

struct HttpResponse {
  unsigned status = 0;
  std::vector<HttpHeader> headers;
  std::string body;

  // The first value of a header, its name compared ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind {
  InvalidUrl,
  InvalidRequest,
  SchemeRefused,
  Resolve,
  Connect,
  Tls,
  Timeout,
  Io,
  BadResponse,
  // The answer's body grew past HttpClientOptions::max_body_bytes.
  BodyTooLarge,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Io;
  std::string url;
  // The underlying cause; for TLS failures OpenSSL's reason and the
  // certificate verification result, so callers can tell them apart by text.
  std::string detail;

  // "<what failed> (<url>): <detail>".
  std::string display() const;
};

// Where to connect instead of looking a host up.
struct PinnedAddress {
  std::string address;  // IPv4 or IPv6 literal
  std::uint16_t port = 0;
};

struct HttpClientOptions {
  // Unset: the process-wide default configuration.
  std::optional<tls::TlsConfig> tls;
  // Limits for one request: from its start to the last byte of the answer,
  // and for the TCP connect within it.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  bool https_only = false;
  // Host name (any case) -> address to connect to. SNI and the certificate
  // check still use the URL's host; only the network address changes.
  std::map<std::string, PinnedAddress> pinned;
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // Keep-alive: after an answer read whole, the connection waits for the
  // next request to the same scheme, host and port, up to this many per
  // host, each for at most `idle_timeout`. 0: every request opens its own
  // connection and closes it after the answer.
  std::size_t max_idle_per_host = 0;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};
};

// An HTTP/1.1 client over plain TCP or TLS. Redirects are never followed: a
// 3xx answer is returned like any other, so headers (credentials included)
// only ever go to the URL's own host.
//
// Copies share their settings and their idle connections; a request in
// flight keeps them alive, so the client may go away before its requests
// finish. Idle connections belong to the execution context (io_context)
// that opened them and are closed with it. A pooled connection that the
// server has closed is dropped before use; when the server closes one just
// as a request goes out, and no byte of an answer came, an idempotent
// request (GET, HEAD, PUT, DELETE, OPTIONS, TRACE) is sent once more on a
// fresh connection within the same deadline. Others fail with that error.
class HttpClient {
 public:
  // Fails when a pinned address is not an IP literal.
  static std::expected<HttpClient, HttpError> create(HttpClientOptions options = {});

  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

  const HttpClientOptions& options() const;

  // What a request needs; defined beside the implementation.
  struct Settings;

 private:
  explicit HttpClient(std::shared_ptr<const Settings> settings);
  std::shared_ptr<const Settings> settings_;
};

}  // namespace quorval::transport
