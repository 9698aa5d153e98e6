#pragma once

// Dotted configuration keys such as "mqtt.broker_url": parts separated by
// dots, empty parts dropped ("a..b", ".a.b" and "a.b." all mean a.b). Parts
// are literal: there is no quoting, and array elements cannot be addressed.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/edit/edit_error.hpp"

namespace keshd::config::edit {

// The non-empty parts of the key, possibly none.
std::vector<std::string> split_key(std::string_view key);

// The non-empty parts, or "config key cannot be empty" when there are none,
// or "config key has more than 128 parts" past the depth the TOML reader
// accepts.
std::expected<std::vector<std::string>, EditError> key_parts(std::string_view key);

// Whether the key names a credential: its last non-empty part is exactly
// (case included) one of "password", "secret", "api_key", "bot_token",
// "app_secret", "encoding_aes_key", "ilink_token", "imap_pass", "smtp_pass",
// "refresh_token" or "token". Whoever shows values masks these.
bool is_secret_key(std::string_view key);

}  // namespace keshd::config::edit
