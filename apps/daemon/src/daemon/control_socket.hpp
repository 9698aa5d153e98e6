#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace keshd::daemon {

// Connects to the control socket, writes `line` and a line feed, and closes
// the connection without waiting for an answer.
std::expected<void, std::error_code> send_control(const std::filesystem::path& socket_path,
                                                  std::string_view line);

}  // namespace keshd::daemon
