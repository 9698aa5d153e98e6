#include "http/config/reload.hpp"

#include "http/auth/auth.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::http::config {

using errors::ErrorCode;
using errors::HttpError;

boost::asio::awaitable<Response> reload_config(Request request, state::HttpState state) {
  auto caller = auth::authenticate(request, state);
  if (!caller) co_return errors::into_response(caller.error());
  if (auto allowed = auth::require_scope(*caller, auth::kAdmin); !allowed)
    co_return errors::into_response(allowed.error());
  if (!state.config_reload)
    co_return errors::into_response(
        HttpError::make(ErrorCode::runtime_unavailable, "no daemon actor loop behind this HTTP server"));
  state::ConfigReloadRequest reload;
  if (auto sent = co_await state.config_reload->send(std::move(reload)); !sent)
    co_return errors::into_response(HttpError::make(ErrorCode::internal, "daemon loop is gone"));
  co_return Response::json(200, R"({"reloaded":true})");
}

}  // namespace keshd::http::config

#pragma GCC diagnostic pop
