/*
 * Holds the API's route table and passes each request to the handler found by exact path, then by
 * method. The table is filled once in build() and handed out as const, so serving only reads it.
 */
#include "http/routes/router.hpp"

#include <algorithm>

#include "http/auth/auth.hpp"
#include "http/config/reload.hpp"
#include "http/live_ingest/ingest.hpp"
#include "http/routes/workspaces/register_workspace.hpp"
#include "http/rpc/dispatch.hpp"
#include "http/setup/setup_routes.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::http::routes {

Router::Router(state::HttpState state) : state_(std::move(state)) {}

// Methods of one path gather in a single Route, which lets serve() tell an unknown path from an
// unserved method. A method added twice for a path keeps its first handler, as the search stops
// there.
void Router::add(std::string method, std::string path, Handler handler) {
  auto route = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.path == path; });
  if (route == routes_.end())
    route = routes_.insert(routes_.end(), Route{.path = std::move(path), .methods = {}});
  route->methods.emplace_back(std::move(method), std::move(handler));
}

// The coroutine reads the table and state_ through this, so the Router must outlive every call in
// progress.
boost::asio::awaitable<Response> Router::serve(Request request) const {
  const auto route =
      std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.path == request.path; });
  if (route == routes_.end()) co_return Response::plain(404, "");

  const bool head = request.method == "HEAD";
  // HEAD is looked up as GET, so a path with only POST answers it with 405.
  const std::string_view wanted = head ? std::string_view("GET") : std::string_view(request.method);
  const auto method = std::find_if(route->methods.begin(), route->methods.end(),
                                   [&](const auto& entry) { return entry.first == wanted; });
  if (method == route->methods.end()) {
    std::string allow;
    for (const auto& [name, handler] : route->methods) {
      if (!allow.empty()) allow += ',';
      allow += name;
      // A path serving GET and POST gives "GET,HEAD,POST".
      if (name == "GET") allow += ",HEAD";
    }
    Response refused = Response::plain(405, "");
    refused.headers.emplace_back("allow", std::move(allow));
    co_return refused;
  }
  // The request is moved away here, which is why head was worked out earlier; the handler still
  // sees the method "HEAD".
  Response response = co_await method->second(std::move(request), state_);
  if (head) response.body.clear();
  co_return response;
}

std::shared_ptr<const Router> build(state::HttpState state) {
  auto router = std::make_shared<Router>(std::move(state));
  router->add("POST", "/v1/auth/exchange", auth::exchange_handler);
  router->add("GET", "/v1/setup/status", setup::setup_status);
  router->add("POST", "/v1/setup/claim", setup::setup_claim);
  router->add("POST", "/v1/config/reload", config::reload_config);
  // The lambda supplies the default reply limit, since a function pointer carries no default
  // arguments and ingest takes three parameters.
  router->add("POST", "/v1/session-live/ingest", [](Request request, state::HttpState shared) {
    return live_ingest::ingest(std::move(request), std::move(shared));
  });
  router->add("POST", "/v1/rpc", [](Request request, state::HttpState shared) {
    return rpc::dispatch(std::move(request), std::move(shared));
  });
  router->add("POST", "/v1/workspaces", workspaces::register_workspace);
  return router;
}

}  // namespace keshd::http::routes

#pragma GCC diagnostic pop
