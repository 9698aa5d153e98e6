#pragma once

// Starting the daemon's HTTP API, in this order:
//   1. the token and port file paths: the `token_file` and `port_file` keys
//      of the `http` table, else keshd.http.token and keshd.http.port in
//      the run directory;
//   2. the root token is loaded from the token file, or a new one written
//      there (0600, atomically; see load_or_init_root_token);
//      failure: "token store: {}";
//   3. `bind` is parsed ("host:port", an IPv6 host in brackets); failure:
//      "invalid http.bind \"{}\": {}";
//   4. the listener is bound; failure: "bind {}: {}" with the address and
//      the system error (a port in use, say);
//   5. the bound port is published in the port file (a failure is only
//      logged: clients then cannot find the API);
//   6. info "http listener ready" with bind, token_path and port_path, and
//      serving starts.
// Returns once the listener is bound and serving. On error nothing serves
// and the daemon goes on without the API; the token file stays.

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <string>

#include "http/server/http_handle.hpp"
#include "http/server/settings.hpp"

namespace keshd::http::server {

std::expected<HttpHandle, std::string> spawn_http_api(const boost::asio::any_io_executor& executor,
                                                      HttpSettings settings, HttpServices services);

}  // namespace keshd::http::server
