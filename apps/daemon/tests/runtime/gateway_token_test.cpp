// The managed-LLM provider's HTTP token: minted once with its fixed scope,
// lifetime and label, then the same for every caller and every copy.

#include "runtime/gateway_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

namespace keshd::runtime::gateway_token {
namespace {

TEST(GatewayToken, MintsOnceWithTheProvidersScopeLifetimeAndLabel) {
  int mints = 0;
  std::vector<std::string> scopes;
  std::chrono::seconds lifetime{};
  std::optional<std::string> label;
  GatewayTokenSource source(
      [&](const std::vector<std::string>& s, std::chrono::seconds l, const std::optional<std::string>& lab) {
        ++mints;
        scopes = s;
        lifetime = l;
        label = lab;
        return "qvs_" + std::to_string(mints);
      });
  EXPECT_EQ(mints, 0);
  EXPECT_EQ(source.get_or_mint(), "qvs_1");
  const GatewayTokenSource copy = source;
  EXPECT_EQ(copy.get_or_mint(), "qvs_1");
  EXPECT_EQ(source.get_or_mint(), "qvs_1");
  EXPECT_EQ(mints, 1);
  EXPECT_EQ(scopes, std::vector<std::string>{"ai:invoke"});
  EXPECT_EQ(lifetime, std::chrono::seconds(31'536'000));
  EXPECT_EQ(label, "team AI provider");
}

TEST(GatewayToken, SimultaneousFirstCallsMintOnce) {
  constexpr int kCallers = 8;
  std::atomic<int> mints{0};
  std::mutex mutex;
  std::condition_variable all_inside;
  int inside = 0;
  // A mint that holds on until every caller could have entered it too (or
  // a while has passed): without the once-only cell each caller mints.
  GatewayTokenSource source(
      [&](const std::vector<std::string>&, std::chrono::seconds, const std::optional<std::string>&) {
        const int n = ++mints;
        std::unique_lock lock(mutex);
        ++inside;
        all_inside.notify_all();
        all_inside.wait_for(lock, std::chrono::milliseconds(500), [&] { return inside == kCallers; });
        return "qvs_" + std::to_string(n);
      });
  std::latch start(kCallers);
  std::vector<std::string> seen(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = GatewayTokenSource(source).get_or_mint();
    });
  }
  for (auto& caller : callers)
    caller.join();
  EXPECT_EQ(mints.load(), 1);
  for (const auto& token : seen)
    EXPECT_EQ(token, "qvs_1");
}

}  // namespace
}  // namespace keshd::runtime::gateway_token
