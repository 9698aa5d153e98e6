/*
 * Builds the error value of a failed start, copying the borrowed code and phase so that it can
 * outlive them.
 */
#include "daemon/server/runtime_lifecycle/start_error.hpp"

#include <utility>

namespace keshd::daemon::server::runtime_lifecycle {

StartRuntimeError StartRuntimeError::make(std::string_view code, std::string message,
                                          std::string_view phase) {
  return StartRuntimeError{std::string(code), std::move(message), std::string(phase)};
}

}  // namespace keshd::daemon::server::runtime_lifecycle
