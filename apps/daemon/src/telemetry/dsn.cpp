/*
 * Splits a DSN into its parts and builds the envelope address and authentication header from them.
 * Parsing either fills every required part or returns nothing, and the two builders rely on that
 * without checking again.
 */
#include "telemetry/dsn.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace keshd::telemetry {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<Dsn> parse_dsn(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view url = *parsed;
  Dsn dsn;
  dsn.text = std::string(text);
  dsn.scheme = std::string(url.scheme());
  if (dsn.scheme != "https" && dsn.scheme != "http") return std::nullopt;
  // The user part carries the public key, so a URL without one is refused.
  if (!url.has_userinfo() || url.encoded_user().empty() || !url.has_authority()) return std::nullopt;
  dsn.public_key = std::string(url.encoded_user());
  dsn.host = std::string(url.encoded_host());  // IPv6 literals keep their brackets
  if (url.has_port()) {
    // A colon without a number is refused, as is port 0. port_number also gives 0 for a number
    // beyond 16 bits, such as 70000.
    if (url.port().empty() || url.port_number() == 0) return std::nullopt;
    dsn.port = url.port_number();
  }
  if (dsn.host.empty() || url.has_query() || url.has_fragment()) return std::nullopt;

  // "/a/b/42/" loses its trailing slash and splits at the last one into path "/a/b" and project
  // "42"; "/42" gives an empty path. A path of slashes alone has nothing left to split.
  std::string_view path = url.encoded_path();
  while (path.ends_with('/'))
    path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  dsn.project_id = std::string(path.substr(slash + 1));
  dsn.path = std::string(path.substr(0, slash));
  if (!is_digits(dsn.project_id)) return std::nullopt;
  return dsn;
}

std::string envelope_url(const Dsn& dsn) {
  std::string url = dsn.scheme + "://" + dsn.host;
  if (dsn.port) url += ":" + std::to_string(*dsn.port);
  return url + dsn.path + "/api/" + dsn.project_id + "/envelope/";
}

std::string auth_header(const Dsn& dsn, std::string_view client) {
  return "Sentry sentry_version=7, sentry_key=" + dsn.public_key + ", sentry_client=" + std::string(client);
}

}  // namespace keshd::telemetry
