#pragma once

// The content digest the cloud checks uploads against.

#include <string>
#include <string_view>

namespace keshd::runtime::turn_trace {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace keshd::runtime::turn_trace
