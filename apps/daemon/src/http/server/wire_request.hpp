#pragma once

// A Beast request as the route handlers see it: method, path and query
// split at the first "?", headers in order, body. Shared by the TCP
// listener and the runtime-context socket; only their .cpp files include it.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/errors/message.hpp"

namespace keshd::http::server {

Request to_request(const boost::beast::http::request<boost::beast::http::string_body>& wire);

}  // namespace keshd::http::server
