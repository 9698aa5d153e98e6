#include "daemon/runtime_env/resolver_source.hpp"

#include <utility>

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::runtime_env {
namespace {

class ResolverSource final : public ManagedLlmSource {
 public:
  explicit ResolverSource(std::shared_ptr<runtime::managed_llm::ManagedLlmResolver> resolver)
      : resolver_(std::move(resolver)) {}

  boost::asio::awaitable<ManagedLlmState> resolve(std::string team_id) override {
    co_return co_await resolver_->resolve(std::move(team_id));
  }
  std::optional<std::string> gateway_token() override { return resolver_->gateway_token(); }
  std::optional<std::string> ai_proxy_base(const std::string& team_id) override {
    return resolver_->ai_proxy_base(team_id);
  }

 private:
  std::shared_ptr<runtime::managed_llm::ManagedLlmResolver> resolver_;
};

}  // namespace

std::shared_ptr<ManagedLlmSource> managed_llm_source_of(
    std::shared_ptr<runtime::managed_llm::ManagedLlmResolver> resolver) {
  if (!resolver) return nullptr;
  return std::make_shared<ResolverSource>(std::move(resolver));
}

}  // namespace keshd::daemon::runtime_env

#pragma GCC diagnostic pop
