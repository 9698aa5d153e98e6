#pragma once

// The long-lived HTTP token that the managed-LLM provider entry carries: a
// scoped session token of the daemon's HTTP API, minted once per daemon
// process (scopes ["ai:invoke"], 365 days, label "team AI provider") and
// never refreshed. Copies of a source share one cell; concurrent first calls
// mint exactly once and all get the same token.
//
// The token store belongs to the HTTP API, which this module may not
// include: the server hands in its mint operation as a function.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace keshd::runtime::gateway_token {

// (scopes, lifetime, label) -> a new scoped session token; never fails.
using MintFn =
    std::function<std::string(const std::vector<std::string>& scopes, std::chrono::seconds lifetime,
                              const std::optional<std::string>& label)>;

inline constexpr std::chrono::seconds kLifetime{31'536'000};
inline constexpr const char* kScope = "ai:invoke";
inline constexpr const char* kLabel = "team AI provider";

class GatewayTokenSource {
 public:
  explicit GatewayTokenSource(MintFn mint);

  // The token, minted on the first call.
  std::string get_or_mint() const;

 private:
  struct Cell;
  std::shared_ptr<Cell> cell_;
};

}  // namespace keshd::runtime::gateway_token
