// Raw bytes as a program on this machine sends them to the daemon's HTTP
// API, through everything that runs before the caller is known: Beast's
// request parser with the listener's limits, one request after another as
// on a kept-alive connection; the request as the handlers see it; the route
// table; and the bearer checks that open every route. The state has no
// queue into the main loop, so a request that passes them ends at "not
// available". The root token is fixed, so that seeds reach the root routes'
// body reading too.

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "checks.hpp"
#include "http/auth/auth.hpp"
#include "http/routes/router.hpp"
#include "http/server/settings.hpp"
#include "http/server/wire_request.hpp"
#include "http/state/http_state.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace http = keshd::http;
using quorval_fuzz::check;

constexpr std::string_view kRootToken = "fuzz-root-token";
constexpr std::string_view kPaths[] = {"/v1/auth/exchange", "/v1/setup/status", "/v1/setup/claim",
                                       "/v1/config/reload", "/v1/session-live/ingest", "/v1/rpc",
                                       "/v1/workspaces"};

using Parser = bhttp::request_parser<bhttp::string_body>;

// Feeds the parser from the front of `bytes` until `done` holds; false when
// the bytes end first (the client closed mid-request) or break the grammar
// or a limit (the listener then closes the connection, or answers 413 and
// closes it).
template <class Done>
bool feed(Parser& parser, std::string_view& bytes, Done done) {
  while (!done()) {
    boost::system::error_code error;
    const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), error);
    bytes.remove_prefix(used);
    // Nothing taken: the parser waits for bytes that this input does not have.
    if (error || used == 0) return false;
  }
  return true;
}

// The next request on the connection, read as the listener reads it: the
// head under the header limit, then the body under the body limit unless
// the head already declares more.
std::optional<http::Request> next_request(std::string_view& bytes, const keshd::http::server::HttpSettings& settings,
                                          bool& keep_alive) {
  Parser parser;
  parser.header_limit(settings.header_limit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (!feed(parser, bytes, [&] { return parser.is_header_done(); })) return std::nullopt;
  const auto declared = parser.content_length();
  if (declared && *declared > settings.http.max_body_bytes) return std::nullopt;
  parser.body_limit(settings.http.max_body_bytes);
  if (!feed(parser, bytes, [&] { return parser.is_done(); })) return std::nullopt;
  keep_alive = parser.get().keep_alive();
  return keshd::http::server::to_request(parser.get());
}

http::Response serve(const keshd::http::routes::Router& router, http::Request request) {
  asio::io_context context;
  std::optional<http::Response> answer;
  asio::co_spawn(context, router.serve(std::move(request)), [&](std::exception_ptr failure, http::Response response) {
    check(!failure, "a route threw");
    answer = std::move(response);
  });
  context.run();
  check(answer.has_value(), "a route did not answer");
  return std::move(*answer);
}

bool known_path(std::string_view path) {
  for (const std::string_view known : kPaths)
    if (path == known) return true;
  return false;
}

void check_bearer(const http::Request& request, const keshd::http::state::HttpState& state) {
  const auto bearer = keshd::http::auth::extract_bearer(request);
  const bool root = keshd::http::auth::authenticate_root(request, state).has_value();
  check(root == (bearer && *bearer == kRootToken), "the root check disagrees with the bearer");
  // No session token was ever minted into this store.
  check(!keshd::http::auth::authenticate(request, state), "a session token nobody minted passed");
  if (!bearer || !request.header("authorization")) return;
  for (const char c : *bearer) {
    const auto byte = static_cast<unsigned char>(c);
    check(byte == '\t' || (byte >= 32 && byte <= 126), "a header bearer with a byte outside printable ASCII");
  }
  check(bearer->empty() || (bearer->front() != ' ' && bearer->front() != '\t' && bearer->back() != ' ' &&
                            bearer->back() != '\t'),
        "a header bearer with white space around it");
}

void check_answer(const http::Request& request, const http::Response& response) {
  check(response.status >= 100 && response.status <= 599, "a status outside 100..599");
  if (!known_path(request.path)) check(response.status == 404 && response.body.empty(), "an unknown path not 404");
  if (response.status == 401) check(response.header("www-authenticate").has_value(), "a 401 without a challenge");
  if (response.status == 405) check(response.header("allow").has_value(), "a 405 without Allow");
  if (request.method == "HEAD") check(response.body.empty(), "a HEAD answer with a body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The daemon's own limits; the home is never touched.
  const keshd::http::server::HttpSettings settings{.layout = keshd::Layout("/nonexistent")};
  const keshd::http::state::HttpState state{
      .config = std::make_shared<const keshd::config::HttpConfig>(settings.http),
      .token_store = keshd::http::tokens::TokenStore(std::string(kRootToken)),
  };
  const auto router = keshd::http::routes::build(state);

  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool keep_alive = true;
  while (keep_alive && !bytes.empty()) {
    auto request = next_request(bytes, settings, keep_alive);
    if (!request) break;
    check_bearer(*request, state);
    const http::Response response = serve(*router, *request);
    check_answer(*request, response);
  }
  return 0;
}
