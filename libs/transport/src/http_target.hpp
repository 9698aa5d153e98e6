#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorval::transport {

// What an HTTP request needs from its URL.
struct HttpTarget {
  bool https = false;
  std::string host;  // lower-case name or IP literal without brackets
  std::uint16_t port = 0;
  std::string target;       // path and query, at least "/"
  std::string host_header;  // host, bracketed when IPv6, with a port that is not the default
};

// Only http and https URLs with a host (a fragment is dropped); the error says what is wrong.
std::expected<HttpTarget, std::string> parse_http_target(std::string_view url);

}  // namespace quorval::transport
