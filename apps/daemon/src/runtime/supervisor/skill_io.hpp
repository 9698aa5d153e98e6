#pragma once

// Every file failure of workspace preparation reaches its caller as the Io
// kind of WorkspaceControlError ("io error: <detail>"): the operating
// system's text for a system error, or a fixed sentence.

#include <expected>
#include <string_view>
#include <system_error>

#include "workspace/control/error.hpp"

namespace keshd::runtime::supervisor {

using workspace::control::WorkspaceControlError;

template <class T>
using PrepareResult = std::expected<T, WorkspaceControlError>;

// "io error: <description> (os error <number>)".
WorkspaceControlError skill_io(const std::error_code& error);
// "io error: <detail>".
WorkspaceControlError skill_io(std::string_view detail);

}  // namespace keshd::runtime::supervisor
