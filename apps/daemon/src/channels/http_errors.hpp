#pragma once

// Small helpers the gateways share for their outside HTTP calls.

#include <string>
#include <string_view>

#include "quorval/transport/http_client.hpp"

namespace keshd::channels {

// How a failed request failed, as the QR logins log it: "timeout",
// "connect" (no connection: lookup, connect or TLS), "decode" (an answer
// that could not be read) or "transport".
std::string_view qr_transport_class(const quorval::transport::HttpError& error);

// Whether the request got an answer whose body could not be read (the
// "decode" class above), as opposed to a request that failed.
bool is_read_failure(const quorval::transport::HttpError& error);

// `text` with every occurrence of `secret` replaced by "***"; unchanged when
// the secret is empty. For error texts that carry a URL with a key in it.
std::string mask_secret(std::string text, std::string_view secret);

// The URL without its trailing slashes.
std::string_view without_trailing_slashes(std::string_view url);

// Every byte but ASCII letters, digits, '-', '.', '_' and '~' as %XX.
std::string percent_encode(std::string_view value);

}  // namespace keshd::channels
