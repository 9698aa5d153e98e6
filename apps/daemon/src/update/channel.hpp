#pragma once

// The release channel a standalone keshd updates from: its base address, the
// manifest's address under it, and the rule that update downloads travel
// over https (plain http only to this machine).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/transport/http_client.hpp"
#include "update/error.hpp"

namespace keshd::update {

// The version this program reports; what an update replaces.
std::string_view running_version();

// KESHD_UPDATE_BASE_URL trimmed of white space and trailing "/" when that
// leaves text, else the release channel built in (a build setting, empty by
// default) without trailing "/"; nothing when neither exists.
std::optional<std::string> channel_base();

// "<base without trailing '/'>/keshd/latest.json"
std::string manifest_url(std::string_view base);

// Scheme, "://" and authority of a URL, as written; nothing without "://" or
// without an authority.
std::optional<std::string_view> origin(std::string_view url);

// Where a URL leads, as the HTTP client reads it (Boost.URL): the scheme as
// written, the host (an IP literal as its address, a name decoded) and the
// port, the scheme's default when none is written.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

// Fails with the https refusal below for a URL that does not parse or has no
// host, and with "refusing to fetch a keshd update from a URL with a user name
// or password" for one with a user part (not echoed: it may hold a password).
std::expected<UrlOrigin, UpdateError> parse_origin(std::string_view url);

// Scheme (letter case aside), host (letter case aside) and port are equal.
bool same_origin(const UrlOrigin& a, const UrlOrigin& b);

// Passes https URLs (the scheme in lower case), and plain http only to
// 127.0.0.1, localhost or ::1, judged on the parsed URL; a user part is
// refused (parse_origin). Fails with "refusing to fetch <url>: keshd updates
// are only fetched over https".
std::expected<void, UpdateError> ensure_transport(std::string_view url);

// A client whose every request must finish within `timeout`, body included.
std::expected<quorval::transport::HttpClient, UpdateError> http_client(std::chrono::seconds timeout);

// A GET of `url` carrying the User-Agent "keshd/<version>".
quorval::transport::HttpRequest get_request(std::string url);

}  // namespace keshd::update
