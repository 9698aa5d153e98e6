/*
 * Copies a parsed Beast request into the handlers' own type, so the result holds no views into the
 * wire message.
 */
#include "http/server/wire_request.hpp"

#include <string>
#include <string_view>

namespace keshd::http::server {

Request to_request(const boost::beast::http::request<boost::beast::http::string_body>& wire) {
  Request request;
  request.method = std::string(wire.method_string());
  const std::string_view target = wire.target();
  const auto question = target.find('?');
  // "/a?b=1?c" gives path "/a" and query "b=1?c"; without a "?" the whole target is the path.
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  for (const auto& field : wire)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.body = wire.body();
  return request;
}

}  // namespace keshd::http::server
