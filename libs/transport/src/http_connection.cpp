/*
 * Opens plain or TLS connections and runs single HTTP/1.1 exchanges on them. HttpConnection::open
 * takes a pinned endpoint or resolves the host, connects, and for https performs a handshake that
 * verifies the host name. exchange then picks the plain or TLS stream and leaves the work to
 * exchange_on, which reports whether the connection may be reused and whether a failure came
 * before any byte of the answer. Between exchanges, still_open tests an idle connection without
 * consuming data. Network errors are returned as values and turned into HttpError through Failure.
 */
#include "http_connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <variant>
#include <vector>
#include "quorval/async/race.hpp"

namespace quorval::transport::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The alternative held by the variant decides whether a connection is TLS; exchange and still_open
// branch on it.
struct HttpConnection::Stream {
  std::variant<PlainStream, TlsStream> stream;
  // Keeps the OpenSSL context of a TLS stream alive with it.
  std::optional<tls::TlsConfig> tls;
};

namespace {

// Makes an await return its error code in a tuple instead of throwing, so each step can map the
// error to its own kind.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// One request's failure, with the URL it was for.
struct Failure {
  // Only a reference, so the URL has to outlive the Failure and every coroutine that uses it.
  const std::string& url;
  HttpError operator()(HttpErrorKind kind, std::string detail) const {
    return HttpError{.kind = kind, .url = url, .detail = std::move(detail)};
  }
};

bool is_timeout(const error_code& ec) {
  // This is the code a Beast stream reports when its own expiry ends an operation, as opposed to a
  // timeout reported by the operating system.
  return ec == beast::error::timeout;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

using Endpoints = std::vector<tcp::endpoint>;

// The system resolver cannot be cancelled, so its answer arrives through a
// channel that a deadline can stop waiting for; a late answer is dropped.
asio::awaitable<std::expected<Endpoints, HttpError>> resolve(const std::string& host, std::uint16_t port,
                                                             Clock::time_point deadline,
                                                             const Failure& fail) {
  auto executor = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(error_code, tcp::resolver::results_type)>;
  // Room for one result lets the handler's try_send store the answer even when nobody is receiving
  // yet. The channel is shared because the handler may run after this coroutine has returned.
  auto channel = std::make_shared<Channel>(executor, 1);
  auto resolver = std::make_shared<tcp::resolver>(executor);
  // The handler also captures the resolver, which keeps it alive until the lookup has finished.
  resolver->async_resolve(host, std::to_string(port),
                          [channel, resolver](error_code ec, tcp::resolver::results_type results) {
                            channel->try_send(ec, std::move(results));
                          });

  asio::steady_timer timer(executor, deadline);
  auto outcome =
      co_await quorval::async::race(channel->async_receive(kUseTuple), timer.async_wait(kUseTuple));
  // The index follows the order of race's arguments: 0 is the resolver's answer, 1 the timer.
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

http::request<http::string_body> build_request(const HttpRequest& request, const HttpTarget& target) {
  http::request<http::string_body> out;
  out.method_string(request.method);
  out.target(target.target);
  out.version(11);
  bool has_host = false;
  for (const HttpHeader& header : request.headers) {
    // insert keeps repeated headers, where set would replace the earlier one.
    out.insert(header.name, header.value);
    has_host = has_host || iequals(header.name, "host");
  }
  // A Host header from the caller takes precedence; HTTP/1.1 requires one, so it is filled in
  // otherwise.
  if (!has_host) out.set(http::field::host, target.host_header);
  // Copied, not moved, because the same request may be sent again on a fresh connection.
  out.body() = request.body;
  // A POST without a body still goes through prepare_payload and announces a Content-Length of 0.
  // A GET without a body skips it and sends no length.
  const bool sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                          request.method == "PATCH";
  if (sends_body) out.prepare_payload();
  return out;
}

template <typename Stream>
asio::awaitable<ExchangeOutcome> exchange_on(Stream& stream, const HttpRequest& request,
                                             const HttpTarget& target, Clock::time_point deadline,
                                             std::size_t max_body) {
  const Failure fail{request.url};
  auto failed = [](HttpError error, bool nothing_received) {
    return ExchangeOutcome{.response = std::unexpected(std::move(error)),
                           .nothing_received = nothing_received,
                           .reusable = false};
  };

  // One expiry covers both writing and reading. It has to be set for each exchange, since the
  // stream may still carry the connect limit or none at all.
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto message = build_request(request, target);
  auto [write_ec, written] = co_await http::async_write(stream, message, kUseTuple);
  // A broken write counts as nothing received, which permits a repeat on another connection. A
  // timeout does not, because the deadline is shared and a repeat would have no time left.
  if (write_ec) {
    if (is_timeout(write_ec)) co_return failed(fail(HttpErrorKind::Timeout, "timed out sending"), false);
    co_return failed(fail(HttpErrorKind::Io, "sending: " + write_ec.message()), true);
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body over the limit ends the read with body_limit. The unread rest would still be on the
  // connection, so it is not reusable.
  parser.body_limit(max_body);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kUseTuple);
  if (read_ec) {
    if (is_timeout(read_ec)) co_return failed(fail(HttpErrorKind::Timeout, "timed out reading"), false);
    if (read_ec == http::error::body_limit) {
      co_return failed(fail(HttpErrorKind::BodyTooLarge, "reading: " + read_ec.message()), false);
    }
    // got_some turns true with the first byte of the answer. From then on the server has evidently
    // begun to reply, and the request must not be repeated silently.
    co_return failed(fail(HttpErrorKind::Io, "reading: " + read_ec.message()), !parser.got_some());
  }

  auto& answer = parser.get();
  HttpResponse response;
  response.status = answer.result_int();
  // Fields are copied one by one, so repeated headers remain separate entries.
  for (const auto& field : answer) {
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  response.body = std::move(answer.body());
  // Bytes after the answer belong to no request of ours.
  const bool reusable = parser.is_done() && answer.keep_alive() && buffer.size() == 0;
  // Reuse needs a complete answer, keep-alive semantics and an empty buffer. Leftover bytes would
  // be lost with the local buffer or be mistaken for the next answer.
  co_return ExchangeOutcome{.response = std::move(response), .nothing_received = false, .reusable = reusable};
}

}  // namespace

HttpConnection::HttpConnection(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
HttpConnection::~HttpConnection() = default;

asio::awaitable<std::expected<std::unique_ptr<HttpConnection>, HttpError>> HttpConnection::open(
    const HttpClient::Settings& settings, const HttpTarget& target, Clock::time_point deadline,
    const std::string& url) {
  const Failure fail{url};
  Endpoints endpoints;
  // A pin replaces the lookup and also supplies the port. target.host is left alone, so the TLS
  // name check below still uses the requested name.
  if (auto pin = settings.pinned.find(target.host); pin != settings.pinned.end()) {
    endpoints.push_back(pin->second);
  } else {
    auto resolved = co_await resolve(target.host, target.port, deadline, fail);
    if (!resolved) co_return std::unexpected(resolved.error());
    endpoints = std::move(*resolved);
  }

  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream tcp_stream(executor);
  // The earlier limit wins: with a connect timeout of 10 s and 4 s left until the deadline,
  // connecting gets 4 s. The lookup above is bounded by the deadline alone and does not use up the
  // connect timeout.
  tcp_stream.expires_at(std::min(deadline, Clock::now() + settings.options.connect_timeout));
  // Tries the endpoints in order until one accepts, all within the single expiry set above.
  auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kUseTuple);
  if (connect_ec) {
    const std::string where = target.host + ":" + std::to_string(target.port);
    if (is_timeout(connect_ec)) {
      co_return std::unexpected(fail(HttpErrorKind::Timeout, "timed out connecting to " + where));
    }
    co_return std::unexpected(
        fail(HttpErrorKind::Connect, "connecting to " + where + ": " + connect_ec.message()));
  }

  if (!target.https) {
    co_return std::make_unique<HttpConnection>(
        std::make_unique<Stream>(Stream{.stream = std::move(tcp_stream), .tls = std::nullopt}));
  }

  // The TLS stream is built in place inside the variant and takes over the connected socket.
  auto stream = std::make_unique<Stream>(Stream{
      .stream = std::variant<PlainStream, TlsStream>(std::in_place_type<TlsStream>, std::move(tcp_stream),
                                                     settings.tls.asio_context()),
      .tls = settings.tls,
  });
  TlsStream& tls_stream = std::get<TlsStream>(stream->stream);
  // Must come before the handshake: SNI is sent in its first message, and the certificate is
  // matched against the name during it. A host that OpenSSL refuses ends the attempt here, so no
  // handshake runs without a name to check.
  if (!tls::prepare_client_session(tls_stream.native_handle(), target.host)) {
    co_return std::unexpected(fail(HttpErrorKind::Tls, "cannot verify host " + target.host));
  }
  // Lifts the shorter connect limit; the handshake may use all the time left until the request's
  // deadline.
  beast::get_lowest_layer(tls_stream).expires_at(deadline);
  auto [handshake_ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (handshake_ec) {
    if (is_timeout(handshake_ec)) {
      co_return std::unexpected(fail(HttpErrorKind::Timeout, "timed out in the tls handshake"));
    }
    // The session is still alive here, so the verification result can be read from it and added to
    // the text. That text later reaches the DoH check through HttpError::display.
    co_return std::unexpected(fail(
        HttpErrorKind::Tls,
        "tls handshake with " + target.host + ":" + std::to_string(target.port) +
            " failed: " + tls::describe_tls_failure(handshake_ec.message(), tls_stream.native_handle())));
  }
  co_return std::make_unique<HttpConnection>(std::move(stream));
}

asio::awaitable<ExchangeOutcome> HttpConnection::exchange(const HttpRequest& request,
                                                          const HttpTarget& target,
                                                          Clock::time_point deadline, std::size_t max_body) {
  if (auto* tls = std::get_if<TlsStream>(&stream_->stream)) {
    co_return co_await exchange_on(*tls, request, target, deadline, max_body);
  }
  co_return co_await exchange_on(std::get<PlainStream>(stream_->stream), request, target, deadline, max_body);
}

// Gives only a snapshot: the server can close right afterwards. The nothing_received result of an
// exchange covers that case.
bool HttpConnection::still_open() {
  auto* tls = std::get_if<TlsStream>(&stream_->stream);
  // Decrypted bytes waiting in the TLS layer were not asked for either.
  if (tls != nullptr && SSL_pending(tls->native_handle()) > 0) return false;
  const int fd = std::visit(
      [](auto& stream) { return beast::get_lowest_layer(stream).socket().native_handle(); }, stream_->stream);
  char byte = 0;
  // MSG_PEEK leaves any byte in place and MSG_DONTWAIT returns at once. A quiet open connection
  // therefore fails with EAGAIN, the one result that counts as open; other errors, such as a
  // reset, count as closed.
  const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // 0: the server closed it; data: a close_notify, or a stray answer.
  return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void HttpConnection::park() {
  // Removes the last exchange's deadline so that it does not stay on an idle stream. The next
  // exchange sets its own.
  std::visit([](auto& stream) { beast::get_lowest_layer(stream).expires_never(); }, stream_->stream);
}

}  // namespace quorval::transport::detail
