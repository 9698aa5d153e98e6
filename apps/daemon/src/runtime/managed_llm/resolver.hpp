#pragma once

// ManagedLlmResolver: the team's managed model settings and the gateway
// token agents use for them. Built once by the daemon server over its cloud
// backend, with an empty token-source slot, an empty local HTTP base slot
// and an empty cache; the HTTP API fills the slots when it starts.
//
// resolve answers from a per-team cache that stays fresh for 60 s; when the
// cloud cannot be reached it answers the last state known, however old, or
// an unresolved state for a team never seen.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "backend/backend.hpp"
#include "core/sync/async_lock.hpp"
#include "quorval/runtime_env/team_provider.hpp"
#include "runtime/gateway_token.hpp"

namespace keshd::runtime::managed_llm {

using quorval::runtime_env::team_provider::ManagedLlmState;

// An entry is fresh while at most 59 whole seconds passed since its answer.
inline constexpr std::chrono::seconds kCacheFreshness{60};
inline constexpr const char* kAiProxyPath = "/v1/ai/teams/";

class ManagedLlmResolver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ManagedLlmResolver(std::shared_ptr<keshd::backend::Backend> backend);
  // With another monotonic clock (tests).
  ManagedLlmResolver(std::shared_ptr<keshd::backend::Backend> backend, Clock now);

  const std::shared_ptr<keshd::backend::Backend>& backend() const { return backend_; }

  // The team's state; never fails. The team id is used as given.
  boost::asio::awaitable<ManagedLlmState> resolve(std::string team_id);
  // "<local HTTP base without trailing '/'>/v1/ai/teams/<team>"; none before
  // the HTTP API set its base.
  std::optional<std::string> ai_proxy_base(const std::string& team_id) const;
  // The gateway token, minted on the first call; none without a token source.
  std::optional<std::string> gateway_token() const;
  // Each takes effect once; a later call is ignored.
  void set_tokens(gateway_token::GatewayTokenSource source);
  void set_local_http_base(std::string base_url);

 private:
  struct CachedManagedLlm {
    ManagedLlmState state;
    std::chrono::steady_clock::time_point fetched_at;
  };

  std::shared_ptr<keshd::backend::Backend> backend_;
  Clock now_;
  mutable std::shared_mutex token_source_lock_;
  std::optional<gateway_token::GatewayTokenSource> token_source_;
  // The address of this daemon's HTTP API, set once it listens.
  mutable std::shared_mutex local_http_base_lock_;
  std::optional<std::string> local_http_base_;
  // Held only for one lookup or one insert, never across the cloud call.
  core::sync::AsyncLock cache_lock_;
  std::map<std::string, CachedManagedLlm> cache_;
};

}  // namespace keshd::runtime::managed_llm
