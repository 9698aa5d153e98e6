#pragma once

// The route table of the HTTP API: each path with the handler of each
// method it serves, bound to the shared state (every handler gets its own
// copy). Paths match exactly and case-sensitively, without trailing-slash
// folding. An unknown path answers 404 with an empty body; a known path with
// a method it does not serve 405 with an empty body and an Allow header
// listing its methods (HEAD after GET). A GET route also answers HEAD,
// without the body.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/errors/message.hpp"
#include "http/state/http_state.hpp"

namespace keshd::http::routes {

using Handler = std::function<boost::asio::awaitable<Response>(Request, state::HttpState)>;

class Router {
 public:
  explicit Router(state::HttpState state);

  void add(std::string method, std::string path, Handler handler);
  boost::asio::awaitable<Response> serve(Request request) const;

 private:
  struct Route {
    std::string path;
    std::vector<std::pair<std::string, Handler>> methods;
  };
  state::HttpState state_;
  std::vector<Route> routes_;
};

// The table of the routes this daemon serves:
//   POST /v1/auth/exchange, GET /v1/setup/status, POST /v1/setup/claim,
//   POST /v1/config/reload, POST /v1/session-live/ingest, POST /v1/rpc,
//   POST /v1/workspaces.
std::shared_ptr<const Router> build(state::HttpState state);

}  // namespace keshd::http::routes
