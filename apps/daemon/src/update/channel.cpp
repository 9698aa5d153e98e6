/*
 * Locates the release channel, builds the manifest address and the requests, and rules on which
 * URLs an update may come from. parse_origin() is the base of those rules: ensure_transport() and
 * same_origin() compare the scheme, host and port it read through Boost.URL, not the raw text.
 * origin() only cuts the text and must not stand in for these checks.
 */
#include "update/channel.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <cstdlib>

#include "core/text.hpp"
#include "quorval/types/version.hpp"

// The release channel built into this program; none unless the build names one.
#ifndef KESHD_RELEASE_CHANNEL
#define KESHD_RELEASE_CHANNEL ""
#endif

namespace keshd::update {
namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/'))
    text.remove_suffix(1);
  return text;
}

// The host as the HTTP client connects to it: an IP literal as its address,
// a name decoded.
std::string host_of(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_string();
    case boost::urls::host_type::ipv6:
      // The address comes without brackets and in its short form, so "[0:0:0:0:0:0:0:1]" becomes
      // "::1", the spelling ensure_transport() compares with.
      return url.host_ipv6_address().to_string();
    case boost::urls::host_type::name:
      return url.host_name();
    // A URL without a host, or with an IP literal of a future version, ends here; parse_origin()
    // turns the empty text into a refusal.
    default:
      return {};
  }
}

UpdateError https_refusal(std::string_view url) {
  return UpdateError::of("refusing to fetch " + std::string(url) +
                         ": keshd updates are only fetched over https");
}

}  // namespace

std::expected<UrlOrigin, UpdateError> parse_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(https_refusal(url));
  // A user part hides the real host from a reader ("http://localhost:1@evil");
  // the URL is not echoed, since the part may hold a password.
  if (parsed->has_userinfo()) {
    return std::unexpected(
        UpdateError::of("refusing to fetch a keshd update from a URL with a user name or password"));
  }
  UrlOrigin origin{.scheme = std::string(parsed->scheme()), .host = host_of(*parsed), .port = 0};
  if (origin.host.empty()) return std::unexpected(https_refusal(url));
  if (parsed->has_port() && !parsed->port().empty()) {
    // Read here: Boost.URL's port_number() wraps a port beyond 65535.
    const std::string_view port = parsed->port();
    // Parsing into 16 bits makes "70000" fail as out of range instead of wrapping to 4464; the end
    // check refuses anything left over after the digits.
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), origin.port);
    if (error != std::errc() || end != port.data() + port.size() || origin.port == 0)
      return std::unexpected(https_refusal(url));
  } else if (origin.scheme == "https") {
    origin.port = 443;
  } else {
    origin.port = 80;
  }
  return origin;
}

std::string_view running_version() {
  return quorval::types::kVersion;
}

std::optional<std::string> channel_base() {
  if (const char* value = std::getenv("KESHD_UPDATE_BASE_URL")) {
    const std::string_view base = without_trailing_slashes(text::trim(value));
    // A variable holding only blanks or slashes counts as unset and falls through to the built-in
    // channel.
    if (!base.empty()) return std::string(base);
  }
  const std::string_view built_in = without_trailing_slashes(KESHD_RELEASE_CHANNEL);
  if (built_in.empty()) return std::nullopt;
  return std::string(built_in);
}

std::string manifest_url(std::string_view base) {
  return std::string(without_trailing_slashes(base)) + "/keshd/latest.json";
}

std::optional<std::string_view> origin(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t authority_start = scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#", authority_start);
  const std::size_t end = authority_end == std::string_view::npos ? url.size() : authority_end;
  if (end <= authority_start) return std::nullopt;
  return url.substr(0, end);
}

std::expected<void, UpdateError> ensure_transport(std::string_view url) {
  auto parsed = parse_origin(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->scheme == "https") return {};
  // The whole parsed host is compared, so "localhost.example" does not pass for this machine.
  if (parsed->scheme == "http" &&
      (parsed->host == "127.0.0.1" || parsed->host == "localhost" || parsed->host == "::1")) {
    return {};
  }
  return std::unexpected(https_refusal(url));
}

bool same_origin(const UrlOrigin& a, const UrlOrigin& b) {
  return text::ascii_lower(a.scheme) == text::ascii_lower(b.scheme) &&
         text::ascii_lower(a.host) == text::ascii_lower(b.host) && a.port == b.port;
}

std::expected<quorval::transport::HttpClient, UpdateError> http_client(std::chrono::seconds timeout) {
  quorval::transport::HttpClientOptions options;
  options.timeout = timeout;
  auto client = quorval::transport::HttpClient::create(std::move(options));
  if (!client) {
    return std::unexpected(UpdateError::of(client.error().display()).context("build the update HTTP client"));
  }
  return std::move(*client);
}

quorval::transport::HttpRequest get_request(std::string url) {
  return quorval::transport::HttpRequest{
      .method = "GET",
      .url = std::move(url),
      .headers = {{"User-Agent", "keshd/" + std::string(running_version())}},
  };
}

}  // namespace keshd::update
