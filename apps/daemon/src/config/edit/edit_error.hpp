#pragma once

// The error of every dotted-key editing operation: one message, shown to the
// user as it is ("missing key: mqtt.port", "validate /x/daemon.toml: ...").

#include <string>

namespace keshd::config::edit {

struct EditError {
  std::string message;
  bool operator==(const EditError&) const = default;
};

}  // namespace keshd::config::edit
