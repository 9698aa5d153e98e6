#pragma once

// What the execution-context assembly needs of the team's managed model
// provider: the team's managed LLM state, the gateway token the provider
// entry carries and the team's AI proxy base address. The team cloud
// configuration service implements it; tests use a fake.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "quorval/runtime_env/team_provider.hpp"

namespace keshd::daemon::runtime_env {

using quorval::runtime_env::team_provider::ManagedLlmState;

class ManagedLlmSource {
 public:
  virtual ~ManagedLlmSource() = default;

  // The team's state, from the cloud or, when it cannot be reached, the
  // last state known.
  virtual boost::asio::awaitable<ManagedLlmState> resolve(std::string team_id) = 0;
  // The gateway token for managed calls; none without a token source.
  virtual std::optional<std::string> gateway_token() = 0;
  // "<managed base>/v1/ai/teams/<team>"; none while no managed state is known.
  virtual std::optional<std::string> ai_proxy_base(const std::string& team_id) = 0;
};

}  // namespace keshd::daemon::runtime_env
