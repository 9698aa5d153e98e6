#include "http_target.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "quorval/transport/mqtt_broker.hpp"

namespace quorval::transport {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::expected<HttpTarget, std::string> parse_http_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("not an absolute URL: " + parsed.error().message());
  const boost::urls::url_view& view = *parsed;

  HttpTarget target;
  const std::string scheme = ascii_lower(view.scheme());
  if (scheme == "https") {
    target.https = true;
    target.port = 443;
  } else if (scheme == "http") {
    target.port = 80;
  } else {
    return std::unexpected("unsupported scheme \"" + std::string(view.scheme()) + "\"");
  }

  switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
      target.host = view.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      target.host = view.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      target.host = ascii_lower(view.host_name());
      break;
    default:
      return std::unexpected("unsupported host \"" + std::string(view.encoded_host()) + "\"");
  }
  if (target.host.empty()) return std::unexpected("missing host");

  const bool default_port = !view.has_port() || view.port().empty();
  if (!default_port && !parse_port(view.port(), target.port)) {
    return std::unexpected("invalid port \"" + std::string(view.port()) + "\"");
  }

  target.target = view.encoded_path().empty() ? "/" : std::string(view.encoded_path());
  if (view.has_query()) target.target += "?" + std::string(view.encoded_query());

  target.host_header =
      view.host_type() == boost::urls::host_type::ipv6 ? "[" + target.host + "]" : target.host;
  if (!default_port) target.host_header += ":" + std::to_string(target.port);
  return target;
}

}  // namespace quorval::transport
