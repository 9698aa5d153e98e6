/*
 * Tells callers, per team, whether the managed LLM is enabled and with which models, and supplies
 * the proxy address and token needed to use it. resolve serves a fresh cached answer, otherwise
 * asks the backend, and falls back to the last cached state when that fails. The token source and
 * the local HTTP base are each set once, later than construction, behind their own reader-writer
 * lock; until then their getters return none.
 */
#include "runtime/managed_llm/resolver.hpp"

#include <mutex>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::runtime::managed_llm {

namespace {

namespace team_provider = quorval::runtime_env::team_provider;

constexpr std::string_view kLogTarget = "keshd::runtime::managed_llm";

ManagedLlmState state_of(const keshd::backend::ManagedLlmConfig& config) {
  // An enabled config without a usable URL is treated as disabled, since a provider could not be
  // reached through it.
  if (!config.enabled || !config.base_url || text::is_blank(*config.base_url)) return ManagedLlmState::disabled();
  team_provider::ManagedLlmProvider provider;
  // The cloud's answer carries no display name.
  provider.base_url = *config.base_url;
  for (const keshd::backend::ManagedLlmModelInfo& model : config.models)
    provider.models.push_back(team_provider::ManagedLlmModel{.id = model.id, .name = model.name});
  return ManagedLlmState::enabled(std::move(provider));
}

}  // namespace

ManagedLlmResolver::ManagedLlmResolver(std::shared_ptr<keshd::backend::Backend> backend)
    : ManagedLlmResolver(std::move(backend), [] { return std::chrono::steady_clock::now(); }) {}

ManagedLlmResolver::ManagedLlmResolver(std::shared_ptr<keshd::backend::Backend> backend, Clock now)
    : backend_(std::move(backend)), now_(std::move(now)) {}

boost::asio::awaitable<ManagedLlmState> ManagedLlmResolver::resolve(std::string team_id) {
  {
    // This scope ends before the backend call, so a slow fetch does not hold up other callers. The
    // price is that two callers missing together both fetch, and the later one to finish
    // overwrites the entry.
    auto guard = co_await cache_lock_.lock();
    auto cached = cache_.find(team_id);
    // The age is cut to whole seconds, so 9.9 s counts as 9 and an entry can outlive the limit by
    // under a second.
    if (cached != cache_.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(now_() - cached->second.fetched_at) < kCacheFreshness)
      co_return cached->second.state;
  }
  auto answer = co_await backend_->managed_llm_config(team_id);
  if (answer) {
    ManagedLlmState state = state_of(*answer);
    auto guard = co_await cache_lock_.lock();
    // A disabled answer is cached like an enabled one. The time is taken after the fetch, so its
    // duration does not count towards the age.
    cache_[team_id] = CachedManagedLlm{.state = state, .fetched_at = now_()};
    co_return state;
  }
  // Stays a default state when the team has never been fetched successfully.
  ManagedLlmState last_known;
  {
    // The cache is read again because another caller may have stored an answer during the fetch.
    // fetched_at is left alone, so a stale entry stays stale and the next call asks the backend
    // again.
    auto guard = co_await cache_lock_.lock();
    auto cached = cache_.find(team_id);
    if (cached != cache_.end()) last_known = cached->second.state;
  }
  log::warn(kLogTarget, "managed LLM cloud fetch failed; using last-known managed LLM state",
            {{"team_id", team_id}, {"error", answer.error().message()}});
  co_return last_known;
}

std::optional<std::string> ManagedLlmResolver::ai_proxy_base(const std::string& team_id) const {
  std::shared_lock lock(local_http_base_lock_);
  if (!local_http_base_) return std::nullopt;
  std::string base = *local_http_base_;
  // Drops every trailing slash, so "base//" becomes "base". No separator is added below, so
  // kAiProxyPath must bring its own slashes.
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base + kAiProxyPath + team_id;
}

std::optional<std::string> ManagedLlmResolver::gateway_token() const {
  std::shared_lock lock(token_source_lock_);
  if (!token_source_) return std::nullopt;
  // The first call runs the mint function under the shared lock, so that function must not call
  // set_tokens on this resolver: it would wait for itself.
  return token_source_->get_or_mint();
}

void ManagedLlmResolver::set_tokens(gateway_token::GatewayTokenSource source) {
  std::unique_lock lock(token_source_lock_);
  // The first source wins, so a token already handed out is not followed by one from another
  // source.
  if (token_source_) {
    log::debug(kLogTarget, "managed LLM token source already attached; ignoring a second GatewayTokenSource");
    return;
  }
  token_source_ = std::move(source);
}

void ManagedLlmResolver::set_local_http_base(std::string base_url) {
  std::unique_lock lock(local_http_base_lock_);
  if (local_http_base_) {
    log::debug(kLogTarget, "managed LLM local HTTP base already set; ignoring replacement");
    return;
  }
  local_http_base_ = std::move(base_url);
}

}  // namespace keshd::runtime::managed_llm

#pragma GCC diagnostic pop
