/*
 * Checks an HTTP request, sends it on an idle or a new connection, and returns the response or a
 * classified error. HttpClient holds only a shared pointer to its settings, so copies share
 * options, TLS configuration and pins. run_request validates before any network use, tries the
 * pool through send_on_idle, and opens a fresh connection when that gives no answer. One deadline,
 * taken at the start, covers all of these steps. A connection goes back to the pool only after a
 * response that left it reusable.
 */
#include "quorval/transport/http_client.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "client_settings.hpp"
#include "http_connection.hpp"
#include "http_target.hpp"
#include "idle_pool.hpp"

namespace quorval::transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Clock;
using detail::HttpConnection;
using detail::IdlePool;

// Folds ASCII letters only, independent of the locale. Texts of different length are unequal.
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

// RFC 9110 token characters, for the method and header names.
bool is_token(std::string_view text) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  // An empty text is refused explicitly, since all_of is true for an empty range.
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
    // The length 3 is needed: without it the view would end at the NUL and the search would miss
    // that character.
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "line break or NUL in the value of header " + header.name;
    }
  }
  return std::nullopt;
}

// RFC 9110 section 9.2.2: sending one of these twice does what sending it once does.
bool is_idempotent(std::string_view method) {
  static constexpr std::array<std::string_view, 6> kIdempotent = {"GET",    "HEAD",    "PUT",
                                                                  "DELETE", "OPTIONS", "TRACE"};
  // The comparison is case-sensitive, as HTTP methods are, so "get" does not count. POST and PATCH
  // are absent because a repeat could carry out their action twice.
  return std::ranges::find(kIdempotent, method) != kIdempotent.end();
}

// A request on a pooled connection: tries the idle connections of its
// host until one is still open, then sends on it. Nothing when none was
// usable, or when the request met a connection the server had just closed
// and may be sent again on a fresh one.
asio::awaitable<std::optional<std::expected<HttpResponse, HttpError>>> send_on_idle(
    IdlePool& pool, const detail::PoolKey& key, const std::shared_ptr<const HttpClient::Settings>& settings,
    const HttpRequest& request, const HttpTarget& target, Clock::time_point deadline) {
  const HttpClientOptions& options = settings->options;
  for (;;) {
    // take hands over ownership, so a connection that is not put back is closed when the pointer
    // goes out of scope. The loop ends at the latest when the pool has none left for this key.
    std::unique_ptr<HttpConnection> connection = pool.take(key, Clock::now());
    if (!connection) co_return std::nullopt;
    if (!connection->still_open()) continue;
    auto outcome = co_await connection->exchange(request, target, deadline, options.max_body_bytes);
    if (outcome.response) {
      if (outcome.reusable) {
        pool.put(key, settings, std::move(connection), Clock::now(), options.max_idle_per_host,
                 options.idle_timeout);
      }
      co_return std::move(outcome.response);
    }
    // The server may close an idle connection just after still_open looked at it. An empty result
    // sends the caller to a fresh connection, with the same deadline. For a POST the error is
    // returned instead, because the server may have acted on the request before the connection
    // broke.
    if (outcome.nothing_received && is_idempotent(request.method)) co_return std::nullopt;
    co_return std::move(outcome.response);
  }
}

asio::awaitable<std::expected<HttpResponse, HttpError>> run_request(
    std::shared_ptr<const HttpClient::Settings> settings, HttpRequest request) {
  const HttpClientOptions& options = settings->options;
  // An absolute time, so that a retry after a stale connection does not get a new allowance. With
  // a 30 s timeout and 5 s spent on the idle connection, the fresh one has 25 s left.
  const auto deadline = Clock::now() + options.timeout;
  auto fail = [&](HttpErrorKind kind, std::string detail) {
    return std::unexpected(HttpError{.kind = kind, .url = request.url, .detail = std::move(detail)});
  };

  auto target = parse_http_target(request.url);
  if (!target) co_return fail(HttpErrorKind::InvalidUrl, target.error());
  if (auto problem = find_injection(request)) co_return fail(HttpErrorKind::InvalidRequest, *problem);
  if (options.https_only && !target->https)
    co_return fail(HttpErrorKind::SchemeRefused, "only https is allowed");

  // Stays null when max_idle_per_host is 0; connections are then neither taken from a pool nor
  // kept.
  IdlePool* pool = nullptr;
  // The settings pointer is part of the key, which keeps clients with different TLS roots or pins
  // apart, while copies of one client share connections.
  const detail::PoolKey key{
      .client = settings.get(), .https = target->https, .host = target->host, .port = target->port};
  if (options.max_idle_per_host > 0) {
    auto executor = co_await asio::this_coro::executor;
    // use_service creates the pool on first use and returns the same one for every later request
    // on this execution context.
    pool = &asio::use_service<IdlePool>(asio::query(executor, asio::execution::context));
    // Not in the if's condition: GCC 12 mishandles a co_await there.
    auto answer = co_await send_on_idle(*pool, key, settings, request, *target, deadline);
    if (answer) co_return std::move(*answer);
  }

  auto connection = co_await HttpConnection::open(*settings, *target, deadline, request.url);
  if (!connection) co_return std::unexpected(connection.error());
  // A failure on a fresh connection is final, whatever the method.
  auto outcome = co_await (*connection)->exchange(request, *target, deadline, options.max_body_bytes);
  if (pool != nullptr && outcome.response && outcome.reusable) {
    pool->put(key, settings, std::move(*connection), Clock::now(), options.max_idle_per_host,
              options.idle_timeout);
  }
  co_return std::move(outcome.response);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    // When a header occurs more than once, only the first value is returned; the others can be
    // read from `headers`.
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
      // The DoH fallback searches this text for words such as "tls" together with "fail". For a
      // failed handshake "fail" is already in this phrase and "tls" comes from the detail, so
      // rewording either can change when the fallback runs.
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
  // The default configuration is fetched only when the options bring none.
  auto settings = std::make_shared<Settings>(Settings{
      .options = options,
      .tls = options.tls ? *options.tls : tls::default_tls_config().config,
      .pinned = {},
  });
  for (const auto& [host, pin] : options.pinned) {
    error_code ec;
    auto address = asio::ip::make_address(pin.address, ec);
    // One unreadable pin fails the whole creation. The error's url field then holds the pinned
    // host, as there is no URL yet.
    if (ec) {
      return std::unexpected(
          HttpError{.kind = HttpErrorKind::InvalidUrl,
                    .url = host,
                    .detail = "pinned address \"" + pin.address + "\" is not an IP address"});
    }
    // Pins are looked up by lower-case host. If two names differ only in case, emplace keeps the
    // first.
    settings->pinned.emplace(ascii_lower(host), tcp::endpoint(address, pin.port));
  }
  return HttpClient(std::move(settings));
}

boost::asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  // The coroutine gets its own copy of the settings pointer, so the client may be destroyed while
  // the request runs.
  return run_request(settings_, std::move(request));
}

const HttpClientOptions& HttpClient::options() const {
  // The reference stays valid as long as some copy of the client or a running request holds the
  // settings.
  return settings_->options;
}

}  // namespace quorval::transport
