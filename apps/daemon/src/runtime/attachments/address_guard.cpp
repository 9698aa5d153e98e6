/*
 * Decides two separate things about a fetch: what kind of non-public address an IP literal is, and
 * which scheme, host and port a URL leads to. refused_address_kind() tests the raw bytes of an
 * address against fixed ranges, sending IPv4 carried inside IPv6 through the IPv4 rules.
 * fetch_target() reduces the URL and the cloud's base URL to origins in one normal form and
 * compares them. It resolves no names and judges no addresses, so a caller has to combine both
 * answers.
 */
#include "runtime/attachments/address_guard.hpp"
#include "core/text.hpp"

#include <array>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace keshd::runtime::attachments {
namespace {

namespace ip = boost::asio::ip;

std::optional<std::string_view> refused_v4(const ip::address_v4::bytes_type& b) {
  if (b[0] == 0) return "unspecified";  // 0.0.0.0/8 reaches this host
  if (b[0] == 127) return "loopback";
  if (b[0] == 10) return "private";
  // The mask keeps the upper four bits, giving 172.16 to 172.31: 31 & 0xF0 is 16, but 32 & 0xF0 is
  // 32.
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return "private";
  if (b[0] == 192 && b[1] == 168) return "private";
  // Covers 100.64 to 100.127: 127 & 0xC0 is 64, while 128 & 0xC0 is 128.
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return "private";  // shared address space (carrier NAT)
  if (b[0] == 169 && b[1] == 254) return "link-local";
  return std::nullopt;
}

std::optional<std::string_view> refused_v6(const ip::address_v6::bytes_type& b) {
  bool zero_prefix = true;  // the first 80 bits
  for (int i = 0; i < 10; ++i)
    zero_prefix = zero_prefix && b[i] == 0;
  if (zero_prefix) {
    const bool mapped = b[10] == 0xFF && b[11] == 0xFF;
    const bool compatible = b[10] == 0 && b[11] == 0;
    if (mapped || compatible) {
      const ip::address_v4::bytes_type v4{b[12], b[13], b[14], b[15]};
      if (compatible && v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] <= 1) {
        return v4[3] == 0 ? "unspecified" : "loopback";
      }
      return refused_v4(v4);
    }
  }
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return "link-local";  // fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return "private";     // fec0::/10, site-local
  // Masking the lowest bit lets one test match both 0xFC and 0xFD as first byte.
  if ((b[0] & 0xFE) == 0xFC) return "private";                     // fc00::/7, unique local
  return std::nullopt;
}

struct Origin {
  bool https = false;
  std::string host;
  std::uint16_t port = 0;
};

// The same reading of a URL as the HTTP client's, so the checked host is
// the one it connects to.
std::expected<Origin, std::string> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("not an absolute URL");
  // The view points into the caller's text, so everything kept in the origin is copied out of it.
  const boost::urls::url_view& view = *parsed;

  Origin origin;
  // The default port is filled in here, so a URL that spells it out and one that leaves it off
  // give equal origins.
  const std::string scheme = text::ascii_lower(view.scheme());
  if (scheme == "https") {
    origin.https = true;
    origin.port = 443;
  } else if (scheme == "http") {
    origin.port = 80;
  } else {
    return std::unexpected("scheme \"" + std::string(view.scheme()) + "\" is not http or https");
  }

  switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
      origin.host = view.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      // Printing the parsed address gives different spellings one form: 0:0:0:0:0:0:0:1 becomes
      // ::1.
      origin.host = view.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      origin.host = text::ascii_lower(view.host_name());
      break;
    default:
      return std::unexpected("unsupported host");
  }
  if (origin.host.empty()) return std::unexpected("missing host");

  if (view.has_port() && !view.port().empty()) {
    const std::string_view port = view.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Refuses overflow, trailing characters, zero and values above 65535, so the cast below cannot
    // lose bits.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::unexpected("invalid port");
    }
    origin.port = static_cast<std::uint16_t>(value);
  }
  return origin;
}

}  // namespace

std::optional<std::string_view> refused_address_kind(std::string_view ip_literal) {
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(ip_literal), ec);
  // No answer here can also mean the text was not an address, so a host name must be resolved
  // before it is judged.
  if (ec) return std::nullopt;
  if (address.is_v4()) return refused_v4(address.to_v4().to_bytes());
  return refused_v6(address.to_v6().to_bytes());
}

std::expected<FetchTarget, std::string> fetch_target(std::string_view url,
                                                     const std::optional<std::string>& cloud_base_url) {
  auto origin = origin_of(url);
  if (!origin) return std::unexpected(origin.error());
  FetchTarget target{.https = origin->https, .host = origin->host, .port = origin->port};
  if (cloud_base_url && !cloud_base_url->empty()) {
    // A cloud URL that cannot be read leaves is_cloud false; it does not make the fetch target
    // itself an error.
    if (auto cloud = origin_of(*cloud_base_url)) {
      target.is_cloud =
          cloud->https == origin->https && cloud->host == origin->host && cloud->port == origin->port;
    }
  }
  return target;
}

}  // namespace keshd::runtime::attachments
