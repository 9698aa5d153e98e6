#pragma once

// Agent events in test failure messages by their debug text.

#include <ostream>

#include "quorval/proto/kesh/envelope.pb.hpp"

namespace kesh {

inline void PrintTo(const AcpEvent& event, std::ostream* out) {
  *out << event.debug_text();
}

inline void PrintTo(const AcpPermissionOption& option, std::ostream* out) {
  *out << option.debug_text();
}

}  // namespace kesh
