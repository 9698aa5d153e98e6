#pragma once

// Strict standard Base64 (RFC 4648): "=" padding required, non-zero trailing
// bits refused. The error text describes the fault.

#include <expected>
#include <string>
#include <string_view>

namespace keshd::workspace::managed_skill_writer::base64 {

std::expected<std::string, std::string> decode(std::string_view text);

}  // namespace keshd::workspace::managed_skill_writer::base64
