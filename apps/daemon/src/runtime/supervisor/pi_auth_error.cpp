/*
 * Sorts an error by searching its display text for a fixed marker.
 */
#include "runtime/supervisor/pi_auth_error.hpp"

#include <string_view>

namespace keshd::runtime::supervisor {

PiAuthError PiAuthError::classify(const KeshError& error) {
  constexpr std::string_view kMarker = " failed: ";
  std::string text = error.message();
  const std::size_t at = text.find(kMarker);
  // Text must follow the marker: "login failed: " stays whole as Other, while "a failed: b failed:
  // c" gives the reason "b failed: c".
  if (at != std::string::npos && at + kMarker.size() < text.size())
    return PiAuthError(Failed{text.substr(at + kMarker.size())});
  return PiAuthError(Other{std::move(text)});
}

}  // namespace keshd::runtime::supervisor
