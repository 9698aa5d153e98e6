#pragma once

// The error of a provider-login operation the HTTP API forwards to an agent
// host: the host's stated reason for a failed operation, or any other
// message shown unchanged.

#include <string>
#include <variant>

#include "core/error.hpp"

namespace keshd::runtime::supervisor {

class PiAuthError {
 public:
  struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
  };
  struct Other {
    std::string message;
    bool operator==(const Other&) const = default;
  };

  // From the error's display text: what follows the first " failed: " when
  // something does (Failed), else the whole text (Other).
  static PiAuthError classify(const KeshError& error);

  const std::variant<Failed, Other>& value() const { return value_; }
  bool operator==(const PiAuthError&) const = default;

 private:
  explicit PiAuthError(std::variant<Failed, Other> value) : value_(std::move(value)) {}
  std::variant<Failed, Other> value_;
};

}  // namespace keshd::runtime::supervisor
