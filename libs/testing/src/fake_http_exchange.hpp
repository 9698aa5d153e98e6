#pragma once

// The request loop shared by the plain and TLS connections of the fake HTTP
// server; included only by fake_http_plain.cpp and fake_http_tls.cpp.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "http_script.hpp"

namespace quorval::testing::exchange {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
inline constexpr auto kIdleTimeout = 30s;
inline constexpr std::uint64_t kBodyLimit = 256ull * 1024 * 1024;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline RecordedRequest record(const Request& request) {
  RecordedRequest out;
  out.method = std::string(request.method_string());
  out.target = std::string(request.target());
  for (const auto& field : request) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = request.body();
  return out;
}

// Statuses that never carry a body, so they get no Content-Length either.
inline bool has_no_body(unsigned status) {
  return status < 200 || status == 204 || status == 304;
}

inline Response to_response(const CannedResponse& canned, const Request& request) {
  Response response;
  response.version(request.version());
  response.result(static_cast<unsigned>(canned.status));
  bool says_connection = false;
  for (const auto& [name, value] : canned.headers) {
    response.insert(name, value);
    says_connection = says_connection || beast::iequals(name, "Connection");
  }
  // The script may close the connection itself; otherwise the client decides.
  if (!says_connection) response.keep_alive(request.keep_alive());
  response.body() = canned.body;
  if (!has_no_body(response.result_int())) response.content_length(canned.body.size());
  return response;
}

// Serves requests on one connection until either side ends it.
template <class Stream>
asio::awaitable<void> serve_requests(Stream& stream, HttpScript& script) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
    auto [header_error, header_size] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (header_error) co_return;
    // Clients that ask first (curl does for larger bodies) would otherwise wait a second.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
      auto [continue_error, continue_size] = co_await http::async_write(stream, proceed, use_tuple);
      if (continue_error) co_return;
    }
    auto [body_error, body_size] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (body_error) co_return;

    const Request& request = parser.get();
    const CannedResponse canned = script.answer(record(request));
    if (canned.delay > 0ms) {
      asio::steady_timer timer(co_await asio::this_coro::executor, canned.delay);
      co_await timer.async_wait(use_tuple);
    }
    Response response = to_response(canned, request);
    beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
    auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
    if (write_error || !response.keep_alive()) co_return;
  }
}

}  // namespace quorval::testing::exchange
