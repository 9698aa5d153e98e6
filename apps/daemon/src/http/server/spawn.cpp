/*
 * Brings up the HTTP API from settings and services the daemon hands over. The token comes first,
 * then the bound listener, then the port file, and serving starts only once the router exists. The
 * router and the returned handle share one token store, so a session minted through either is
 * known to both.
 */
#include "http/server/spawn.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/routes/router.hpp"
#include "http/server/listener.hpp"
#include "http/server/run_files.hpp"
#include "http/state/http_state.hpp"
#include "http/tokens/token_store.hpp"

namespace keshd::http::server {
namespace {

// Target under which this function logs.
constexpr std::string_view kLogTarget = "keshd::http::server";

}  // namespace

std::expected<HttpHandle, std::string> spawn_http_api(const boost::asio::any_io_executor& executor,
                                                      HttpSettings settings, HttpServices services) {
  RunFiles files = resolve_run_files(settings.http, settings.layout);
  // Loading the token before binding means that a token failure returns without a socket having
  // been opened.
  auto token = load_or_init_root_token(files.token_file);
  if (!token) return std::unexpected(fmt::format("token store: {}", token.error()));

  const ListenerLimits limits{
      .body_limit = settings.http.max_body_bytes,
      .header_limit = settings.header_limit,
      .read_deadline = settings.read_deadline,
      .idle_timeout = settings.idle_timeout,
      .max_connections = settings.max_connections,
  };
  // The error text is passed on unchanged, while a token error gets its prefix here.
  auto listener = bind_listener(executor, settings.http.bind, limits);
  if (!listener) return std::unexpected(std::move(listener.error()));

  // The port is read from the bound listener, not from the settings, so clients find the one
  // actually in use.
  write_port_file(files.port_file, local_port(**listener));
  log::info(kLogTarget, "http listener ready",
            {{"bind", local_address(**listener)},
             {"token_path", text::path_text(files.token_file)},
             {"port_path", text::path_text(files.port_file)}});
  tokens::TokenStore token_store(std::move(*token));
  auto router = routes::build(state::HttpState{
      .config = std::make_shared<const ::keshd::config::HttpConfig>(settings.http),
      .token_store = token_store,
      .daemon_metadata = std::make_shared<const state::DaemonMetadata>(std::move(services.metadata)),
      .register_workspace = std::move(services.register_workspace),
      .config_path = std::move(services.config_path),
      .config_reload = std::move(services.config_reload),
      .onboarding = std::move(services.onboarding),
      .local_rpc = std::move(services.local_rpc),
      .local_live_ingest = std::move(services.local_live_ingest),
  });
  // The lambda captures the router by value and so keeps it usable after this function returns.
  start_serving(*listener, [router](Request request) { return router->serve(std::move(request)); });
  HttpHandle handle(std::move(*listener), std::move(files), settings.shutdown_grace);
  handle.keep_token_store(std::move(token_store));
  return handle;
}

}  // namespace keshd::http::server
