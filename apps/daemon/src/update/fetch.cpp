/*
 * Turns an HTTP answer of 400 or above into an update error; lower codes, redirects included, give
 * none.
 */
#include "update/fetch.hpp"

#include <boost/beast/http/status.hpp>
#include <string>

namespace keshd::update {

std::optional<UpdateError> status_error(const quorval::transport::HttpResponse& response) {
  if (response.status < 400) return std::nullopt;
  std::string text = "the server answered " + std::to_string(response.status);
  const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(response.status));
  // A code Beast does not know is reported by its number alone.
  if (!reason.empty() && reason != "<unknown-status>") text += " " + std::string(reason);
  return UpdateError::of(std::move(text));
}

}  // namespace keshd::update
