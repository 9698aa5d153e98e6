#include "quorval/transport/http_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "http_target.hpp"

namespace quorval::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using asio::experimental::awaitable_operators::operator||;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One request's failure, with the URL it was for.
struct Failure {
  const std::string& url;
  HttpError operator()(HttpErrorKind kind, std::string detail) const {
    return HttpError{.kind = kind, .url = url, .detail = std::move(detail)};
  }
};

bool is_timeout(const error_code& ec) {
  return ec == beast::error::timeout;
}

// OpenSSL's reason plus, when the chain or name was refused, why.
std::string tls_failure_text(const error_code& ec, SSL* session) {
  std::string text = ec.message();
  const long verify = SSL_get_verify_result(session);
  if (verify != X509_V_OK) {
    text += ": certificate verify result: ";
    text += X509_verify_cert_error_string(verify);
  }
  return text;
}

}  // namespace

struct HttpClient::Settings {
  HttpClientOptions options;
  tls::TlsConfig tls;
  std::map<std::string, tcp::endpoint> pinned;  // by lower-case host
};

namespace {

using Endpoints = std::vector<tcp::endpoint>;

// The system resolver cannot be cancelled, so its answer arrives through a
// channel that a deadline can stop waiting for; a late answer is dropped.
asio::awaitable<std::expected<Endpoints, HttpError>> resolve(const std::string& host, std::uint16_t port,
                                                             Clock::time_point deadline,
                                                             const Failure& fail) {
  auto executor = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(error_code, tcp::resolver::results_type)>;
  auto channel = std::make_shared<Channel>(executor, 1);
  auto resolver = std::make_shared<tcp::resolver>(executor);
  resolver->async_resolve(host, std::to_string(port),
                          [channel, resolver](error_code ec, tcp::resolver::results_type results) {
                            channel->try_send(ec, std::move(results));
                          });

  asio::steady_timer timer(executor, deadline);
  auto outcome = co_await (channel->async_receive(kUseTuple) || timer.async_wait(kUseTuple));
  if (outcome.index() == 1) {
    resolver->cancel();
    co_return std::unexpected(fail(HttpErrorKind::Timeout, "timed out looking up " + host));
  }
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec)
    co_return std::unexpected(fail(HttpErrorKind::Resolve, "cannot resolve " + host + ": " + ec.message()));
  Endpoints endpoints;
  for (const auto& entry : results)
    endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// RFC 9110 token characters, for the method and header names.
bool is_token(std::string_view text) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

// A value that came from outside must not be able to end its line and start
// a header or request of its own.
std::optional<std::string> find_injection(const HttpRequest& request) {
  if (!is_token(request.method)) return "invalid method \"" + request.method + "\"";
  for (const HttpHeader& header : request.headers) {
    if (!is_token(header.name)) return "invalid header name \"" + header.name + "\"";
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "line break or NUL in the value of header " + header.name;
    }
  }
  return std::nullopt;
}

http::request<http::string_body> build_request(const HttpRequest& request, const HttpTarget& target) {
  http::request<http::string_body> out;
  out.method_string(request.method);
  out.target(target.target);
  out.version(11);
  bool has_host = false;
  for (const HttpHeader& header : request.headers) {
    out.insert(header.name, header.value);
    has_host = has_host || iequals(header.name, "host");
  }
  if (!has_host) out.set(http::field::host, target.host_header);
  out.body() = request.body;
  const bool sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                          request.method == "PATCH";
  if (sends_body) out.prepare_payload();
  return out;
}

template <typename Stream>
asio::awaitable<std::expected<HttpResponse, HttpError>> exchange(Stream& stream, const HttpRequest& request,
                                                                 const HttpTarget& target,
                                                                 Clock::time_point deadline,
                                                                 std::size_t max_body, const Failure& fail) {
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto message = build_request(request, target);
  auto [write_ec, written] = co_await http::async_write(stream, message, kUseTuple);
  if (write_ec) {
    if (is_timeout(write_ec)) co_return std::unexpected(fail(HttpErrorKind::Timeout, "timed out sending"));
    co_return std::unexpected(fail(HttpErrorKind::Io, "sending: " + write_ec.message()));
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_body);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kUseTuple);
  if (read_ec) {
    if (is_timeout(read_ec)) co_return std::unexpected(fail(HttpErrorKind::Timeout, "timed out reading"));
    if (read_ec == http::error::body_limit) {
      co_return std::unexpected(fail(HttpErrorKind::BodyTooLarge, "reading: " + read_ec.message()));
    }
    co_return std::unexpected(fail(HttpErrorKind::Io, "reading: " + read_ec.message()));
  }

  auto& answer = parser.get();
  HttpResponse response;
  response.status = answer.result_int();
  for (const auto& field : answer) {
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  response.body = std::move(answer.body());
  co_return response;
}

asio::awaitable<std::expected<HttpResponse, HttpError>> run_request(
    std::shared_ptr<const HttpClient::Settings> settings, HttpRequest request) {
  const Failure fail{request.url};
  const HttpClientOptions& options = settings->options;
  const auto deadline = Clock::now() + options.timeout;

  auto target = parse_http_target(request.url);
  if (!target) co_return std::unexpected(fail(HttpErrorKind::InvalidUrl, target.error()));
  if (auto problem = find_injection(request)) {
    co_return std::unexpected(fail(HttpErrorKind::InvalidRequest, *problem));
  }
  if (options.https_only && !target->https) {
    co_return std::unexpected(fail(HttpErrorKind::SchemeRefused, "only https is allowed"));
  }

  Endpoints endpoints;
  if (auto pin = settings->pinned.find(target->host); pin != settings->pinned.end()) {
    endpoints.push_back(pin->second);
  } else {
    auto resolved = co_await resolve(target->host, target->port, deadline, fail);
    if (!resolved) co_return std::unexpected(resolved.error());
    endpoints = std::move(*resolved);
  }

  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream tcp_stream(executor);
  tcp_stream.expires_at(std::min(deadline, Clock::now() + options.connect_timeout));
  auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kUseTuple);
  if (connect_ec) {
    const std::string where = target->host + ":" + std::to_string(target->port);
    if (is_timeout(connect_ec)) {
      co_return std::unexpected(fail(HttpErrorKind::Timeout, "timed out connecting to " + where));
    }
    co_return std::unexpected(
        fail(HttpErrorKind::Connect, "connecting to " + where + ": " + connect_ec.message()));
  }

  if (!target->https) {
    co_return co_await exchange(tcp_stream, request, *target, deadline, options.max_body_bytes, fail);
  }

  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), settings->tls.asio_context());
  if (!tls::prepare_client_session(tls_stream.native_handle(), target->host)) {
    co_return std::unexpected(fail(HttpErrorKind::Tls, "cannot verify host " + target->host));
  }
  beast::get_lowest_layer(tls_stream).expires_at(deadline);
  auto [handshake_ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (handshake_ec) {
    if (is_timeout(handshake_ec)) {
      co_return std::unexpected(fail(HttpErrorKind::Timeout, "timed out in the tls handshake"));
    }
    co_return std::unexpected(fail(
        HttpErrorKind::Tls, "tls handshake with " + target->host + ":" + std::to_string(target->port) +
                                " failed: " + tls_failure_text(handshake_ec, tls_stream.native_handle())));
  }
  co_return co_await exchange(tls_stream, request, *target, deadline, options.max_body_bytes, fail);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string HttpError::display() const {
  std::string_view what;
  switch (kind) {
    case HttpErrorKind::InvalidUrl:
      what = "invalid url";
      break;
    case HttpErrorKind::InvalidRequest:
      what = "invalid request";
      break;
    case HttpErrorKind::SchemeRefused:
      what = "url scheme refused";
      break;
    case HttpErrorKind::Resolve:
      what = "name lookup failed";
      break;
    case HttpErrorKind::Connect:
      what = "connection failed";
      break;
    case HttpErrorKind::Tls:
      what = "secure connection failed";
      break;
    case HttpErrorKind::Timeout:
      what = "request timed out";
      break;
    case HttpErrorKind::Io:
      what = "request failed";
      break;
    case HttpErrorKind::BadResponse:
      what = "invalid response";
      break;
    case HttpErrorKind::BodyTooLarge:
      what = "response too large";
      break;
  }
  return std::string(what) + " (" + url + "): " + detail;
}

HttpClient::HttpClient(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}

std::expected<HttpClient, HttpError> HttpClient::create(HttpClientOptions options) {
  auto settings = std::make_shared<Settings>(Settings{
      .options = options,
      .tls = options.tls ? *options.tls : tls::default_tls_config().config,
      .pinned = {},
  });
  for (const auto& [host, pin] : options.pinned) {
    error_code ec;
    auto address = asio::ip::make_address(pin.address, ec);
    if (ec) {
      return std::unexpected(
          HttpError{.kind = HttpErrorKind::InvalidUrl,
                    .url = host,
                    .detail = "pinned address \"" + pin.address + "\" is not an IP address"});
    }
    settings->pinned.emplace(ascii_lower(host), tcp::endpoint(address, pin.port));
  }
  return HttpClient(std::move(settings));
}

boost::asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  return run_request(settings_, std::move(request));
}

const HttpClientOptions& HttpClient::options() const {
  return settings_->options;
}

}  // namespace quorval::transport
