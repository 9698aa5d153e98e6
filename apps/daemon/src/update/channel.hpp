#pragma once

// The release channel a standalone keshd updates from: its base address, the
// manifest's address under it, and the rule that update downloads travel
// over https (plain http only to this machine).

#include <chrono>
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

// Passes https URLs, and plain http only to 127.0.0.1, localhost or ::1.
// Fails with "refusing to fetch <url>: keshd updates are only fetched over
// https".
std::expected<void, UpdateError> ensure_transport(std::string_view url);

// A client whose every request must finish within `timeout`, body included.
std::expected<quorval::transport::HttpClient, UpdateError> http_client(std::chrono::seconds timeout);

// A GET of `url` carrying the User-Agent "keshd/<version>".
quorval::transport::HttpRequest get_request(std::string url);

}  // namespace keshd::update
