#pragma once

// Strict decoders for the text forms that sealed records use.

#include <expected>
#include <string>
#include <string_view>

namespace quorval::runtime_env::codec {

// Standard Base64 (RFC 4648 alphabet with "+" and "/"), padding required and
// canonical: unused bits of the last symbol must be zero. The error is the
// decoder's description, such as "Invalid padding".
std::expected<std::string, std::string> decode_base64(std::string_view text);

// Two hexadecimal digits (either case) a byte. The error tells what is wrong:
// "Odd number of digits" or "Invalid character 'g' at position 5".
std::expected<std::string, std::string> decode_hex(std::string_view text);

}  // namespace quorval::runtime_env::codec
