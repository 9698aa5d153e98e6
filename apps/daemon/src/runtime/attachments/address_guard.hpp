#pragma once

// Where the daemon may fetch a prompt's attachment from. A reference comes
// from a chat or session message, so it may name anything, including
// services that only listen on this machine or its network. A fetch is
// allowed for http and https URLs whose host resolves only to public
// addresses, or whose origin (scheme, host and port) is the configured cloud:
// the cloud may well live on a private network.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace keshd::runtime::attachments {

// Why an address is refused: "unspecified", "loopback", "private" or
// "link-local"; none for an address that may be fetched from or for text
// that is not an IP address. IPv4 addresses inside IPv6 (mapped ::ffff:a.b.c.d
// and compatible ::a.b.c.d) are judged as the IPv4 address they carry.
std::optional<std::string_view> refused_address_kind(std::string_view ip_literal);

// What a fetch connects to, as the HTTP client reads the URL.
struct FetchTarget {
  bool https = false;
  std::string host;  // lower-case name, or IP literal without brackets
  std::uint16_t port = 0;
  bool is_cloud = false;  // same origin as the configured cloud

  bool operator==(const FetchTarget&) const = default;
};

// The URL's target: only http and https with a host, compared with the
// cloud's base URL when one is configured. The error says what is wrong.
std::expected<FetchTarget, std::string> fetch_target(std::string_view url,
                                                     const std::optional<std::string>& cloud_base_url);

}  // namespace keshd::runtime::attachments
