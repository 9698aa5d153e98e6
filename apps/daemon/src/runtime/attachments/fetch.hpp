#pragma once

// Downloading one attachment of a prompt. The URL comes from a message, so
// the fetch refuses what would let a message reach into this machine or its
// network: only http and https; the host is looked up once, every address
// it resolves to must be public (address_guard.hpp) unless the URL points at
// the configured cloud, and the connection goes to the address that was
// checked, never to a second lookup's answer. Redirects are not followed (a
// 3xx answer is an unsuccessful status), and the body is capped.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace keshd::runtime::attachments {

// The size limit of a fetched attachment, 20 MiB.
inline constexpr std::size_t kAttachmentSizeLimit = 20971520;

struct FetchPolicy {
  // The cloud's base URL: URLs of its origin may resolve to any address.
  std::optional<std::string> cloud_base_url;
  std::size_t max_bytes = kAttachmentSizeLimit;
  // One deadline over lookup, connection and the whole answer.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

enum class FetchErrorKind {
  InvalidUrl,  // not an http(s) URL with a host
  Refused,     // resolves to a loopback, private, link-local or unspecified address
  Resolve,     // the lookup failed or timed out
  Request,     // connection, TLS, time-out or a broken answer
  Status,      // an answer other than 2xx, redirects included
  TooLarge,    // the body is longer than the limit
};

struct FetchError {
  FetchErrorKind kind = FetchErrorKind::Request;
  std::string message;  // names no secret: the URL is not repeated
};

// The body of a successful GET.
boost::asio::awaitable<std::expected<std::string, FetchError>> fetch_attachment(std::string url,
                                                                                FetchPolicy policy);

}  // namespace keshd::runtime::attachments
